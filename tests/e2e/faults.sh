# Failure paths of the built program: output that cannot be written, memory
# that runs out, a read that fails, a file it may not read, and inputs of a
# size or shape that must neither crash nor grow memory.
cd "$(dirname "$0")" && . ./lib.sh

# status-only NAME STATUS CMD...: the status and an empty error stream.
status_only() {
    local name=$1 want=$2
    shift 2
    "$@" 2>"$TMP/err"
    local status=$?
    if [ "$status" != "$want" ]; then
        fail "$name" "status $status, expected $want"
    elif [ -s "$TMP/err" ]; then
        fail "$name" "wrote to the error stream"
    else
        pass "$name"
    fi
}


# said NAME STATUS MESSAGE CMD...: the status, and MESSAGE alone on the
# error stream.
said() {
    local name=$1 want=$2 message=$3
    shift 3
    "$@" 2>"$TMP/err"
    local status=$?
    printf '%s\n' "$message" >"$TMP/said"
    if [ "$status" != "$want" ]; then
        fail "$name" "status $status, expected $want"
    elif ! cmp -s "$TMP/err" "$TMP/said"; then
        fail "$name" "error stream differs"; od -c "$TMP/err" | head -n 5
    else
        pass "$name"
    fi
}

said full-disk 1 'vestrel: cannot write the report: No space left on device' \
    sh -c '"$0" "$1" >/dev/full' "$BIN" "$SAMPLE"
said closed-stdout 1 'vestrel: cannot write the report: Bad file descriptor' \
    sh -c '"$0" "$1" >&-' "$BIN" "$SAMPLE"
# A report larger than the output buffer: the first failed write ends the
# run, and the word is said once.
for i in $(seq 1 40); do cat "$SAMPLE"; done >"$TMP/forty.log"
said full-disk-long-report 1 'vestrel: cannot write the report: No space left on device' \
    sh -c '"$0" "$1" >/dev/full' "$BIN" "$TMP/forty.log"
# The messages on standard output fail alike.
said full-disk-usage 1 'vestrel: cannot write the report: No space left on device' \
    sh -c '"$0" >/dev/full' "$BIN"
said full-disk-open-error 1 'vestrel: /no/such/file: No such file or directory
vestrel: cannot write the report: No space left on device' \
    sh -c '"$0" /no/such/file >/dev/full' "$BIN"
# A failed write before a read that would wait ends the run there, not
# once the log's writer writes again, on one CPU and with stream workers.
for cpus in 0 0-3; do
    if python3 stalled.py "$BIN" "$SAMPLE" "$cpus" >"$TMP/stalled"; then
        pass "failed-write-while-the-writer-stalls-$cpus"
    else
        fail "failed-write-while-the-writer-stalls-$cpus" "$(cat "$TMP/stalled")"
    fi
done
# A write that writes nothing fails as an I/O error. (A sanitizer's
# runtime makes writes of its own, which the first write counts.)
if command -v strace >/dev/null && [ -z "${VESTREL_SANITIZED:-}" ]; then
    said write-of-nothing 1 'vestrel: cannot write the report: Input/output error' \
        env "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
        strace -o /dev/null -e trace=write -e inject=write:retval=0:when=1 "$BIN" "$SAMPLE"
fi
# Nothing to write, so nothing to fail.
status_only full-disk-empty-report 0 sh -c '"$0" /dev/null >/dev/full' "$BIN"

# A file the user may not read. Root reads anything, so drop to nobody.
mkdir "$TMP/pub" && chmod 755 "$TMP" "$TMP/pub"
cp "$BIN" "$TMP/pub/vestrel" && cp "$SAMPLE" "$TMP/pub/secret.log" && chmod 000 "$TMP/pub/secret.log"
if [ "$(id -u)" != 0 ]; then
    want_err="vestrel: $TMP/pub/secret.log: Permission denied"
    "$TMP/pub/vestrel" "$TMP/pub/secret.log" >"$TMP/out" 2>"$TMP/err"
    compare permission-denied "$?" 1 "$(expect 'Error opening input file\r\n')"
elif command -v setpriv >/dev/null; then
    want_err="vestrel: $TMP/pub/secret.log: Permission denied"
    setpriv --reuid=65534 --regid=65534 --clear-groups "$TMP/pub/vestrel" "$TMP/pub/secret.log" \
        >"$TMP/out" 2>"$TMP/err"
    compare permission-denied "$?" 1 "$(expect 'Error opening input file\r\n')"
