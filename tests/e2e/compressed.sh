# Compressed logs: every format read by name and through a pipe gives the
# plain log's report byte for byte, members one after another read as one
# log, a rotated set of any formats and plain files reads through one cat,
# and a damaged, cut or overlong stream ends in the read error after the
# report of what came before it.
cd "$(dirname "$0")" && . ./lib.sh

# compress FORMAT: standard input compressed in FORMAT.
formats=(gzip zstd xz bzip2 lz4 lzma lzip)
compress() {
    case $1 in
    gzip) gzip -n -c ;;
    zstd) zstd -q -c ;;
    xz) xz -c ;;
    bzip2) bzip2 -1 -c ;; # blocks of 100k, so that a cut keeps whole blocks
    lz4) lz4 -q -B4 -c ;; # blocks of 64 KiB, for the same reason
    lzma) lzma -c ;;
    lzip) lzip -c ;;
    esac
}
have() { command -v "$1" >/dev/null; }
# unit FORMAT: what one member of FORMAT is called in the error stream.
unit() { case $1 in gzip | lzip) echo member ;; zstd | lz4) echo frame ;; *) echo stream ;; esac; }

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

# Formats known by their magic but not read: refused, with the reason.
refused_as() {
    want_err="vestrel: $2: $1 files cannot be read"
    check "refused-$1" 1 "$(expect 'Error reading input file\r\n')" "$2"
}
printf '\037\235\220some compressed bytes' >"$TMP/old.Z"
refused_as compress "$TMP/old.Z"
printf '7z\274\257\047\034\000\004' >"$TMP/old.7z"
refused_as 7z "$TMP/old.7z"
if have lzop; then lzop -c <"$SAMPLE" >"$TMP/old.lzo" && refused_as lzop "$TMP/old.lzo"; fi
if have zip; then (cd "$TMP" && zip -q old.zip "$SAMPLE") && refused_as zip "$TMP/old.zip"; fi

# zstd's skippable frames, before, between and after frames (pzstd writes
# one first), are passed over, in a file and through a pipe.
if have zstd; then
    skip() { printf '\120\052\115\030\004\000\000\000skip'; }
    head -n 15 "$SAMPLE" | zstd -q -c >"$TMP/first.zst"
    tail -n +16 "$SAMPLE" | zstd -q -c >"$TMP/rest.zst"
    { skip; cat "$TMP/first.zst"; skip; cat "$TMP/rest.zst"; skip; } >"$TMP/skippable.zst"
    check zstd-skippable-frames 0 "$EXPECTED/sample.out" "$TMP/skippable.zst"
    cat "$TMP/skippable.zst" | "$BIN" /dev/stdin >"$TMP/out" 2>"$TMP/err"
    compare zstd-skippable-frames-pipe "$?" 0 "$EXPECTED/sample.out"
    if have pzstd; then
        pzstd -q -c <"$TMP/big.log" >"$TMP/big.pzst"
        check pzstd-named 0 "$TMP/big.out" "$TMP/big.pzst"
    fi
    # A window over the limit (a --long file) says how to read it.
    zstd -q --long=28 -c <"$SAMPLE" >"$TMP/long.zst"
    want_err="vestrel: $TMP/long.zst: zstd frame at byte 0 needs a window over the 128 MiB limit \(written with --long: read it through zstd -dc --long=31\)"
    check zstd-long-window 1 "$(expect 'Error reading input file\r\n')" "$TMP/long.zst"
    # A damaged frame ends the log after the same bytes in a file and
    # through a pipe, on one CPU and several.
    head -c 4000 "$TMP/big.zstd" >"$TMP/damaged.zst" && head -c 3000 "$TMP/big.log" >>"$TMP/damaged.zst"
    "$BIN" "$TMP/damaged.zst" >"$TMP/damaged.out" 2>/dev/null
    same=yes
    for cpus in 0 0-1 0-3; do
        taskset -c "$cpus" "$BIN" "$TMP/damaged.zst" 2>/dev/null | cmp -s - "$TMP/damaged.out" || same=no
        cat "$TMP/damaged.zst" | taskset -c "$cpus" "$BIN" /dev/stdin 2>/dev/null |
            cmp -s - "$TMP/damaged.out" || same=no
    done 2>/dev/null
    if [ $same = yes ] && [ "$(tail -c 26 "$TMP/damaged.out")" = "$(printf 'Error reading input file\r\n')" ]; then
        pass zstd-damage-alike-on-every-path
    else
        fail zstd-damage-alike-on-every-path "reports differ"
    fi
