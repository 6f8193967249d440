#!/bin/sh
# As convert-parallel.sh, on several machines: HOSTS is a list for
# parallel --sshlogin (host1,host2), where each host takes 8 jobs
# at a time unless the list says otherwise (16/host1,4/host2);
# more than the host's sshd allows at once (MaxStartups, 10 by
# default) makes parallel warn and use fewer. Each host needs
# mmconv, ssh without a password, and FOLDER at the same path on a
# shared file system.
hosts=${1:?usage: convert-hosts.sh HOSTS FOLDER}
top=${2:?usage: convert-hosts.sh HOSTS FOLDER}
here=$(pwd)
dir=$(cd "$top" && pwd) && top=${dir##*/} && [ -n "$top" ] &&
    cd "${dir%/*}/" ||
    { echo "convert-hosts.sh: cannot convert $2" >&2; exit 2; }
find "$top" -name 'SUN_*' -prune -o -type d \
    -exec sh -c 'for d; do mkdir -p "SUN_$d"; done' sh {} + ||
    exit 2
# Each job on one line, as the job log keeps it.
job='test -e SUN_{} || { mmconv {} >/dev/null; test $? -eq 1; }'
find "$top" -name 'SUN_*' -prune -o -type f -name '*.im' -print0 |
    parallel -0 -j 8 --sshlogin "$hosts" --workdir "$PWD" \
        --joblog "$here/mmconv.joblog" \
        "$job || { echo {}; exit 1; }" >"$here/mmconv-failed.txt"
cd "$here" || exit 2
if [ -s mmconv-failed.txt ]; then
    echo 'failed (listed in mmconv-failed.txt):' >&2
    sed 's/^/  /' mmconv-failed.txt >&2
    exit 1
fi
rm -f mmconv-failed.txt
