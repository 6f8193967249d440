#!/bin/sh
# Converts the trees of image files DIR... on several machines at
# once, each a part of them (mmconv-tree --part). HOSTS is a list
# of ssh hosts, host1,host2; each needs mmconv-tree, ssh without a
# password, and the trees at the same path on a shared file
# system. Each host's failures and summary come back on standard
# error; the exit status is the worst of the hosts'.
usage="usage: convert-hosts.sh HOST1,HOST2,... DIR..."
hosts=${1:?$usage}
shift
[ $# -gt 0 ] || { echo "$usage" >&2; exit 2; }
# Every word quoted for the remote shell as it is.
quote() {
    printf " '%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"
}
here=$(quote "$(pwd)")
dirs=
for dir; do dirs="$dirs$(quote "$dir")"; done
n=$(printf '%s\n' "$hosts" | tr ',' '\n' | grep -c .)
i=0 pids=
for host in $(printf '%s\n' "$hosts" | tr ',' ' '); do
    i=$((i + 1))
    # Expanded here: each word is quoted for the remote shell.
    # shellcheck disable=SC2029
    ssh "$host" "cd$here && mmconv-tree --part $i/$n --$dirs" &
    pids="$pids $!"
done
status=0
for pid in $pids; do
    wait "$pid" || { s=$?; [ "$s" -le "$status" ] || status=$s; }
done
exit "$status"
