# How the log is read: line ends, CRs, 0x1A, zero bytes and long lines.
# The inputs are made here, byte by byte, from printf.
cd "$(dirname "$0")" && . ./lib.sh

opening() { line S4 'New client: 192.0.2.1'; line S4 'MAIL FROM:<a@x>'; }
block() { printf '2026-12-21 08:00:01\n  Result %s\n  From <a@x>\n' "$1"; }
LONG=$(printf 'a%.0s' $(seq 1 1100))

sed 's/$/\r/' "$SAMPLE" >"$TMP/crlf.log"
check crlf-equals-lf 0 "$EXPECTED/sample.out" "$TMP/crlf.log"

# 0x1A is a character like any other, but for a run that reaches the end:
# the writer's end-of-file mark and its padding.
{ cat "$SAMPLE"; printf '\032\032\032'; } >"$TMP/eof.log"
check ctrl-z-run-at-end 0 "$EXPECTED/sample.out" "$TMP/eof.log"
{ cat "$SAMPLE"; printf '\032\r\032'; } >"$TMP/eof-cr.log"
check ctrl-z-cr-ctrl-z-at-end 0 "$EXPECTED/sample.out" "$TMP/eof-cr.log"
{ head -n 25 "$SAMPLE"; printf '\032\032\n'; tail -n +26 "$SAMPLE"; } >"$TMP/eof-line.log"
check ctrl-z-line-between-lines 0 "$EXPECTED/sample.out" "$TMP/eof-line.log"

{ opening; line S4 DATA; printf '2026-12-21 08:00:01 S4       250 OK\032 trailing\n'; line S4 QUIT; } >"$TMP/eof-mid.log"
block "$(printf '250 OK\032 trailing')" >"$TMP/want"
check ctrl-z-mid-line 0 "$TMP/want" "$TMP/eof-mid.log"

{ opening; line S4 DATA; printf '2026-12-21 08:00:01 S4       250 last\032\032'; } >"$TMP/eof-last.log"
block '250 last' >"$TMP/want"
check ctrl-z-ends-last-line 0 "$TMP/want" "$TMP/eof-last.log"

{ opening; line S4 DATA; printf '2026-12-21 08:00:01 S4       250 last'; } >"$TMP/nolf.log"
block '250 last' >"$TMP/want"
check last-line-without-line-feed 0 "$TMP/want" "$TMP/nolf.log"

printf '2026-12-21 08:00:01 S9       DATA' >"$TMP/nolf-unknown.log"
check last-line-unknown-once 0 "$(expect 'Record not found\r\n')" "$TMP/nolf-unknown.log"

{ opening; line S4 "RCPT TO:<$LONG>"; line S4 DATA; line S4 '250 OK'; } >"$TMP/long.log"
{ block '250 OK'; printf '  To <%s\n' "${LONG:0:98}"; } >"$TMP/want"
check long-line-cut 0 "$TMP/want" "$TMP/long.log"

# The rest of a line past its first 1023 characters is passed over, and
# never read as a line of its own; the line after it is read whole.
{ printf '%-1023s' '2026-12-21 08:00:01 Sorter   padding'; line S9 DATA; } >"$TMP/split.log"
check long-line-tail-passed-over 0 /dev/null "$TMP/split.log"
{ printf '%-1023s\n' '2026-12-21 08:00:01 Sorter   padding'; line S9 DATA; } >"$TMP/exact.log"
check line-of-1023-then-next 0 "$(expect 'Record not found\r\n')" "$TMP/exact.log"
{ printf '%-5000s\n' '2026-12-21 08:00:01 Sorter   padding'; line S9 DATA; } >"$TMP/after.log"
check long-line-then-next 0 "$(expect 'Record not found\r\n')" "$TMP/after.log"

{ opening; printf '2026-12-21 08:00:01 S4       RCPT TO:<a\rb@x>\n'; line S4 DATA
  printf '2026-12-21 08:00:01 S4       250 OK\r\r\n'; } >"$TMP/cr.log"
{ block "$(printf '250 OK\r')"; printf '  To <ab@x>\n'; } >"$TMP/want"
check stray-carriage-returns 0 "$TMP/want" "$TMP/cr.log"

{ opening; printf '2026-12-21 08:00:01 S4       RCPT TO:<z@x>\0junk\n'; line S4 DATA; line S4 '250 OK'; } >"$TMP/zero.log"
{ block '250 OK'; printf '  To <z@x>\n'; } >"$TMP/want"
check zero-byte-ends-text 0 "$TMP/want" "$TMP/zero.log"

# A regular file of some megabytes is read in blocks on several threads
# where there are CPUs for them: the report is that of the same bytes
# through a pipe, which is read the single-threaded way. The sample many
# times over, each copy's first line split by a 0x1A run, with stray CRs,
# and a last line without a line feed.
for i in $(seq 1 2500); do
    sed -e '1s/Server/Ser\x1a\x1aver/' -e '7s/$/\r/' "$SAMPLE"
done >"$TMP/big.log"
printf '2026-12-21 08:00:01 S1       New client: x\n2026-12-21 08:00:01 S1       DATA\n' >>"$TMP/big.log"
printf '2026-12-21 08:00:01 S1       250 last\032\032' >>"$TMP/big.log"
cat "$TMP/big.log" | "$BIN" /dev/stdin >"$TMP/piped" 2>"$TMP/err"
check blocks-equal-pipe 0 "$TMP/piped" "$TMP/big.log"

finish