else
    echo "skip permission-denied: no way to run as another user"
fi

# A read that fails after the first block: what was read is reported, then
# the failure, and the status is 1.
{ line S1 'New client: x'; line S1 'MAIL FROM:<a@x>'; line S1 DATA; line S1 '250 first'
  for i in $(seq 1 8000); do line Sorter "padding to fill the first block, line $i"; done
  line S1 DATA; line S1 '250 never read'; } >"$TMP/two-blocks.log"
if command -v strace >/dev/null; then
    # LeakSanitizer cannot run under ptrace; the unit tests check this path for leaks.
    want_err="vestrel: $TMP/two-blocks.log: Input/output error"
    ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -o /dev/null -P "$TMP/two-blocks.log" -e trace=read -e inject=read:error=EIO:when=2 \
        "$BIN" "$TMP/two-blocks.log" >"$TMP/out" 2>"$TMP/err"
    compare read-error "$?" 1 \
        "$(expect '2026-12-21 08:00:01\n  Result 250 first\n  From <a@x>\nError reading input file\r\n')"
    # The same log, large enough to be read in blocks on several threads,
    # whose reads (pread) fail from each thread's third on: status 1, and
    # the report of a part of the log before the message.
    for i in $(seq 1 2500); do cat "$SAMPLE"; done >"$TMP/big.log"
    "$BIN" "$TMP/big.log" >"$TMP/whole" 2>/dev/null
    ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -f -o /dev/null -P "$TMP/big.log" -e trace=pread64 \
        -e inject=pread64:error=EIO:when=3+ "$BIN" "$TMP/big.log" >"$TMP/out" 2>"$TMP/err"
    status=$?
    size=$(($(stat -c %s "$TMP/out") - 26))
    if [ "$status" = 1 ] && [ "$(tail -c 26 "$TMP/out")" = "$(printf 'Error reading input file\r\n')" ] &&
        [ "$size" -lt "$(stat -c %s "$TMP/whole")" ] && cmp -s -n "$size" "$TMP/out" "$TMP/whole" &&
        want_err="vestrel: $TMP/.*: Input/output error" err_as_wanted; then
        pass read-error-in-blocks
    else
        fail read-error-in-blocks "status $status"; tail -c 100 "$TMP/out" | od -c | tail -n 4
    fi
else
    echo "skip read-error: strace is not installed"
fi

# Address-space limits do not mix with the sanitizers' shadow memory, nor
# with the address space an emulator reserves (which is also slow, so it
# reads less).
if [ -z "${VESTREL_SANITIZED:-}${VESTREL_EMULATED:-}" ]; then
    { line S1 'New client: x'; line S1 'MAIL FROM:<a@x>'; line S1 DATA; line S1 '250 first'
      awk 'BEGIN { for (i = 0; i < 400000; i++)
          printf "2026-12-21 08:00:01 S1       RCPT TO:<recipient%d@example.net>\n", i }'; } >"$TMP/fanout.log"
    (ulimit -v 24000 && exec "$BIN" "$TMP/fanout.log") >"$TMP/out" 2>"$TMP/err"
    compare out-of-memory "$?" 1 \
        "$(expect '2026-12-21 08:00:01\n  Result 250 first\n  From <a@x>\nunable to allocate memory\n')"

    # Memory stays bounded whatever the input: these run in 64 MiB of
    # address space.
    status_only random-bytes 0 bash -c \
        'ulimit -v 65536 && exec "$0" <(head -c 256M /dev/urandom) >/dev/null' "$BIN"
    status_only one-long-line 0 bash -c \
        'ulimit -v 65536 && exec "$0" <(head -c 100M /dev/zero | tr "\0" a) >/dev/null' "$BIN"
else
    size=${VESTREL_EMULATED:+16M}
    status_only random-bytes 0 bash -c \
        '"$0" <(head -c "$1" /dev/urandom) >/dev/null' "$BIN" "${size:-256M}"
    status_only one-long-line 0 bash -c '"$0" <(head -c "$1" /dev/zero | tr "\0" a) >/dev/null' \
        "$BIN" "${size:-100M}"
fi

finish
