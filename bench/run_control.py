#!/usr/bin/env python3
"""Runs under control, measured against a running server:

  background N   starts N background runs at once (invoke, "background": true), waits until
                 every one has ended, and reports how they ended, the wall time, the runs
                 the server still lists, and its resident memory (with --pid).
  cancel N       N times: starts a background run on a slow agent, waits until it runs,
                 cancels it, and reports the cancel's latency (request to answer; the answer
                 comes once the run has stopped), p50/p99/max.

Usage: bench/run_control.py --url http://127.0.0.1:8200 --agent bench [--slow-agent slow]
                            [--pid PID] background 1000 | cancel 200
Only the standard library; run the load (bench kit) beside it for "under load" figures.
"""
import argparse
import concurrent.futures
import http.client
import json
import time
import urllib.parse


def request(base, method, path, body=None, timeout=120):
    u = urllib.parse.urlparse(base)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=timeout)
    data = json.dumps(body) if body is not None else None
    conn.request(method, path, body=data, headers={"Content-Type": "application/json"})
    r = conn.getresponse()
    text = r.read().decode()
    conn.close()
    return r.status, text


def rss_kb(pid):
    if not pid:
        return None
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return None


def start(base, agent, text):
    status, body = request(base, "POST", f"/agents/{agent}/invoke",
                           {"background": True, "messages": [{"role": "user", "content": text}]})
    if status != 202:
        raise RuntimeError(f"start: {status} {body}")
    return json.loads(body)["run_id"]


def wait_ended(base, agent, run_id, deadline):
    while time.time() < deadline:
        status, body = request(base, "GET", f"/agents/{agent}/runs/{run_id}")
        rec = json.loads(body)
        if rec["status"] != "running":
            return rec["status"]
        time.sleep(0.05)
    return "timeout"


def background(args):
    t0 = time.time()
    before = rss_kb(args.pid)
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.n) as pool:
        ids = list(pool.map(lambda i: start(args.url, args.agent, f"What is 2+2? #{i}"), range(args.n)))
        started = time.time() - t0
        deadline = time.time() + 300
        ends = list(pool.map(lambda rid: wait_ended(args.url, args.agent, rid, deadline), ids))
    wall = time.time() - t0
    counts = {s: ends.count(s) for s in sorted(set(ends))}
    _, listed = request(args.url, "GET", f"/agents/{args.agent}/runs?limit=100000")
    print(json.dumps({"runs": args.n, "accepted_s": round(started, 3), "all_ended_s": round(wall, 3),
                      "ended": counts, "listed_after": len(json.loads(listed)["runs"]),
                      "rss_kb_before": before, "rss_kb_after": rss_kb(args.pid)}))


def cancel(args):
    latencies = []
    statuses = {}
    for i in range(args.n):
        rid = start(args.url, args.slow_agent, f"What is 2+2? #{i}")
        # Running once its first event is there: the model call is under way.
        while True:
            _, body = request(args.url, "GET", f"/agents/{args.slow_agent}/runs/{rid}")
            if json.loads(body)["status"] == "running":
                break
        t = time.perf_counter()
        status, body = request(args.url, "POST", f"/agents/{args.slow_agent}/runs/{rid}/cancel")
        latencies.append((time.perf_counter() - t) * 1000)
        s = json.loads(body).get("status", str(status))
        statuses[s] = statuses.get(s, 0) + 1
    latencies.sort()
    pick = lambda q: round(latencies[min(len(latencies) - 1, int(q * len(latencies)))], 2)
    print(json.dumps({"cancels": args.n, "statuses": statuses, "p50_ms": pick(0.5), "p99_ms": pick(0.99),
                      "max_ms": round(latencies[-1], 2)}))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--url", default="http://127.0.0.1:8200")
    p.add_argument("--agent", default="bench")
    p.add_argument("--slow-agent", default="slow")
    p.add_argument("--pid", type=int, default=0)
    p.add_argument("mode", choices=["background", "cancel"])
    p.add_argument("n", type=int)
    args = p.parse_args()
    background(args) if args.mode == "background" else cancel(args)


if __name__ == "__main__":
    main()
