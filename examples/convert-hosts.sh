#!/bin/sh
# As convert-parallel.sh, on several machines: HOSTS is a list for
# parallel --sshlogin (host1,host2 or 8/host1,4/host2). Each host
# needs mmconv, ssh without a password, and the current folder at
# the same path on a shared file system.
hosts=${1:?usage: convert-hosts.sh HOSTS FOLDER}
top=${2:?usage: convert-hosts.sh HOSTS FOLDER}
find "$top" -name 'SUN_*' -prune -o -type d \
    -exec sh -c 'for d; do mkdir -p "SUN_$d"; done' sh {} + ||
    exit 2
find "$top" -name 'SUN_*' -prune -o -type f -name '*.im' -print0 |
    parallel -0 --sshlogin "$hosts" --workdir "$PWD" \
        --joblog mmconv.joblog 'test -e SUN_{} || {
        mmconv {} >/dev/null
        test $? -eq 1 || { echo {}; exit 1; }
    }' >mmconv-failed.txt
if [ -s mmconv-failed.txt ]; then
    echo 'failed (listed in mmconv-failed.txt):' >&2
    sed 's/^/  /' mmconv-failed.txt >&2
    exit 1
fi
rm -f mmconv-failed.txt
