#!/usr/bin/env python3
"""Clients of the HUD port that play an attacker, run as another OS user by the server suite and
bench/load_hud.sh, and the PC user's own slow client beside them.

    hostile_clients.py slow-bodies PORT COUNT SECONDS [again]
        COUNT logins whose bodies never come: half declare 200,000 bytes and send none, half
        declare 40 and stop after 7; with "again" a connection the server ends is opened again.
        Prints "ready" once all are open, and at the end "answers STATUS:N ...".
    hostile_clients.py idle-flood PORT COUNT SECONDS
        COUNT connections that send part of a head and then nothing, each opened again as soon
        as the server ends it. Prints "ready" once all are open.
    hostile_clients.py two-part PORT N
        N requests for /api/state whose head arrives in two parts 100 ms apart. Prints
        "answered A of N".
"""
import collections
import resource
import select
import socket
import sys
import time

mode, port = sys.argv[1], int(sys.argv[2])
host = f"Host: localhost:{port}\r\n".encode()

# A thousand sockets and more: as many as the system lets this user open.
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def connect():
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.setblocking(False)
    return s


def status_of(data):
    parts = data.split(b" ", 2)
    return parts[1].decode(errors="replace") if len(parts) > 1 and data.startswith(b"HTTP/") else "none"


def hold(make, count, seconds, answers, again):
    """Keeps count connections made by make(); with again, one the server ends is made again."""
    poll = select.poll()  # select() stops at 1024 descriptors
    socks = {}
    for i in range(count):
        s = make(i)
        socks[s.fileno()] = (i, s)
        poll.register(s, select.POLLIN)
    print("ready", flush=True)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for fd, _ in poll.poll(200):
            i, s = socks.pop(fd)
            poll.unregister(fd)
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            answers[status_of(data)] += 1
            s.close()
            if again:
                try:
                    s = make(i)
                except OSError:
                    continue
                socks[s.fileno()] = (i, s)
                poll.register(s, select.POLLIN)
    for _, s in socks.values():
        s.close()


if mode == "slow-bodies":
    count, seconds = int(sys.argv[3]), float(sys.argv[4])
    answers = collections.Counter()

    def slow_login(i):
        s = connect()
        if i % 2 == 0:
            s.send(b"POST /api/login HTTP/1.1\r\n" + host +
                   b"Content-Type: application/json\r\nContent-Length: 200000\r\n\r\n")
        else:
            s.send(b"POST /api/login HTTP/1.1\r\n" + host +
                   b"Content-Type: application/json\r\nContent-Length: 40\r\n\r\n{\"pin\":")
        return s

    hold(slow_login, count, seconds, answers, sys.argv[5:] == ["again"])
    print("answers " + " ".join(f"{k}:{v}" for k, v in sorted(answers.items())), flush=True)
elif mode == "idle-flood":
    count, seconds = int(sys.argv[3]), float(sys.argv[4])

    def idle(i):
        s = connect()
        s.send(b"GET /api/state HTTP/1.1\r\n")
        return s

    hold(idle, count, seconds, collections.Counter(), True)
elif mode == "two-part":
    n = int(sys.argv[3])
    answered = 0
    for _ in range(n):
        s = socket.socket()
        try:
            s.settimeout(10)
            s.connect(("127.0.0.1", port))
            s.send(b"GET /api/state HTTP/1.1\r\n")
            time.sleep(0.1)
            s.send(host + b"\r\n")
            data = b""
            while chunk := s.recv(65536):
                data += chunk
            if data.startswith(b"HTTP/1.1 200"):
                answered += 1
        except OSError:
            pass
        finally:
            s.close()
    print(f"answered {answered} of {n}", flush=True)
else:
    sys.exit(f"unknown mode {mode}")
