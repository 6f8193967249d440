#!/bin/sh
# As convert-tree.sh, JOBS files at a time (default: one per
# processor) with xargs. The failed files are listed in
# mmconv-failed.txt, in the current folder, and named at the end;
# the exit status is 1 if any failed. Run it again to retry them.
top=${1:?usage: convert-xargs.sh FOLDER [JOBS]}
jobs=${2:-$(nproc)}
list=$(pwd)/mmconv-failed.txt
dir=$(cd "$top" && pwd) && top=${dir##*/} && [ -n "$top" ] &&
    cd "${dir%/*}/" ||
    { echo "convert-xargs.sh: cannot convert $1" >&2; exit 2; }
find "$top" -name 'SUN_*' -prune -o -type d \
    -exec sh -c 'for d; do mkdir -p "SUN_$d"; done' sh {} + ||
    exit 2
find "$top" -name 'SUN_*' -prune -o -type f -name '*.im' -print0 |
    xargs -0 -n 1 -P "$jobs" sh -c '
        [ -e "SUN_$1" ] && exit 0
        mmconv "$1" >/dev/null
        [ $? -eq 1 ] || printf "%s\n" "$1"' sh >"$list"
if [ -s "$list" ]; then
    echo 'failed (listed in mmconv-failed.txt):' >&2
    sed 's/^/  /' "$list" >&2
    exit 1
fi
rm -f "$list"