fi

# bzip2's blocks, decoded side by side on several CPUs, read as the one
# thread of one CPU reads them: a log of many blocks whole, in several
# streams, and with a damaged middle block, cut, or with a wrong combined
# CRC, the same report, status and reason, through a file and a pipe.
if have bzip2 && command -v taskset >/dev/null; then
    for i in 1 2 3 4 5 6; do cat "$TMP/big.log"; done >"$TMP/many.log"
    "$BIN" "$TMP/many.log" >"$TMP/many.out" 2>/dev/null
    bzip2 -1 -c <"$TMP/many.log" >"$TMP/many.bz2" # about 30 blocks
    { head -n 10000 "$TMP/many.log" | bzip2 -1 -c; tail -n +10001 "$TMP/many.log" | head -n 10000 | bzip2 -1 -c
      tail -n +20001 "$TMP/many.log" | bzip2 -1 -c; } >"$TMP/streams.bz2"
    size=$(stat -c %s "$TMP/many.bz2")
    flip() { # flip FILE AT: FILE with a bit of byte AT flipped
        head -c "$2" "$1"
        printf "\\$(printf %o $(( $(od -An -tu1 -j "$2" -N1 "$1") ^ 8 )))"
        tail -c +$(($2 + 2)) "$1"
    }
    flip "$TMP/many.bz2" $((size / 2)) >"$TMP/middle.bz2"
    flip "$TMP/many.bz2" $((size - 3)) >"$TMP/crc.bz2"
    head -c $((size / 2)) "$TMP/many.bz2" >"$TMP/halved.bz2"
    cpu_sets=(0-1)
    [ "$(nproc)" -ge 4 ] && cpu_sets+=(0-3)
    for kind in many streams middle crc halved; do
        z=$TMP/$kind.bz2
        taskset -c 0 "$BIN" "$z" >"$TMP/one.out" 2>"$TMP/one.err"
        one_status=$?
        cat "$z" | taskset -c 0 "$BIN" /dev/stdin >"$TMP/one-pipe.out" 2>"$TMP/one-pipe.err"
        one_pipe_status=$?
        same=yes
        for cpus in "${cpu_sets[@]}"; do
            taskset -c "$cpus" "$BIN" "$z" >"$TMP/out" 2>"$TMP/err"
            [ $? = $one_status ] && cmp -s "$TMP/out" "$TMP/one.out" && cmp -s "$TMP/err" "$TMP/one.err" ||
                same="no: a file on CPUs $cpus"
            cat "$z" | taskset -c "$cpus" "$BIN" /dev/stdin >"$TMP/out" 2>"$TMP/err"
            [ $? = $one_pipe_status ] && cmp -s "$TMP/out" "$TMP/one-pipe.out" &&
                cmp -s "$TMP/err" "$TMP/one-pipe.err" || same="no: a pipe on CPUs $cpus"
        done
        case $kind in
        many | streams) cmp -s "$TMP/one.out" "$TMP/many.out" && [ $one_status = 0 ] || same="no: not the log's report" ;;
        *) [ $one_status = 1 ] && [ "$(tail -c 26 "$TMP/one.out")" = "$(printf 'Error reading input file\r\n')" ] ||
            same="no: no read error" ;;
        esac
        if [ "$same" = yes ]; then pass "bzip2-blocks-$kind-as-on-one-cpu"; else fail "bzip2-blocks-$kind-as-on-one-cpu" "$same"; fi
    done
    # Helper threads that cannot start, from the first on, the second or
    # the third: the same report.
    if command -v strace >/dev/null && [ -z "${VESTREL_EMULATED:-}" ] && [ "$(nproc)" -ge 4 ]; then
        for when in 1 2 3; do
            ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 taskset -c 0-3 \
                strace -f -o /dev/null -e trace=clone,clone3 -e inject=clone3:error=EAGAIN:when=$when+ \
                "$BIN" "$TMP/many.bz2" >"$TMP/out" 2>"$TMP/err"
            compare "bzip2-threads-fail-from-start-$when-on" "$?" 0 "$TMP/many.out"
        done
    fi
