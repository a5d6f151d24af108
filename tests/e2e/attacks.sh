# What a remote client writes into the log is its own: a 0x1A in its
# commands, a command padded so that its tail looks like a log line, and
# "new client" sent as a command. None may end, forge or hide the report:
# each attacked log gives the report of the log without the attack, read
# from a file, gzipped, and from a FIFO whose writer stays open.
cd "$(dirname "$0")" && . ./lib.sh

# attacked NAME AFTER: the sample with the lines of attack-NAME (standard
# input) put in after its line AFTER.
attacked() {
    cat >"$TMP/attack-$1"
    { head -n "$2" "$SAMPLE"; cat "$TMP/attack-$1"; tail -n +"$(($2 + 1))" "$SAMPLE"; } >"$TMP/$1.log"
}

# A 0x1A in the greeting and in the sender, while S1 and S2 are under way.
{ line S90 'New client: 192.0.2.66'
  line S90 "$(printf 'HELO x\032')"
  line S90 "$(printf 'MAIL FROM:<a\032@x>')"
  line S90 QUIT; } | attacked ctrl-z 21

# A HELO padded to 1023 characters, whose tail would refuse S1's mail.
{ line S91 'New client: 192.0.2.67'
  printf '%s S91      HELO %s' "$STAMP" "$(printf 'x%.0s' $(seq 1 989))"
  line S1 '550 forged'
  line S91 QUIT; } | attacked forged-tail 21

# Ten clients that each send "new client" as a command, and quit.
for n in 80 81 82 83 84 85 86 87 88 89; do
    line "S$n" "New client: 192.0.2.$n"
    line "S$n" 'new client'
    line "S$n" QUIT
done | attacked new-client 4

# from_fifo NAME LOG: LOG through a FIFO whose writer holds it open until
# the whole report has come, then closes it.
from_fifo() {
    local name=$1 log=$2 waited=0
    rm -f "$TMP/fifo" && mkfifo "$TMP/fifo"
    "$BIN" "$TMP/fifo" >"$TMP/out" 2>"$TMP/err" &
    local pid=$!
    exec 3>"$TMP/fifo"
    cat "$log" >&3
    while ! cmp -s "$TMP/out" "$EXPECTED/sample.out" && [ $waited -lt 100 ]; do
        sleep 0.05
        waited=$((waited + 1))
    done
    local early=no
    kill -0 "$pid" 2>/dev/null && early=yes
    exec 3>&-
    wait "$pid"
    local status=$?
    if [ $early = no ]; then
        fail "$name" "the run ended while the writer held the FIFO"
    else
        compare "$name" "$status" 0 "$EXPECTED/sample.out"
    fi
}

for attack in ctrl-z forged-tail new-client; do
    log=$TMP/$attack.log
    check "$attack-file" 0 "$EXPECTED/sample.out" "$log"
    if command -v gzip >/dev/null; then
        gzip -n -c "$log" >"$log.gz"
        check "$attack-gzip" 0 "$EXPECTED/sample.out" "$log.gz"
    fi
    from_fifo "$attack-fifo" "$log"
done

# A session number that fills the thread field gets its blocks.
fixture full-thread-field

finish
