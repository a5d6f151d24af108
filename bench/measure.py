"""Times whole commands over repeated warm-cache runs and prints medians and
ratios measured in this one run. Figures only: it never fails."""
import os
import resource
import shutil
import statistics
import subprocess
import sys
import time

BIN, CACHE, REPS = sys.argv[1], sys.argv[2], int(sys.argv[3])
MIB = 1024 * 1024


# The one CPU that the single-threaded plain-file rows run on: on a shared
# machine a run that the scheduler moves between CPUs varies far more.
CPUS = sorted(os.sched_getaffinity(0))
PIN = CPUS[-1]


def run_once(argv, pin=False):
    """Wall time in seconds and exit status of one run."""
    start = time.perf_counter()
    status = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            preexec_fn=(lambda: os.sched_setaffinity(0, {PIN})) if pin else None
                            ).returncode
    return time.perf_counter() - start, status


def peak_rss_kib(argv):
    """Peak resident set of the command alone, as GNU time reports it (a
    child forked from this interpreter would count the interpreter's pages)."""
    if not os.path.exists("/usr/bin/time"):
        return float("nan")
    out = os.path.join(CACHE, "rss.txt")
    subprocess.run(["/usr/bin/time", "-f", "%M", "-o", out] + argv,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out) as f:
        return float(f.read().split()[-1])


def measure(argv, reps):
    run_once(argv)  # warms the page cache
    runs = [run_once(argv) for _ in range(reps)]
    return statistics.median(r[0] for r in runs), peak_rss_kib(argv), runs[-1][1]


def log(name):
    return os.path.join(CACHE, name)


def size_mib(name):
    return os.path.getsize(log(name)) / MIB


rows = {}


def show(label, name, seconds, rss, status):
    rows[label] = (seconds, rss)
    print(f"{label:<32} {seconds:8.3f} s {size_mib(name) / seconds:10.0f} MiB/s "
          f"{rss / 1024:7.1f} MiB peak RSS   status {status}", flush=True)
    return seconds


def row(label, argv, name, reps=None):
    return show(label, name, *measure(argv, reps or REPS))


def pinned_rows(specs):
    """Rows whose runs take turns, one of each in every round, all on the
    one CPU: their ratios then compare like with like."""
    for _, argv, _ in specs:
        run_once(argv, pin=True)  # warms the page cache
    runs = {label: [] for label, _, _ in specs}
    for _ in range(REPS):
        for label, argv, _ in specs:
            runs[label].append(run_once(argv, pin=True))
    return [show(label, name, statistics.median(r[0] for r in runs[label]), peak_rss_kib(argv),
                 runs[label][-1][1]) for label, argv, name in specs]


SIZE_MIB = os.path.getsize(os.path.join(CACHE, "realistic.log")) // (1024 * 1024)
print(f"nproc {os.cpu_count()}, {REPS} runs each, medians, warm cache; the pinned rows take "
      f"turns on CPU {PIN}")
# Ratios move with the size: the fixed costs of a run (its start, its
# threads', a pipe's) weigh more on a small log.
print(f"the large logs are {SIZE_MIB} MiB: figures and ratios hold for that size only"
      f"{'' if SIZE_MIB >= 1024 else ' (those in docs/performance.md are of 1024 MiB)'}")
print(f"{'command':<32} {'time':>10} {'throughput':>16} {'memory':>20}")
# The scan's first steps alone (bench/stages.cpp): a floor under the whole
# program's time.
STAGES = os.path.join(os.path.dirname(BIN), "bench", "stages")
# The program at each speed level its build has, through the test-only
# program that is told the level (which ends with the usage's status 1 when
# given nothing more, and with 2 for a level its build lacks); the stages
# at the best level.
AT_LEVEL = os.path.join(os.path.dirname(BIN), "vestrel_at_level")
LEVELS = [level for level in ("plain", "portable", "sse2")
          if subprocess.run([AT_LEVEL, level], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL).returncode == 1]
