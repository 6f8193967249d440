#!/bin/sh
# Converts each image file (*.im) under FOLDER that has no
# converted copy yet into the same tree beside FOLDER, named SUN_
# and FOLDER's name, whichever way FOLDER is written (data,
# ./data, data/, ../x/data, /abs/data): the folders first, then
# the files. Goes on past a failure; names the failed files at the
# end, from FOLDER's name on, and exits 1 if any failed. Run it
# again to retry them.
top=${1:?usage: convert-tree.sh FOLDER}
# mmconv names its file SUN_ + its argument: it runs from FOLDER's
# parent, on names that begin with FOLDER's own.
dir=$(cd "$top" && pwd) && top=${dir##*/} && [ -n "$top" ] &&
    cd "${dir%/*}/" ||
    { echo "convert-tree.sh: cannot convert $1" >&2; exit 2; }
find "$top" -name 'SUN_*' -prune -o -type d \
    -exec sh -c 'for d; do mkdir -p "SUN_$d"; done' sh {} + ||
    exit 2
failed=$(find "$top" -name 'SUN_*' -prune -o \
    -type f -name '*.im' -exec sh -c 'for f; do
        [ -e "SUN_$f" ] && continue
        mmconv "$f" >/dev/null
        [ $? -eq 1 ] || printf "  %s\n" "$f"
    done' sh {} +)
if [ -n "$failed" ]; then
    printf 'failed:\n%s\n' "$failed" >&2
    exit 1
fi
