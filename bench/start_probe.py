#!/usr/bin/env python3
"""Starts a server program and measures how long it takes until its port accepts a connection,
then how much resident memory it holds once idle. Prints "start_ms RSS_kB PID"; the program
keeps running for the caller to load and stop.
    start_probe.py PORT LOG -- PROGRAM [ARG...]
"""
import os
import socket
import subprocess
import sys
import time

port, log = int(sys.argv[1]), sys.argv[2]
command = sys.argv[sys.argv.index("--") + 1:]
out = open(log, "wb")
began = time.perf_counter()
child = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT)
while True:
    if child.poll() is not None:
        sys.exit("the program ended before listening")
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        break
    except OSError:
        time.sleep(0.0002)
start_ms = (time.perf_counter() - began) * 1000
time.sleep(1.0)  # idle, after its start-up work
rss = 0
with open(f"/proc/{child.pid}/status") as f:
    for line in f:
        if line.startswith("VmRSS:"):
            rss = int(line.split()[1])
print(f"{start_ms:.1f} {rss} {child.pid}", flush=True)
os._exit(0)  # leaves the child running
