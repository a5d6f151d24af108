# The layers of src/, lowest first: a file includes only from its own layer
# and those below it. Prints each include that points up, and fails on any.
cd "$(dirname "$0")/../src" || exit 1
layers=(base input rules tracking report scan entry)
rank() {
    local i
    for i in "${!layers[@]}"; do
        [ "${layers[$i]}" = "$1" ] && { echo "$i"; return; }
    done
    echo 99
}
status=0
for dir in */; do
    layer=${dir%/}
    own=$(rank "$layer")
    if [ "$own" = 99 ]; then
        echo "src/$layer is no layer: name it in tests/layers.sh"
        status=1
    fi
    for file in "$layer"/*; do
        while read -r included; do
            if [ "$(rank "${included%%/*}")" -gt "$own" ]; then
                echo "src/$file includes $included, from a layer above its own"
                status=1
            fi
        done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
    done
done
[ "$status" = 0 ] && echo "ok   every include points down: ${layers[*]}"
exit "$status"
