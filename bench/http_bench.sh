#!/usr/bin/env bash
# Throughput and footprint of the HTTP server:
#   - requests per second of GET /health and GET /agents/ at 64 concurrent connections (wrk);
#   - the server's resident memory with 2,000 open /agents/events streams, and the time
#     /health takes to answer meanwhile.
# Usage: bench/http_bench.sh [path/to/varnd] [seconds per wrk run]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
bin="${1:-$root/build/varnd}"
secs="${2:-10}"
streams="${STREAMS:-2000}"
[[ -x "$bin" ]] || { echo "no varnd binary at $bin (build it first)" >&2; exit 1; }

ulimit -n 16384 2>/dev/null || ulimit -n "$(ulimit -Hn)"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
log="$(mktemp)"
HOST=127.0.0.1 PORT="$port" "$bin" -config "$root/agents.yaml" 2>"$log" &
pid=$!
holder=""
cleanup() {
  [[ -n "$holder" ]] && kill "$holder" 2>/dev/null || true
  kill -INT "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -f "$log"
}
trap cleanup EXIT

for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$port/health" >/dev/null && break
  sleep 0.1
done

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; }
threads() { awk '/^Threads/ {print $2}' "/proc/$pid/status"; }

echo "varnd pid $pid on port $port, $(nproc) cores"
echo "idle: RSS $(rss_kib) KiB, $(threads) threads"
for path in /health /agents/; do
  echo "--- wrk -t2 -c64 -d${secs}s $path"
  wrk -t2 -c64 -d"${secs}s" --latency "http://127.0.0.1:$port$path" | grep -E "Requests/sec|Latency|99%|Non-2xx|errors"
done
echo "after load: RSS $(rss_kib) KiB, $(threads) threads"

echo "--- $streams open /agents/events streams"
fifo="$(mktemp -u)"
mkfifo "$fifo"
exec 7<>"$fifo"
rm -f "$fifo"
ready="$(mktemp)"
python3 "$here/hold_streams.py" 127.0.0.1 "$port" "$streams" /agents/events <&7 >"$ready" &
holder=$!
until grep -q ready "$ready"; do
  kill -0 "$holder" 2>/dev/null || { echo "stream holder failed" >&2; exit 1; }
  sleep 0.2
done
cat "$ready"
rm -f "$ready"
sleep 1
echo "with streams: RSS $(rss_kib) KiB, $(threads) threads"
worst=0
for _ in $(seq 20); do
  t="$(curl -fs -o /dev/null -w '%{time_total}' "http://127.0.0.1:$port/health")"
  ms="$(python3 -c "print(round($t*1000, 2))")"
  worst="$(python3 -c "print(max($worst, $ms))")"
done
echo "/health with $streams streams open: worst of 20 = ${worst} ms"
exec 7>&-
