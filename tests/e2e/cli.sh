# The command line, opening the log, and the statuses of the entry path.
cd "$(dirname "$0")" && . ./lib.sh

check no-argument 1 "$(expect 'Vestrel V1.4\nUsage: vestrel inputfile\n')"
check extra-arguments-ignored 0 "$EXPECTED/sample.out" "$SAMPLE" /no/such/file extra
# Each says why on the error stream, with the file's name as given.
want_err='vestrel: /no/such/file: No such file or directory'
check missing-file 1 "$(expect 'Error opening input file\r\n')" /no/such/file
want_err="vestrel: $LOGS: Is a directory"
check directory 1 "$(expect 'Error opening input file\r\n')" "$LOGS"
want_err='vestrel: : No such file or directory'
check empty-argument 1 "$(expect 'Error opening input file\r\n')" ""
: >"$TMP/empty.log"
check empty-log 0 /dev/null "$TMP/empty.log"
check sample 0 "$EXPECTED/sample.out" "$SAMPLE"
check dev-null 0 /dev/null /dev/null
# Process substitution and named pipes are read like files.
check process-substitution 0 "$EXPECTED/sample.out" <(cat "$SAMPLE")
mkfifo "$TMP/fifo"
cat "$SAMPLE" >"$TMP/fifo" &
check fifo 0 "$EXPECTED/sample.out" "$TMP/fifo"
wait
cat "$SAMPLE" | "$BIN" /dev/stdin >"$TMP/out" 2>"$TMP/err"
compare dev-stdin "$?" 0 "$EXPECTED/sample.out"

# Rotated logs, the older ones compressed, read oldest first in one run:
# sessions that span a rotation stay whole. The README's forms, under sh.
if command -v gzip >/dev/null; then
    (cd "$TMP" && head -n 15 "$SAMPLE" | gzip >maillog.2.gz &&
        sed -n '16,40p' "$SAMPLE" | gzip >maillog.1.gz && tail -n +41 "$SAMPLE" >maillog)
    (cd "$TMP" && sh -c 'zcat -f maillog.2.gz maillog.1.gz maillog | "$0" /dev/stdin' "$BIN") \
        >"$TMP/out" 2>"$TMP/err"
    compare rotated-logs-mixed "$?" 0 "$EXPECTED/sample.out"
    (cd "$TMP" && gzip <maillog >maillog.0.gz &&
        sh -c 'cat maillog.2.gz maillog.1.gz maillog.0.gz | "$0" /dev/stdin' "$BIN") \
        >"$TMP/out" 2>"$TMP/err"
    compare rotated-logs-gzip "$?" 0 "$EXPECTED/sample.out"
else
    echo "skip rotated-logs: gzip is not installed"
fi

finish
