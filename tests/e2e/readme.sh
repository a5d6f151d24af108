# The README's recipes, as written, in a directory that holds a small
# rotated set (the sample log split in two, the older part as xz, the newer
# as gzip, then today's log, the sample again), with the program on the
# PATH as `vestrel`: each line of the "Use" block runs under sh and gives
# the report it promises.
cd "$(dirname "$0")" && . ./lib.sh

README=$PWD/../../README.md
if ! command -v gzip >/dev/null; then
    echo "skip the README's recipes: gzip is not installed"
    finish
    exit
fi
mkdir "$TMP/bin" "$TMP/logs" && ln -s "$BIN" "$TMP/bin/vestrel"
head -n 15 "$SAMPLE" >"$TMP/part.2" && tail -n +16 "$SAMPLE" >"$TMP/part.1"
cp "$SAMPLE" "$TMP/logs/maillog"
"$BIN" "$TMP/part.1" >"$TMP/part.1.out"
cat "$SAMPLE" "$SAMPLE" | "$BIN" /dev/stdin >"$TMP/week.out"
gzip -n -c <"$TMP/part.1" >"$TMP/logs/maillog.1.gz"
have_xz=no
if command -v xz >/dev/null; then
    xz -c <"$TMP/part.2" >"$TMP/logs/maillog.2.xz" && have_xz=yes
fi

# The lines of the code block under "## Use".
awk '/^## Use/ { use = 1; next } use && /^```/ { if (inside) exit; inside = 1; next }
     inside' "$README" >"$TMP/recipes"
[ "$(wc -l <"$TMP/recipes")" -ge 7 ] || fail recipes "no Use block of seven lines in README.md"

while IFS= read -r recipe; do
    want=$EXPECTED/sample.out
    name=$(printf '%s' "${recipe#*# }" | tr -c 'a-z0-9\n' '-')
    printf '%s\n' "$recipe" >"$TMP/recipe.sh"
    case $recipe in
    *'cat $(ls -rv'*)
        if [ $have_xz = no ]; then echo "skip $name: xz is not installed"; continue; fi
        want=$TMP/week.out ;;
    *maillog.1.gz*) want=$TMP/part.1.out ;;
    *less*)
        command -v less >/dev/null || { echo "skip $name: less is not installed"; continue; } ;;
    esac
    case $recipe in
    *'tail '*'-F'*)
        # It never ends by itself: two seconds, then the report so far, and
        # the pipeline stopped.
        (cd "$TMP/logs" && PATH=$TMP/bin:$PATH exec setsid sh "$TMP/recipe.sh" >"$TMP/out" 2>"$TMP/err") &
        sleep 2
        kill -TERM -- -$! 2>/dev/null
        wait
        status=0 ;;
    *)
        (cd "$TMP/logs" && PATH=$TMP/bin:$PATH sh "$TMP/recipe.sh" >"$TMP/out" 2>"$TMP/err")
        status=$? ;;
    esac
    case $recipe in
    *'> report.txt'*) cp "$TMP/logs/report.txt" "$TMP/out" ;;
    esac
    compare "$name" "$status" 0 "$want"
done <"$TMP/recipes"

finish