fi

# A rotated set of every format read, through one cat, reads as the log
# before it was rotated; so does a copytruncate's hole before the plain
# newest part, and a first line whose message holds a client's Latin-1
# byte.
if have gzip && have zstd && have xz && have bzip2 && have lz4 && have lzma && have lzip; then
    mkdir "$TMP/seven" && split -n l/8 -d -a 1 "$TMP/big.log" "$TMP/seven/part."
    i=0
    for f in xz gzip zstd bzip2 lz4 lzma lzip; do
        compress "$f" <"$TMP/seven/part.$i" >"$TMP/seven/maillog.$((7 - i))"
        i=$((i + 1))
    done
    mv "$TMP/seven/part.7" "$TMP/seven/maillog"
    (cd "$TMP/seven" && cat maillog.[1-7] maillog) | "$BIN" /dev/stdin >"$TMP/out" 2>"$TMP/err"
    compare rotated-set-of-every-format "$?" 0 "$TMP/big.out"
    { head -c -"$(stat -c %s "$TMP/seven/maillog")" "$TMP/big.log"; head -c 8192 /dev/zero
      cat "$TMP/seven/maillog"; } >"$TMP/holed.log"
    "$BIN" "$TMP/holed.log" >"$TMP/holed.out"
    (cd "$TMP/seven" && cat maillog.[1-7]; head -c 8192 /dev/zero; cat maillog) |
        "$BIN" /dev/stdin >"$TMP/out" 2>"$TMP/err"
    compare hole-before-the-plain-part "$?" 0 "$TMP/holed.out"
    { gzip -n -c <"$SAMPLE"; line S9 $'HELO caf\xe9'; line S9 QUIT; } >"$TMP/latin1.set"
    { cat "$SAMPLE"; line S9 $'HELO caf\xe9'; line S9 QUIT; } >"$TMP/latin1.log"
    "$BIN" "$TMP/latin1.log" >"$TMP/latin1.out"
    check latin1-after-a-member 0 "$TMP/latin1.out" "$TMP/latin1.set"
else
    echo "skip the rotated set of every format: not every compressor is installed"
fi

# An xz file of many blocks, whose threaded decoder cannot have its
# threads (none can start) or its memory (an address-space limit), decodes
# on one thread with the same report, on one CPU and on three.
if have xz && command -v taskset >/dev/null && [ "$(nproc)" -ge 3 ]; then
    xz -9 -T2 --block-size=65536 -c <"$TMP/big.log" >"$TMP/blocks.xz" # a dictionary of 64 MiB
    for cpus in 0 0-2; do
        if command -v strace >/dev/null && [ -z "${VESTREL_EMULATED:-}" ]; then
            ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 taskset -c "$cpus" \
                strace -f -o /dev/null -e trace=clone,clone3 -e inject=clone3:error=EAGAIN:when=1+ \
                "$BIN" "$TMP/blocks.xz" >"$TMP/out" 2>"$TMP/err"
            compare "xz-threads-cannot-start-on-cpus-$cpus" "$?" 0 "$TMP/big.out"
        fi
        if [ -z "${VESTREL_SANITIZED:-}${VESTREL_EMULATED:-}" ]; then
            (ulimit -v 131072 && exec taskset -c "$cpus" "$BIN" "$TMP/blocks.xz") >"$TMP/out" 2>"$TMP/err"
            compare "xz-under-an-address-space-limit-on-cpus-$cpus" "$?" 0 "$TMP/big.out"
        fi
    done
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