BEST = LEVELS[-1]
pinned, wc, cat, *rest = pinned_rows([
    ("vestrel realistic, pinned", [BIN, log("realistic.log")], "realistic.log"),
    ("wc -l realistic, pinned", ["wc", "-l", log("realistic.log")], "realistic.log"),
    ("cat realistic, pinned", ["cat", log("realistic.log")], "realistic.log"),
] + [(f"level {level}, pinned", [AT_LEVEL, level, log("realistic.log")], "realistic.log")
     for level in LEVELS] + [
    (f"stages read {BEST}, pinned", [STAGES, "read", BEST, log("realistic.log")], "realistic.log"),
    (f"stages fields {BEST}, pinned", [STAGES, "fields", BEST, log("realistic.log")],
     "realistic.log"),
    (f"stages classify {BEST}, pinned", [STAGES, "classify", BEST, log("realistic.log")],
     "realistic.log"),
])
levels, stages = rest[:len(LEVELS)], rest[len(LEVELS):]
# A plain regular file is read in blocks on several threads when there are
# CPUs for them: the program on 1, 2, 4 and 8 of them (taskset), taking
# turns, with its wall and CPU time (user and system, of all its threads),
# on the realistic log and on the report-heavy one; wc -l on the same CPUs
# beside them.
def cpu_set(n):
    return ",".join(str(c) for c in CPUS[-n:])


def timed_with_cpu(argv):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    seconds, status = run_once(argv)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return seconds, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


CORE_COUNTS = [n for n in (1, 2, 4, 8) if len(CPUS) >= n]
core_rows = [(n, name, ["taskset", "-c", cpu_set(n), BIN, log(name)])
             for name in ("realistic.log", "reports.log", "fanout-400k.log") for n in CORE_COUNTS]
core_rows += [(n, "wc -l", ["taskset", "-c", cpu_set(n), "wc", "-l", log("realistic.log")])
              for n in CORE_COUNTS]
for _, _, argv in core_rows:
    run_once(argv)
core_runs = {id(argv): [] for _, _, argv in core_rows}
for _ in range(REPS):
    for _, _, argv in core_rows:
        core_runs[id(argv)].append(timed_with_cpu(argv))
cores = {}
for n, name, argv in core_rows:
    wall = statistics.median(r[0] for r in core_runs[id(argv)])
    cpu = statistics.median(r[1] for r in core_runs[id(argv)])
    cores[(name, n)] = (wall, cpu)
    label = f"{name.split('.')[0]} on {n} CPU{'s' if n > 1 else ''}"
    mib = size_mib("realistic.log" if name == "wc -l" else name)
    print(f"{label:<32} {wall:8.3f} s {mib / wall:10.0f} MiB/s "
          f"{cpu:8.3f} s CPU", flush=True)

# What the block scan did, in one run on each number of CPUs: the blocks
# the tracking thread read itself, how often a worker found no free slot
# (the tracking thread being the limit), and of the session lines in the
# workers' blocks, how many they handed on to the tracking thread; and the
# tracking thread's CPU time over the scan's wall time.
for name in ("realistic.log", "reports.log"):
    for n in (2, 4, 8):
        label = f"block scan, {name.split('.')[0]}, {n} CPUs"
        if len(CPUS) >= n:
            counts = subprocess.run(["taskset", "-c", cpu_set(n), AT_LEVEL, "counts", BEST,
                                     log(name)], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE, text=True).stderr.strip()
            print(f"{label:<32} {counts}", flush=True)
        else:
            print(f"{label:<32} skipped: {len(CPUS)} CPUs here")


