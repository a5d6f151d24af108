# Shared by the end-to-end scripts: run the built program and compare its
# standard output byte for byte, its exit status, and its error stream:
# empty, or the one line that says why the run failed.
# Sourced with the program's path as $1; each script ends with `finish`.
BIN=${1:?usage: $0 path/to/vestrel}
BIN=$(cd "$(dirname "$BIN")" && pwd)/$(basename "$BIN")
LOGS=$PWD/logs
EXPECTED=$PWD/expected
SAMPLE=$PWD/../../examples/sample.log
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
passes=0
failures=0

pass() { passes=$((passes + 1)); echo "ok   $1"; }

fail() {
    failures=$((failures + 1))
    echo "FAIL $1: $2"
}

# check NAME STATUS EXPECTED-FILE [ARG...]: runs the program with ARG...
check() {
    local name=$1 want_status=$2 want=$3
    shift 3
    "$BIN" "$@" >"$TMP/out" 2>"$TMP/err"
    compare "$name" "$?" "$want_status" "$want"
}

# compare NAME STATUS WANT-STATUS EXPECTED-FILE: judges $TMP/out and $TMP/err.
compare() {
    local name=$1 status=$2 want_status=$3 want=$4
    if [ "$status" != "$want_status" ]; then
        fail "$name" "status $status, expected $want_status"
    elif ! cmp -s "$TMP/out" "$want"; then
        fail "$name" "output differs"
        echo "expected:"; od -c "$want" | head -n 30
        echo "actual:"; od -c "$TMP/out" | head -n 30
    elif ! err_as_wanted; then
        fail "$name" "error stream: $(cat "$TMP/err"), expected: ${want_err:-nothing}"
    else
        pass "$name"
    fi
    want_err=""
}

# The error stream a check wants: nothing, unless the script sets want_err,
# before the check, to an extended regular expression that its one line
# must match whole; the check clears it.
want_err=""
err_as_wanted() {
    if [ -z "$want_err" ]; then
        [ ! -s "$TMP/err" ]
    else
        [ "$(wc -l <"$TMP/err")" = 1 ] && grep -Eqx -- "$want_err" "$TMP/err"
    fi
}

# fixture NAME [STATUS]: logs/NAME.log against expected/NAME.out.
fixture() { check "$1" "${2:-0}" "$EXPECTED/$1.out" "$LOGS/$1.log"; }

# line THREAD MESSAGE: one log line with its columns in place, stamped with
# $STAMP (a script may set its own).
STAMP='2026-12-21 08:00:01'
line() { printf '%s %-9s%s\n' "$STAMP" "$1" "$2"; }

# expect TEXT: writes TEXT (printf format, no arguments) as an expected file.
expect() { printf "$1" >"$TMP/want"; echo "$TMP/want"; }

finish() {
    echo "$passes passed, $failures failed"
    [ "$failures" -eq 0 ]
}
