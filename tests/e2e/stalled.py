"""A report that cannot be written ends the run at once: SIGPIPE ignored,
nobody reading the report, and the log's writer stalled after the sample.
Usage: stalled.py VESTREL LOG CPUS; exit status 0 when the run ended within
five seconds with status 1 and the one line on standard error."""
import os, signal, subprocess, sys
bin, sample, cpus = sys.argv[1:4]
r, w = os.pipe()
out_r, out_w = os.pipe()
os.close(out_r)
p = subprocess.Popen(["taskset", "-c", cpus, bin, "/dev/stdin"], stdin=r, stdout=out_w,
                     stderr=subprocess.PIPE,
                     preexec_fn=lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN))
os.close(r)
os.close(out_w)
os.write(w, open(sample, "rb").read())
try:
    p.wait(timeout=5)
    ended = True
except subprocess.TimeoutExpired:
    p.kill()
    p.wait()
    ended = False
os.close(w)
err = p.stderr.read().decode()
ok = ended and p.returncode == 1 and err == "vestrel: cannot write the report: Broken pipe\n"
print("ok" if ok else f"ended {ended} status {p.returncode} error stream {err!r}")
sys.exit(0 if ok else 1)