# Streams: the log through a pipe, and each compressed log, read by the
# block workers as it arrives, on 1 and on 4 CPUs; beside them on the same
# CPUs, taking turns, the single-threaded scan of the same stream (the
# program told to use no block workers) and the decoder alone. xz and
# bzip2 decode slowly: fewer runs, and bzip2 on 4 CPUs only.
def stream_rows(n, reps, specs):
    cpus = ["taskset", "-c", cpu_set(n)]
    argvs = [(label, cpus + argv) for label, argv in specs]
    for _, argv in argvs if reps > 1 else []:  # a single slow run goes without
        run_once(argv)
    runs = {label: [] for label, _ in argvs}
    for _ in range(reps):
        for label, argv in argvs:
            runs[label].append(run_once(argv)[0])
    result = {}
    for label, _ in argvs:
        result[label] = statistics.median(runs[label])
        print(f"{label + ', ' + str(n) + ' CPU' + ('s' if n > 1 else ''):<40} "
              f"{result[label]:8.3f} s {size_mib('realistic.log') / result[label]:10.0f} MiB/s",
              flush=True)
    return result


def stream_specs(suffix, decoder):
    name = log("realistic.log" + suffix)
    return [(f"vestrel {suffix}", [BIN, name]),
            (f"single scan {suffix}", [AT_LEVEL, "workers", "0", BEST, name]),
            (" ".join(decoder) + f" {suffix}", decoder + [name])]


PIPE = 'cat "$1" | "$0" /dev/stdin'
pipe_specs = [("vestrel via pipe", ["sh", "-c", PIPE, BIN, log("realistic.log")]),
              ("single scan via pipe", ["sh", "-c", 'cat "$1" | "$0" workers 0 "$2" /dev/stdin',
                                        AT_LEVEL, log("realistic.log"), BEST]),
              ("cat | wc -l", ["sh", "-c", 'cat "$1" | wc -l', "sh", log("realistic.log")])]
fast_specs = pipe_specs + stream_specs(".gz", ["igzip", "-dc"]) + stream_specs(
    ".zst", ["zstd", "-dc"])
streams = {}
for n in (1, 4):
    if len(CPUS) < n:
        print(f"{'streams on ' + str(n) + ' CPUs':<40} skipped: {len(CPUS)} CPUs here")
        continue
    streams[n] = stream_rows(n, REPS, fast_specs)
    streams[n].update(stream_rows(n, min(REPS, 2), stream_specs(".xz", ["xz", "-dc"])))

# bzip2, whose blocks are decoded side by side: on 1, 4 and 8 CPUs beside
# bzip2 -dc and, where it is installed, lbzip2 -dc -n N on the same CPUs,
# taking turns. It decodes slowly: fewer runs.
bz2_cpus = {}
for n in (1, 4, 8):
    if len(CPUS) < n:
        print(f"{'.bz2 on ' + str(n) + ' CPUs':<40} skipped: {len(CPUS)} CPUs here")
        continue
    specs = [("vestrel .bz2", [BIN, log("realistic.log.bz2")]),
             ("bzip2 -dc .bz2", ["bzip2", "-dc", log("realistic.log.bz2")])]
    if shutil.which("lbzip2"):
        specs.append(("lbzip2 -dc .bz2", ["lbzip2", "-dc", f"-n{n}", log("realistic.log.bz2")]))
    bz2_cpus[n] = stream_rows(n, min(REPS, 2), specs)

# A rotated set of every format, oldest first, through one cat: the first
# quarter of the log as .xz, then .gz, .zst, and the plain rest; beside
# each member's decoder alone, one after another.
set_parts = [log(f"set-{i}.part") for i in range(4)]
set_files = [set_parts[0] + ".xz", set_parts[1] + ".gz", set_parts[2] + ".zst", set_parts[3]]
if not all(os.path.exists(f) and os.path.getmtime(f) >= os.path.getmtime(log("realistic.log"))
           for f in set_files):
    print("bench: making the rotated set", file=sys.stderr, flush=True)
    subprocess.run(["split", "-n", "l/4", "-d", "-a", "1", log("realistic.log"),
                    log("set-")], check=True)
    for i in range(4):
        os.replace(log(f"set-{i}"), set_parts[i])
    for part, tool in zip(set_parts[:3], (["xz", "-T0"], ["gzip", "-6", "-n"], ["zstd", "-q"])):
        with open(part, "rb") as source, open(part + ".tmp", "wb") as packed:
            subprocess.run(tool + ["-c"], stdin=source, stdout=packed, check=True)
        os.replace(part + ".tmp", part + {"xz": ".xz", "gzip": ".gz", "zstd": ".zst"}[tool[0]])
