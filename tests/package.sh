# Builds the .deb, unpacks it into a scratch root, and runs the installed
# program on the sample log; checks that the man page is there and renders
# without warnings. Also installs with DESTDIR, as `cmake --install` does.
set -u
build=$(cd "${1:?usage: package.sh BUILD-DIR SOURCE-DIR}" && pwd)
source=$(cd "${2:?usage: package.sh BUILD-DIR SOURCE-DIR}" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
passes=0
check() {
    if "$@"; then passes=$((passes + 1)); else failures=$((failures + 1)); echo "FAIL: $*"; fi
}

run_installed() { # ROOT: the installed program on the sample log
    "$1/usr/bin/vestrel" "$source/examples/sample.log" >"$tmp/out" &&
        cmp -s "$tmp/out" "$source/tests/e2e/expected/sample.out"
}
man_renders() { # ROOT
    local page=$1/usr/share/man/man1/vestrel.1
    [ -f "$page" ] || return 1
    command -v groff >/dev/null || { echo "skip: groff is not installed"; return 0; }
    groff -man -Tutf8 -ww -z "$page" 2>"$tmp/warnings" && [ ! -s "$tmp/warnings" ] || return 1
    if command -v man >/dev/null; then
        MANPAGER=cat MANWIDTH=80 man --warnings -l "$page" >"$tmp/page" 2>"$tmp/warnings" &&
            [ ! -s "$tmp/warnings" ] && grep -q 'EXIT STATUS' "$tmp/page"
    fi
}

if ! command -v dpkg-shlibdeps >/dev/null; then
    echo "skip the .deb: dpkg-shlibdeps (dpkg-dev) is not installed"
elif (cd "$tmp" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/deb" >/dev/null); then
    deb=$(ls "$tmp"/deb/*.deb)
    dpkg-deb -x "$deb" "$tmp/root"
    check run_installed "$tmp/root"
    check man_renders "$tmp/root"
    dpkg-deb -f "$deb" Package Version Depends Section >"$tmp/fields"
    check grep -q '^Package: vestrel$' "$tmp/fields"
    check grep -q '^Depends: .*libc6' "$tmp/fields"
else
    failures=$((failures + 1)); echo "FAIL: cpack"
fi

DESTDIR="$tmp/destdir" cmake --install "$build" --prefix /usr >/dev/null
check run_installed "$tmp/destdir"
check man_renders "$tmp/destdir"

cmake --install "$build" --prefix "$tmp/prefix/usr" >/dev/null
check run_installed "$tmp/prefix"
check man_renders "$tmp/prefix"

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
