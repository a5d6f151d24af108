# Compressed logs: every format read by name and through a pipe gives the
# plain log's report byte for byte, members one after another read as one
# log, a rotated set of any formats and plain files reads through one cat,
# and a damaged, cut or overlong stream ends in the read error after the
# report of what came before it.
cd "$(dirname "$0")" && . ./lib.sh

# compress FORMAT: standard input compressed in FORMAT.
formats=(gzip zstd xz bzip2)
compress() {
    case $1 in
    gzip) gzip -n -c ;;
    zstd) zstd -q -c ;;
    xz) xz -c ;;
    bzip2) bzip2 -1 -c ;; # blocks of 100k, so that a cut keeps whole blocks
    esac
}
have() { command -v "$1" >/dev/null; }
# unit FORMAT: what one member of FORMAT is called in the error stream.
unit() { case $1 in gzip) echo member ;; zstd) echo frame ;; *) echo stream ;; esac; }

STAMP='2026-12-21 09:30:00'
# The sample, then filler that compresses poorly (so that a cut at two
# thirds lands in it), then one more transaction.
{ cat "$SAMPLE"
  awk 'BEGIN { srand(7); for (i = 0; i < 6000; i++) {
      s = ""; for (j = 0; j < 6; j++) s = s sprintf("%08x", int(rand() * 4294967296))
      printf "2026-12-21 09:00:00 Sorter   %s\n", s } }'
  line S7 'New client: 192.0.2.9'; line S7 'MAIL FROM:<last@x>'; line S7 'RCPT TO:<to@x>'
  line S7 DATA; line S7 '250 last'; } >"$TMP/big.log"
cat "$EXPECTED/sample.out" >"$TMP/big.out"
printf '2026-12-21 09:30:00\n  Result 250 last\n  From <last@x>\n  To <to@x>\n' >>"$TMP/big.out"
error() { cat "$1"; printf 'Error reading input file\r\n'; }
error "$EXPECTED/sample.out" >"$TMP/sample-then-error.out"
error "$TMP/big.out" >"$TMP/big-then-error.out"

for f in "${formats[@]}"; do
    if ! have "$f"; then
        echo "skip $f: the $f command is not installed"
        continue
    fi
    z=$TMP/sample.$f
    compress "$f" <"$SAMPLE" >"$z"
    check "$f-named" 0 "$EXPECTED/sample.out" "$z"
    "$BIN" /dev/stdin <"$z" >"$TMP/out" 2>"$TMP/err"
    compare "$f-stdin-file" "$?" 0 "$EXPECTED/sample.out"
    cat "$z" | "$BIN" /dev/stdin >"$TMP/out" 2>"$TMP/err"
    compare "$f-stdin-pipe" "$?" 0 "$EXPECTED/sample.out"

    # Two members, split mid-session: one log.
    { head -n 15 "$SAMPLE" | compress "$f"; tail -n +16 "$SAMPLE" | compress "$f"; } >"$TMP/two.$f"
    check "$f-two-members" 0 "$EXPECTED/sample.out" "$TMP/two.$f"
    cat "$TMP/two.$f" | "$BIN" /dev/stdin >"$TMP/out" 2>"$TMP/err"
    compare "$f-two-members-pipe" "$?" 0 "$EXPECTED/sample.out"

    compress "$f" <"$TMP/big.log" >"$TMP/big.$f"
    check "$f-big" 0 "$TMP/big.out" "$TMP/big.$f"
    size=$(stat -c %s "$TMP/big.$f")
    head -c $((size * 2 / 3)) "$TMP/big.$f" >"$TMP/cut.$f"
    want_err="vestrel: $TMP/cut.$f: $f $(unit "$f") at byte 0 is cut short"
    check "$f-cut-at-two-thirds" 1 "$TMP/sample-then-error.out" "$TMP/cut.$f"
    { cat "$TMP/big.$f"; printf 'garbage\n'; } >"$TMP/trailing.$f"
    want_err="vestrel: $TMP/trailing.$f: the bytes at byte $(stat -c %s "$TMP/big.$f") are neither a compressed member nor a log"
    check "$f-trailing-garbage" 1 "$TMP/big-then-error.out" "$TMP/trailing.$f"
    # A byte flipped mid-stream may decode to garbage before it is found, so
    # only the sample's blocks before it and the message at the end are
    # certain.
    cp "$TMP/big.$f" "$TMP/flip.$f"
    byte=$(od -An -tu1 -j $((size / 2)) -N1 "$TMP/flip.$f")
    printf "\\$(printf %03o $(((byte ^ 0x55) & 255)))" |
        dd of="$TMP/flip.$f" bs=1 seek=$((size / 2)) conv=notrunc 2>/dev/null
    "$BIN" "$TMP/flip.$f" >"$TMP/out" 2>"$TMP/err"
    status=$?
    if [ "$status" = 1 ] && cmp -s -n "$(stat -c %s "$EXPECTED/sample.out")" "$TMP/out" \
        "$EXPECTED/sample.out" && [ "$(tail -c 26 "$TMP/out")" = "$(printf 'Error reading input file\r\n')" ] &&
        want_err="vestrel: $TMP/flip.$f: $f $(unit "$f") at byte 0 is (damaged|cut short)" err_as_wanted; then
        pass "$f-flipped-byte"
    else
        fail "$f-flipped-byte" "status $status"; tail -c 200 "$TMP/out" | od -c | tail -n 5
    fi

    # A 0x1A in mid-log is a character like any other, and a run at the end
    # is the end mark: the stream is read to its end, damage included.
    { cat "$SAMPLE"; printf '\032 a client wrote this\n'; tail -n +"$(($(wc -l <"$SAMPLE") + 1))" "$TMP/big.log"
      printf '\032\032'; } | compress "$f" >"$TMP/eof.$f"
    check "$f-0x1a-whole-stream" 0 "$TMP/big.out" "$TMP/eof.$f"
    size=$(stat -c %s "$TMP/eof.$f")
    head -c $((size * 2 / 3)) "$TMP/eof.$f" >"$TMP/eof-cut.$f"
    want_err="vestrel: $TMP/eof-cut.$f: $f $(unit "$f") at byte 0 is cut short"
    check "$f-0x1a-cut-stream" 1 "$TMP/sample-then-error.out" "$TMP/eof-cut.$f"