mixed_set = row("mixed set via cat", ["sh", "-c", 'cat "$@" | "$0" /dev/stdin', BIN] + set_files,
                "realistic.log", min(REPS, 2))
mixed_alone = row("its decoders one after another",
                  ["sh", "-c", 'xz -dc "$1"; igzip -dc "$2"; zstd -dc "$3"; cat "$4"', "sh"]
                  + set_files, "realistic.log", min(REPS, 2))


# The block scan beside the single-threaded scan (the same program told to
# use no block workers), on the same three CPUs, taking turns: a hole and a
# long line before a log, and the realistic log while a spinning process
# holds each of two of the three CPUs, as a busy mail server's load would.
def against_single(label, name, busy=0, pipe=False):
    cpus = CPUS[-3:]
    spinners = [subprocess.Popen(["taskset", "-c", str(cpu), "sh", "-c", "while :; do :; done"])
                for cpu in cpus[:busy]]
    try:
        argv_blocks = ["taskset", "-c", cpu_set(3), BIN, log(name)]
        argv_single = ["taskset", "-c", cpu_set(3), AT_LEVEL, "workers", "0", BEST, log(name)]
        if pipe:  # the same, the log through cat
            argv_blocks = ["taskset", "-c", cpu_set(3), "sh", "-c", PIPE, BIN, log(name)]
            argv_single = ["taskset", "-c", cpu_set(3), "sh", "-c",
                           'cat "$1" | "$0" workers 0 "$2" /dev/stdin', AT_LEVEL, log(name), BEST]
        run_once(argv_blocks)
        times = {"blocks": [], "single": []}
        for _ in range(REPS):
            times["blocks"].append(run_once(argv_blocks)[0])
            times["single"].append(run_once(argv_single)[0])
    finally:
        for spinner in spinners:
            spinner.kill()
            spinner.wait()
    blocks, single = (statistics.median(times[k]) for k in ("blocks", "single"))
    print(f"{label:<32} {blocks:8.3f} s blocks {single:8.3f} s single "
          f"{blocks / single:6.2f}x", flush=True)
    return blocks / single


if len(CPUS) >= 3:
    against = {
        "256 MiB hole before a log": against_single("hole before log, 3 CPUs", "hole-before.log"),
        "128 MiB line before a log": against_single("long line before log, 3 CPUs",
                                                    "line-before.log"),
        "realistic, 3 CPUs, 2 busy": against_single("realistic, 3 CPUs, 2 busy",
                                                    "realistic.log", busy=2),
        "pipe, 3 CPUs, 2 busy": against_single("pipe, 3 CPUs, 2 busy", "realistic.log", busy=2,
                                               pipe=True),
    }
else:
    against = {}
    print(f"{'block scan against single':<32} skipped: {len(CPUS)} CPUs here")

# A busy machine: a spinning process on each of 2 and then 4 CPUs, and the
# program on all of them beside the program on one of them under the same
# load, taking turns: the plain log, the log through a pipe and its .gz,
# and on 4 its .bz2.
def busy_rows(n):
    cpus = CPUS[-n:]
    spinners = [subprocess.Popen(["taskset", "-c", str(cpu), "sh", "-c", "while :; do :; done"])
                for cpu in cpus]
    result = {}
    try:
        kinds = [("file", [BIN, log("realistic.log")], REPS),
                 ("pipe", ["sh", "-c", PIPE, BIN, log("realistic.log")], REPS),
                 (".gz", [BIN, log("realistic.log.gz")], REPS)]
        if n == 4:  # bzip2 decodes slowly: one run each way
            kinds.append((".bz2", [BIN, log("realistic.log.bz2")], 1))
        for kind, argv, reps in kinds:
            on_all = ["taskset", "-c", cpu_set(n)] + argv
            on_one = ["taskset", "-c", str(cpus[0])] + argv
            if reps > 1:
                run_once(on_all)
            times = {"all": [], "one": []}
            for _ in range(reps):
                times["all"].append(run_once(on_all)[0])
                times["one"].append(run_once(on_one)[0])
            all_cpus, one = (statistics.median(times[k]) for k in ("all", "one"))
            result[f"{kind}, {n} busy CPUs"] = all_cpus / one
            print(f"{kind + ', ' + str(n) + ' busy CPUs':<32} {all_cpus:8.3f} s on {n} "
                  f"{one:8.3f} s on 1 {all_cpus / one:6.2f}x", flush=True)
    finally:
        for spinner in spinners:
            spinner.kill()
            spinner.wait()
    return result


