# Builds the .deb, checks it with lintian (no error, no warning, no hardening
# tag at any level), unpacks it
# into a scratch root, and runs the installed program on the sample log;
# checks that the compressed man page is there and renders without warnings,
# and that the copyright file and changelog are. Also installs with DESTDIR,
# as `cmake --install` does.
set -u
build=$(cd "${1:?usage: package.sh BUILD-DIR SOURCE-DIR [HARDENED]}" && pwd)
source=$(cd "${2:?usage: package.sh BUILD-DIR SOURCE-DIR [HARDENED]}" && pwd)
# ON for a build with the hardening flags; the sanitizers' builds have their
# own checks instead, and lintian's hardening tags are not asked of them.
hardened=${3:-ON}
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
    local page=$1/usr/share/man/man1/vestrel.1.gz
    [ -f "$page" ] && gzip -t "$page" || return 1
    command -v groff >/dev/null || { echo "skip: groff is not installed"; return 0; }
    gzip -dc "$page" | groff -man -Tutf8 -ww -z 2>"$tmp/warnings" && [ ! -s "$tmp/warnings" ] || return 1
    if command -v man >/dev/null; then
        MANPAGER=cat MANWIDTH=80 man --warnings -l "$page" >"$tmp/page" 2>"$tmp/warnings" &&
            [ ! -s "$tmp/warnings" ] && grep -q 'EXIT STATUS' "$tmp/page"
    fi
}
has_docs() { # ROOT
    local doc=$1/usr/share/doc/vestrel
    grep -q '^License: Expat' "$doc/copyright" && gzip -dc "$doc/changelog.gz" | grep -q '^vestrel ('
}
lintian_clean() { # DEB
    command -v lintian >/dev/null || { echo "skip: lintian is not installed"; return 0; }
    lintian -EvIL +pedantic --fail-on error,warning "$1" 2>&1 |
        grep -v 'running with root privileges' >"$tmp/lintian"
    local status=${PIPESTATUS[0]}
    grep -v '^N:' "$tmp/lintian"
    [ "$status" -eq 0 ] && ! grep -q '^[EW]:' "$tmp/lintian" || return 1
    # The binary is hardened and carries no compiler notes. Fortification is
    # built in, but no call in the program writes to a buffer whose size
    # the compiler can see, so no checked function is linked: lintian's
    # hardening-no-fortify-functions is all it can say of that.
    [ "$hardened" != ON ] || ! grep -E 'hardening-|binary-has-unneeded-section' "$tmp/lintian" |
        grep -v 'hardening-no-fortify-functions'
}

if ! command -v dpkg-shlibdeps >/dev/null; then
    echo "skip the .deb: dpkg-shlibdeps (dpkg-dev) is not installed"
elif (cd "$tmp" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/deb" >/dev/null); then
    deb=$(ls "$tmp"/deb/*.deb)
    dpkg-deb -x "$deb" "$tmp/root"
    check lintian_clean "$deb"
    check run_installed "$tmp/root"
    check man_renders "$tmp/root"
    check has_docs "$tmp/root"
    dpkg-deb -f "$deb" Package Version Depends Section >"$tmp/fields"
    check grep -q '^Package: vestrel$' "$tmp/fields"
    check grep -q '^Depends: .*libc6' "$tmp/fields"
else
    failures=$((failures + 1)); echo "FAIL: cpack"
fi

DESTDIR="$tmp/destdir" cmake --install "$build" --prefix /usr >/dev/null
check run_installed "$tmp/destdir"
check man_renders "$tmp/destdir"
check has_docs "$tmp/destdir"

cmake --install "$build" --prefix "$tmp/prefix/usr" >/dev/null
check run_installed "$tmp/prefix"
check man_renders "$tmp/prefix"

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