done

if have gzip; then
    # Zero bytes after the last member are padding, as gzip takes them.
    { gzip -n -c <"$SAMPLE"; head -c 1000 /dev/zero; } >"$TMP/padded.gz"
    check gzip-zero-padding 0 "$EXPECTED/sample.out" "$TMP/padded.gz"
    { gzip -n -c <"$SAMPLE"; head -c 10 /dev/zero; printf x; } >"$TMP/padded-then-x.gz"
    want_err="vestrel: $TMP/padded-then-x.gz: the bytes at byte [0-9]+ are neither a compressed member nor a log"
    check gzip-padding-then-garbage 1 "$TMP/sample-then-error.out" "$TMP/padded-then-x.gz"
    # The last byte of the trailer is the length's: a wrong one fails the check
    # after every byte was decoded.
    gzip -n -c <"$TMP/big.log" >"$TMP/bad-length.gz"
    size=$(stat -c %s "$TMP/bad-length.gz")
    printf '\377' | dd of="$TMP/bad-length.gz" bs=1 seek=$((size - 1)) conv=notrunc 2>/dev/null
    want_err="vestrel: $TMP/bad-length.gz: gzip member at byte 0 is damaged"
    check gzip-bad-length 1 "$TMP/big-then-error.out" "$TMP/bad-length.gz"
    # A plain log that only begins like gzip is still a plain log.
    printf '\037\213\010\377' >"$TMP/not-gzip.log"
    check gzip-reserved-flags-plain 0 /dev/null "$TMP/not-gzip.log"
    printf '\037\213' >"$TMP/short.log"
    check magic-cut-short-plain 0 /dev/null "$TMP/short.log"
fi

# A rotated set through one cat, oldest first, in every format and with the
# newest files plain, named as logrotate names them and ordered by ls -rv:
# the report of the log before it was rotated. Sessions span the files.
if have gzip && have zstd && have xz && have bzip2; then
    mkdir "$TMP/rotated" && split -n l/5 -d -a 1 "$TMP/big.log" "$TMP/rotated/part."
    xz -c <"$TMP/rotated/part.0" >"$TMP/rotated/maillog.4.xz"
    gzip -n -c <"$TMP/rotated/part.1" >"$TMP/rotated/maillog.3.gz"
    zstd -q -c <"$TMP/rotated/part.2" >"$TMP/rotated/maillog.2.zst"
    mv "$TMP/rotated/part.3" "$TMP/rotated/maillog.1" && mv "$TMP/rotated/part.4" "$TMP/rotated/maillog"
    rm "$TMP/rotated"/part.*
    (cd "$TMP/rotated" && cat $(ls -rv maillog*)) | "$BIN" /dev/stdin >"$TMP/out" 2>"$TMP/err"
    compare rotated-set-through-cat "$?" 0 "$TMP/big.out"
    bzip2 -c <"$TMP/rotated/maillog.1" >"$TMP/rotated/maillog.1.bz2"
    cat "$TMP/rotated/maillog.4.xz" "$TMP/rotated/maillog.3.gz" "$TMP/rotated/maillog.2.zst" \
        "$TMP/rotated/maillog.1.bz2" "$TMP/rotated/maillog" >"$TMP/mixed"
    check rotated-set-as-one-file 0 "$TMP/big.out" "$TMP/mixed"
    # A damaged header in the middle: the report of what came before, then
    # the read error.
    { cat "$TMP/rotated/maillog.4.xz"; printf '\037\213\011'; tail -c +4 "$TMP/rotated/maillog.3.gz"
      cat "$TMP/rotated/maillog"; } | "$BIN" /dev/stdin >"$TMP/out" 2>"$TMP/err"
    status=$?
    xz -dc "$TMP/rotated/maillog.4.xz" | "$BIN" /dev/stdin >"$TMP/first"
    if [ "$status" = 1 ] && [ "$(tail -c 26 "$TMP/out")" = "$(printf 'Error reading input file\r\n')" ] &&
        [ "$(head -c -26 "$TMP/out" | cmp - "$TMP/first" && echo same)" = same ]; then
        pass damaged-header-in-a-set
    else
        fail damaged-header-in-a-set "status $status"
    fi
else
    echo "skip rotated sets: gzip, zstd, xz and bzip2 are not all installed"
fi

# Out of memory on a compressed log: the same message and status as plain.
if [ -z "${VESTREL_SANITIZED:-}${VESTREL_EMULATED:-}" ] && have gzip; then
    { line S1 'New client: x'; line S1 'MAIL FROM:<a@x>'; line S1 DATA; line S1 '250 first'
      awk 'BEGIN { for (i = 0; i < 400000; i++)
          printf "2026-12-21 09:30:00 S1       RCPT TO:<recipient%d@example.net>\n", i }'; } |
        gzip -n -c >"$TMP/fanout.gz"
    (ulimit -v 24000 && exec "$BIN" "$TMP/fanout.gz") >"$TMP/out" 2>"$TMP/err"
    compare compressed-out-of-memory "$?" 1 \
        "$(expect '2026-12-21 09:30:00\n  Result 250 first\n  From <a@x>\nunable to allocate memory\n')"
fi

finish