busy = {}
for n in (2, 4):
    if len(CPUS) >= n:
        busy.update(busy_rows(n))
    else:
        print(f"{str(n) + ' busy CPUs':<32} skipped: {len(CPUS)} CPUs here")

# The rest run wherever the scheduler puts them, so the plain log is timed
# that way too for their ratios.
vestrel = row("vestrel realistic", [BIN, log("realistic.log")], "realistic.log")
pipe = row("vestrel realistic via pipe",
           ["sh", "-c", 'cat "$1" | "$0" /dev/stdin', BIN, log("realistic.log")], "realistic.log")
small = row("vestrel realistic 1 MiB", [BIN, log("small.log")], "small.log")
crlf = row("vestrel realistic CR LF", [BIN, log("crlf.log")], "crlf.log")
fan100 = row("vestrel fanout 100k", [BIN, log("fanout-100k.log")], "fanout-100k.log")
fan400 = row("vestrel fanout 400k", [BIN, log("fanout-400k.log")], "fanout-400k.log")
longl = row("vestrel long lines", [BIN, log("long.log")], "long.log")
rand = row("vestrel random bytes", [BIN, log("random.log")], "random.log")
gz = row("vestrel realistic .gz", [BIN, log("realistic.log.gz")], "realistic.log")
zcat = row("vestrel <(zcat .gz)", ["bash", "-c", '"$0" <(zcat "$1")', BIN, log("realistic.log.gz")],
           "realistic.log")
zst = row("vestrel realistic .zst", [BIN, log("realistic.log.zst")], "realistic.log")
# A rotated set, the .gz and then today's plain log, through one cat, and
# through zcat -f, which decompresses it first.
gz_set = row("vestrel .gz + plain via cat",
             ["sh", "-c", 'cat "$1" "$2" | "$0" /dev/stdin', BIN, log("realistic.log.gz"),
              log("set-tail.log")], "realistic.log")
gz_set_zcat = row("vestrel .gz + plain via zcat -f",
                  ["sh", "-c", 'zcat -f "$1" "$2" | "$0" /dev/stdin', BIN,
                   log("realistic.log.gz"), log("set-tail.log")], "realistic.log")
# xz and bzip2 decode slowly: fewer runs.
slow = min(REPS, 2)
xz = row("vestrel realistic .xz", [BIN, log("realistic.log.xz")], "realistic.log", slow)
xz_alone = row("xz -dc .xz", ["xz", "-dc", log("realistic.log.xz")], "realistic.log", slow)
bz2 = row("vestrel realistic .bz2", [BIN, log("realistic.log.bz2")], "realistic.log", slow)
bz2_alone = row("bzip2 -dc .bz2", ["bzip2", "-dc", log("realistic.log.bz2")], "realistic.log",
                slow)

real_rate = size_mib("realistic.log") / vestrel
print()
print("throughput above is of the decompressed log")
print(f"vestrel / wc -l time, pinned   {pinned / wc:6.2f}x")
print(f"via pipe / file time           {pipe / vestrel:6.2f}x")
print(f"vestrel / cat time, pinned     {pinned / cat:6.2f}x")
for (name, n), (wall, cpu) in cores.items():
    one_wall, one_cpu = cores[(name, 1)]
    if n > 1 and name != "wc -l":
        print(f"{name.split('.')[0] + ' ' + str(n) + ' / 1 CPU':<30} {wall / one_wall:6.2f}x time, "
              f"{cpu / one_cpu:4.2f}x CPU")
