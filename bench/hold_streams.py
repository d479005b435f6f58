#!/usr/bin/env python3
"""Opens N event streams to the server and keeps them open.

Usage: hold_streams.py HOST PORT N PATH
Prints "ready <n>" once every stream has received its response headers, then keeps the
connections open until standard input closes.
"""
import selectors
import socket
import sys


def main():
    host, port, n, path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    request = f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nAccept: text/event-stream\r\n\r\n".encode()
    sel = selectors.DefaultSelector()
    socks = []
    pending = {}
    for _ in range(n):
        s = socket.create_connection((host, port))
        s.sendall(request)
        s.setblocking(False)
        socks.append(s)
        pending[s] = b""
        sel.register(s, selectors.EVENT_READ)
    ok = 0
    while pending:
        for key, _ in sel.select(timeout=60):
            s = key.fileobj
            data = s.recv(65536)
            if not data:
                sys.exit(f"stream closed before its headers ({ok} ready)")
            pending[s] += data
            if b"\r\n\r\n" in pending[s]:
                if not pending[s].startswith(b"HTTP/1.1 200"):
                    sys.exit("unexpected answer: " + pending[s][:80].decode(errors="replace"))
                ok += 1
                del pending[s]
                sel.unregister(s)
    print(f"ready {ok}", flush=True)
    sys.stdin.read()
    for s in socks:
        s.close()


if __name__ == "__main__":
    main()
