#!/bin/sh
# As convert-tree.sh, one job per processor with GNU parallel. The
# failed files are listed in mmconv-failed.txt and named at the
# end; the exit status is 1 if any failed. The job log
# mmconv.joblog has every file's outcome; run this again, or
#   parallel --retry-failed --joblog mmconv.joblog
# to retry the failed ones.
top=${1:?usage: convert-parallel.sh FOLDER}
find "$top" -name 'SUN_*' -prune -o -type d \
    -exec sh -c 'for d; do mkdir -p "SUN_$d"; done' sh {} + ||
    exit 2
find "$top" -name 'SUN_*' -prune -o -type f -name '*.im' -print0 |
    parallel -0 --joblog mmconv.joblog 'test -e SUN_{} || {
        mmconv {} >/dev/null
        test $? -eq 1 || { echo {}; exit 1; }
    }' >mmconv-failed.txt
if [ -s mmconv-failed.txt ]; then
    echo 'failed (listed in mmconv-failed.txt):' >&2
    sed 's/^/  /' mmconv-failed.txt >&2
    exit 1
fi
rm -f mmconv-failed.txt
