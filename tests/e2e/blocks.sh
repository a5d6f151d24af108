# A regular file large enough to be read in blocks on several threads, in
# the shapes a mail server's disk holds: a hole before the log, one long
# line, a file cut while it is read, threads that cannot start, little
# address space; and the same logs as streams, through a pipe and
# compressed. Each gives what the single-threaded scan gives, which one
# CPU always gets.
cd "$(dirname "$0")" && . ./lib.sh

# single NAME LOG: the single-threaded scan's report of LOG, as the expected
# file of a check.
single() {
    if command -v taskset >/dev/null; then
        taskset -c 0 "$BIN" "$2" >"$TMP/$1.want" 2>/dev/null
    else # a terminal on standard output would do, but none may be had here
        "$BIN" "$2" >"$TMP/$1.want" 2>/dev/null
    fi
    echo "$TMP/$1.want"
}

# streams NAME LOG: LOG through a pipe, gzip-compressed (decoded on a
# thread of its own) and zstd-compressed through a pipe (decoded by the
# thread that reads it), against the single-threaded scan of the file.
streams() {
    local want
    want=$(single "$1" "$2")
    cat "$2" | "$BIN" /dev/stdin >"$TMP/out" 2>"$TMP/err"
    compare "$1-through-a-pipe" "$?" 0 "$want"
    gzip -1 -c "$2" >"$TMP/stream.gz" && check "$1-gzip" 0 "$want" "$TMP/stream.gz"
    zstd -q -c "$2" | "$BIN" /dev/stdin >"$TMP/out" 2>"$TMP/err"
    compare "$1-zstd-through-a-pipe" "$?" 0 "$want"
    rm -f "$TMP/stream.gz"
}

size=${VESTREL_EMULATED:+8M}
for i in $(seq 1 400); do cat "$SAMPLE"; done >"$TMP/log"

# A copytruncated log whose writer kept its offset: a hole of zero bytes.
truncate -s "${size:-64M}" "$TMP/hole.log" && cat "$TMP/log" >>"$TMP/hole.log"
check hole-before-log 0 "$(single hole "$TMP/hole.log")" "$TMP/hole.log"

{ head -c "${size:-64M}" /dev/zero | tr '\0' a; echo; cat "$TMP/log"; } >"$TMP/long.log"
check long-line-before-log 0 "$(single long "$TMP/long.log")" "$TMP/long.log"

# Cut to nothing while read, as logrotate's copytruncate cuts it: the run
# stops on a full pipe, the file is cut, and the run ends with status 0
# and a prefix of the report (the last block aside, which may come from a
# line cut short, as a single-threaded scan's would).
for i in $(seq 1 40); do cat "$TMP/log"; done >"$TMP/cut.log"
streams log "$TMP/cut.log"
streams long-line "$TMP/long.log"
"$BIN" "$TMP/cut.log" >"$TMP/whole"
{ "$BIN" "$TMP/cut.log"; echo $? >"$TMP/status"; } | { sleep 0.5; : >"$TMP/cut.log"; cat; } >"$TMP/out"
last=$(grep -n -v '^  ' "$TMP/out" | tail -n 1 | cut -d: -f1)
head -n "$((${last:-1} - 1))" "$TMP/out" >"$TMP/prefix"
if [ "$(cat "$TMP/status")" = 0 ] && [ "$(stat -c %s "$TMP/out")" -lt "$(stat -c %s "$TMP/whole")" ] &&
    cmp -s -n "$(stat -c %s "$TMP/prefix")" "$TMP/prefix" "$TMP/whole"; then
    pass cut-while-read
else
    fail cut-while-read "status $(cat "$TMP/status"), $(stat -c %s "$TMP/out") bytes"
fi

