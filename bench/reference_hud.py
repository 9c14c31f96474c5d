#!/usr/bin/env python3
"""The yardstick for bench/load_hud.sh: a Python standard-library HTTP server doing the HUD's
polling work (the live record with the PC's figures, one request per connection), so the
script can put Tamvo's figures as ratios beside it.
    reference_hud.py PORT
"""
import json
import os
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def stats():
    with open("/proc/stat") as f:
        cpu = [int(x) for x in f.readline().split()[1:]]
    mem = {}
    with open("/proc/meminfo") as f:
        for line in f:
            key, value = line.split(":", 1)
            mem[key] = int(value.split()[0])
    disk = os.statvfs("/")
    total = mem.get("MemTotal", 1)
    return {
        "cpu": round(100.0 * (1 - cpu[3] / max(sum(cpu), 1))),
        "ram": round(100.0 * (1 - mem.get("MemAvailable", 0) / total)),
        "ram_total_gb": round(total / 1048576, 1),
        "battery": None,
        "disk_free_gb": round(disk.f_bavail * disk.f_frsize / 2**30, 1),
    }


class Handler(BaseHTTPRequestHandler):
    server_version = "Reference/1.0"

    def do_GET(self):
        record = {
            "now": time.time(),
            "stats": stats(),
            "events": [],
            "agents": [],
            "cost": {"inr": 0},
            "month": {"inr": 0},
            "tunnel": {"url": "", "status": "off"},
        }
        body = json.dumps(record).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


if __name__ == "__main__":
    server = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
    server.daemon_threads = True
    server.request_queue_size = 512
    print("online", flush=True)
    server.serve_forever()