for n in CORE_COUNTS:
    print(f"{'realistic / wc -l, ' + str(n) + ' CPUs':<30} "
          f"{cores[('realistic.log', n)][0] / cores[('wc -l', n)][0]:6.2f}x time")
for n in (4, 8):
    if n not in CORE_COUNTS:
        print(f"{'realistic / wc -l, ' + str(n) + ' CPUs':<30} skipped: {len(CPUS)} CPUs here")
for label, ratio in against.items():
    print(f"{'blocks / single, ' + label:<30} {ratio:6.2f}x")
for label, ratio in busy.items():
    print(f"{'all / one busy CPU, ' + label:<40} {ratio:6.2f}x")
for level, seconds in zip(LEVELS, levels):
    print(f"{'level ' + level + ' / wc -l, pinned':<30} {seconds / wc:6.2f}x")
for name, seconds in zip(["read", "fields", "classify"], stages):
    print(f"{name + ' stage / wc -l, pinned':<30} {seconds / wc:6.2f}x")
print(f"peak RSS {size_mib('realistic.log'):.0f} MiB / 1 MiB log   {rows['vestrel realistic'][1] / 1024:.1f} / "
      f"{rows['vestrel realistic 1 MiB'][1] / 1024:.1f} MiB")
print(f"CR LF / LF time                {crlf / vestrel:6.2f}x")
print(f"fanout 400k / 100k time        {fan400 / fan100:6.2f}x")
print(f"long lines / realistic rate    {size_mib('long.log') / longl / real_rate:6.2f}")
print(f"random bytes / realistic rate  {size_mib('random.log') / rand / real_rate:6.2f}")
print(f".gz / plain time               {gz / vestrel:6.2f}x")
print(f"<(zcat .gz) / plain time        {zcat / vestrel:6.2f}x")
print(f".zst / plain time              {zst / vestrel:6.2f}x")
print(f"set via cat / via zcat -f       {gz_set / gz_set_zcat:6.2f}x")
print(f".xz / xz -dc alone             {xz / xz_alone:6.2f}x")
print(f".bz2 / bzip2 -dc alone         {bz2 / bz2_alone:6.2f}x")
for n, result in streams.items():
    on = f", {n} CPU{'s' if n > 1 else ''}"
    print(f"{'pipe / single scan via pipe' + on:<40} "
          f"{result['vestrel via pipe'] / result['single scan via pipe']:6.2f}x")
    for suffix, decoder in ((".gz", "igzip -dc"), (".zst", "zstd -dc"), (".xz", "xz -dc"),
                            (".bz2", "bzip2 -dc")):
        if f"vestrel {suffix}" in result:
            print(f"{suffix + ' / single scan, / ' + decoder + on:<40} "
                  f"{result[f'vestrel {suffix}'] / result[f'single scan {suffix}']:6.2f}x "
                  f"{result[f'vestrel {suffix}'] / result[f'{decoder} {suffix}']:6.2f}x")
for n, result in bz2_cpus.items():
    on = f", {n} CPU{'s' if n > 1 else ''}"
    line = f"{'.bz2 / bzip2 -dc' + on:<40} {result['vestrel .bz2'] / result['bzip2 -dc .bz2']:6.2f}x"
    if "lbzip2 -dc .bz2" in result:
        line += f"   / lbzip2 -dc -n{n} {result['vestrel .bz2'] / result['lbzip2 -dc .bz2']:6.2f}x"
    print(line)
print(f"{'mixed set via cat / its decoders':<40} {mixed_set / mixed_alone:6.2f}x")
print(f"peak RSS .gz / .zst / .xz      {rows['vestrel realistic .gz'][1] / 1024:.1f} / "
      f"{rows['vestrel realistic .zst'][1] / 1024:.1f} / {rows['vestrel realistic .xz'][1] / 1024:.1f} MiB")