# A busy machine: two CPUs, a busy loop on each. The report and status are
# those of one CPU, and the run ends (its workers resting, or left behind
# by the tracking thread).
if command -v taskset >/dev/null && [ "$(nproc)" -ge 2 ] && [ -z "${VESTREL_EMULATED:-}" ]; then
    cpus=$(taskset -pc $$ | sed 's/.*: //')
    first=$(echo "$cpus" | tr ',' '\n' | head -n 1 | cut -d- -f1)
    second=$(taskset -c "$cpus" sh -c 'for c in $(seq 0 1023); do taskset -c "$c" true 2>/dev/null && [ "$c" != "$1" ] && { echo "$c"; exit; }; done' sh "$first")
    for i in $(seq 1 3); do cat "$TMP/cut.log"; done | head -c 64M >"$TMP/busy.log"
    busy=()
    for c in "$first" "$second"; do
        taskset -c "$c" sh -c 'while :; do :; done' &
        busy+=($!)
    done
    taskset -c "$first" "$BIN" "$TMP/busy.log" >"$TMP/busy.want" 2>/dev/null
    echo $? >"$TMP/busy.status"
    taskset -c "$first,$second" "$BIN" "$TMP/busy.log" >"$TMP/out" 2>"$TMP/err"
    compare two-busy-cpus "$?" "$(cat "$TMP/busy.status")" "$TMP/busy.want"
    kill "${busy[@]}"
    wait "${busy[@]}" 2>/dev/null
    rm -f "$TMP/busy.log"
else
    echo "skip two-busy-cpus: fewer than two CPUs, no taskset, or the program is emulated"
fi

# Threads that cannot start: the first worker, or every worker after it.
if command -v strace >/dev/null && [ -z "${VESTREL_EMULATED:-}" ]; then
    cp "$TMP/log" "$TMP/threads.log"
    for when in 1+ 2+; do
        ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -f -o /dev/null \
            -e trace=clone,clone3 -e inject=clone3:error=EAGAIN:when=$when \
            "$BIN" "$TMP/threads.log" >"$TMP/out" 2>"$TMP/err"
        compare "thread-start-fails-$when" "$?" 0 "$(single threads "$TMP/threads.log")"
    done
else
    echo "skip thread-start-fails: strace is not installed, or the program is emulated"
fi

# Under an address-space limit the run keeps to one thread, so that memory
# runs out on the line it would on one CPU: a transaction of a million
# recipients, in the least space one CPU reports it in, and in a MiB less.
if [ -z "${VESTREL_SANITIZED:-}${VESTREL_EMULATED:-}" ] && command -v taskset >/dev/null; then
    awk 'BEGIN { s = "2026-12-21 08:00:01 S1       "
        printf "%sNew client: x\n%sMAIL FROM:<a@x>\n", s, s
        for (i = 0; i < 1000000; i++) printf "%sRCPT TO:<recipient%d@example.net>\n", s, i
        printf "%sDATA\n%s250 done\n", s, s }' >"$TMP/million.log"
    # The least address space, to a MiB, in which one CPU reports it.
    low=8192 high=1048576
    while [ $((high - low)) -gt 1024 ]; do
        mid=$(((low + high) / 2))
        if (ulimit -v "$mid" && exec taskset -c 0 "$BIN" "$TMP/million.log" >/dev/null 2>&1); then
            high=$mid
        else
            low=$mid
        fi
    done
    (ulimit -v "$high" && exec "$BIN" "$TMP/million.log") >"$TMP/out" 2>"$TMP/err"
    compare million-recipients-in-one-cpus-space "$?" 0 "$(single million "$TMP/million.log")"
    (ulimit -v "$low" && exec taskset -c 0 "$BIN" "$TMP/million.log") >"$TMP/low.want" 2>/dev/null
    echo $? >"$TMP/low.status"
    (ulimit -v "$low" && exec "$BIN" "$TMP/million.log") >"$TMP/out" 2>"$TMP/err"
    compare million-recipients-run-out-on-the-same-line "$?" "$(cat "$TMP/low.status")" "$TMP/low.want"
fi

finish
