#!/usr/bin/env python3
"""bench/compare.py BEFORE AFTER LOG...: times two builds of the program on
each log, pinned to one CPU and taking turns run by run, so that a change's
cost or gain is measured against the build before it in the same minutes of
a shared machine. Prints medians and the ratio AFTER / BEFORE per log. REPS
(default 9) sets the rounds. Figures only: it never fails."""
import os
import statistics
import subprocess
import sys
import time

before, after, logs = sys.argv[1], sys.argv[2], sys.argv[3:]
reps = int(os.environ.get("REPS", "9"))
pin = sorted(os.sched_getaffinity(0))[-1]


def once(binary, log):
    start = time.perf_counter()
    subprocess.run([binary, log], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   preexec_fn=lambda: os.sched_setaffinity(0, {pin}))
    return time.perf_counter() - start


print(f"{reps} rounds, pinned to CPU {pin}, medians")
print(f"{'log':<24} {'before':>9} {'after':>9} {'after/before':>13}")
for log in logs:
    once(before, log)  # warms the page cache
    times = {before: [], after: []}
    for _ in range(reps):
        for binary in (before, after):
            times[binary].append(once(binary, log))
    b, a = statistics.median(times[before]), statistics.median(times[after])
    print(f"{os.path.basename(log):<24} {b:8.3f}s {a:8.3f}s {a / b:12.3f}x", flush=True)
