#!/usr/bin/env python3
"""Holds COUNT connections through the phone path that send their request head one byte at a
time (a slowloris), while this PC's user asks for /api/state every 20 ms. Prints
"samples p99_ms worst_ms not_200 most_threads".
    slow_clients.py PORT PID COUNT SECONDS
"""
import http.client
import socket
import sys
import time

port, pid, count, seconds = (int(a) for a in sys.argv[1:5])
head = (f"POST /api/login HTTP/1.1\r\nHost: localhost:{port}\r\nCf-Ray: x\r\n"
        "Content-Type: application/json\r\nContent-Length: 15\r\nX-Slow: ").encode() + b"a" * 4000


def threads():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


slow = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.setblocking(False)
    slow.append([s, 0])
latencies, not_ok, most = [], 0, 0
end = time.monotonic() + seconds
next_drip = 0.0
while time.monotonic() < end:
    now = time.monotonic()
    if now >= next_drip:
        next_drip = now + 0.5
        for i, (s, at) in enumerate(slow):
            try:
                s.send(head[at:at + 1])
                slow[i][1] = (at + 1) % len(head)
            except OSError:
                # Ended by the server: a new one takes its place, as an attacker would.
                s.close()
                n = socket.create_connection(("127.0.0.1", port))
                n.setblocking(False)
                slow[i] = [n, 0]
    began = time.perf_counter()
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        c.request("GET", "/api/state")
        r = c.getresponse()
        r.read()
        if r.status != 200:
            not_ok += 1
    except OSError:
        not_ok += 1
    finally:
        c.close()
    latencies.append((time.perf_counter() - began) * 1000)
    most = max(most, threads())
    time.sleep(0.02)
latencies.sort()
p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]
print(f"{len(latencies)} {p99:.1f} {latencies[-1]:.1f} {not_ok} {most}")
