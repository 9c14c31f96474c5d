#!/usr/bin/env python3
"""One Recovery PIN derivation with Python's hashlib.scrypt at the vault's cost, to set beside
bench_vault's BM_wrap_key_scrypt (both run OpenSSL's scrypt)."""
import hashlib
import os
import time

runs = []
for _ in range(5):
    salt = os.urandom(16)
    t = time.perf_counter()
    hashlib.scrypt(b"48291730", salt=salt, n=32768, r=8, p=1, maxmem=64 * 1024 * 1024 + 1024 * 1024, dklen=32)
    runs.append((time.perf_counter() - t) * 1000)
print("hashlib.scrypt N=32768 r=8 p=1: mean %.1f ms, best %.1f ms over %d runs" % (sum(runs) / len(runs), min(runs), len(runs)))
