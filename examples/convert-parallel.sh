#!/bin/sh
# As convert-tree.sh, one job per processor with GNU parallel. The
# failed files are listed in mmconv-failed.txt, in the current
# folder, and named at the end; the exit status is 1 if any
# failed. The job log mmconv.joblog there has every file's
# outcome. Run this again to retry the failed ones.
top=${1:?usage: convert-parallel.sh FOLDER}
here=$(pwd)
dir=$(cd "$top" && pwd) && top=${dir##*/} && [ -n "$top" ] &&
    cd "${dir%/*}/" ||
    { echo "convert-parallel.sh: cannot convert $1" >&2; exit 2; }
find "$top" -name 'SUN_*' -prune -o -type d \
    -exec sh -c 'for d; do mkdir -p "SUN_$d"; done' sh {} + ||
    exit 2
# Each job on one line, as the job log keeps it.
job='test -e SUN_{} || { mmconv {} >/dev/null; test $? -eq 1; }'
find "$top" -name 'SUN_*' -prune -o -type f -name '*.im' -print0 |
    parallel -0 --joblog "$here/mmconv.joblog" \
        "$job || { echo {}; exit 1; }" >"$here/mmconv-failed.txt"
cd "$here" || exit 2
if [ -s mmconv-failed.txt ]; then
    echo 'failed (listed in mmconv-failed.txt):' >&2
    sed 's/^/  /' mmconv-failed.txt >&2
    exit 1
fi
rm -f mmconv-failed.txt
