"""A live log: the program reads a FIFO whose writer stays open, as it would
read `tail -F maillog`. Each finished transaction's block must be readable on
its standard output while the writer still holds the FIFO, both when that
output is a pipe and when it is a terminal; on a terminal, control bytes of
log texts show as '?', into a pipe they stay as they are.

Usage: live.py PATH-TO-VESTREL (run from tests/e2e)."""
import os
import pty
import select
import subprocess
import sys
import tempfile
import termios

BIN = os.path.abspath(sys.argv[1])
# Generous: the test fails only when a block never comes, not on a slow machine.
WAIT_SECONDS = 5


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def read_until(fd, got, want):
    """Reads fd into `got` until it ends with `want`; False on a timeout or an
    early end."""
    while not got.endswith(want):
        ready, _, _ = select.select([fd], [], [], WAIT_SECONDS)
        if not ready:
            return False
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # a terminal's master reads EIO once the child has gone
            chunk = b""
        if not chunk:
            return False
        got += chunk
    return True


def drain(fd, got):
    """Reads fd into `got` to its end."""
    while True:
        ready, _, _ = select.select([fd], [], [], WAIT_SECONDS)
        if not ready:
            return
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            return
        if not chunk:
            return
        got += chunk


def run(output_kind):
    """One live run with standard output a pipe or a terminal; returns a list
    of failures."""
    tail = "-terminal" if output_kind == "terminal" else ""
    steps = [(read_file("logs/live-1.log"), read_file("expected/live-1.out")),
             (read_file("logs/live-2.log"), read_file(f"expected/live-2{tail}.out")),
             # A client's 0x1A does not end the run; on a terminal it shows as
             # '?', and so does a C1 control, in UTF-8 or as a lone byte (0x9B,
             # 0x85), beside UTF-8 text (continuation bytes 0x80 to 0x9F among
             # them) that stays as it is.
             (read_file("logs/live-3.log"), read_file(f"expected/live-3{tail}.out"))]
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        fifo = os.path.join(tmp, "fifo")
        os.mkfifo(fifo)
        if output_kind == "terminal":
            reader_fd, writer_fd = pty.openpty()
            attrs = termios.tcgetattr(writer_fd)
            attrs[1] &= ~termios.OPOST  # a line feed stays a line feed
            attrs[3] &= ~termios.ECHO
            termios.tcsetattr(writer_fd, termios.TCSANOW, attrs)
        else:
            reader_fd, writer_fd = os.pipe()
        proc = subprocess.Popen([BIN, fifo], stdout=writer_fd, stderr=subprocess.PIPE)
        os.close(writer_fd)
        got = bytearray()
        with open(fifo, "wb", buffering=0) as log:
            for number, (lines, block) in enumerate(steps, 1):
                log.write(lines)
                if not read_until(reader_fd, got, block):
                    failures.append(f"{output_kind}: block {number} did not come while the "
                                    f"writer held the FIFO; got {bytes(got)!r}")
                    break
        status = proc.wait(timeout=WAIT_SECONDS * 4)
        drain(reader_fd, got)
        os.close(reader_fd)
        want = b"".join(block for _, block in steps)
        if status != 0:
            failures.append(f"{output_kind}: status {status}, expected 0")
        if bytes(got) != want:
            failures.append(f"{output_kind}: output {bytes(got)!r}, expected {want!r}")
        err = proc.stderr.read()
        if err:
            failures.append(f"{output_kind}: wrote to the error stream: {err!r}")
    return failures


def main():
    failures = []
    for kind in ("pipe", "terminal"):
        found = run(kind)
        print(("FAIL " if found else "ok   ") + f"live-{kind}")
        failures += found
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
