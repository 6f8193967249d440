#!/bin/sh
# Converts the trees of image files DIR... on several machines at
# once, each a part of them (mmconv-tree --part). HOSTS is a list
# of ssh hosts, host1,host2; each needs mmconv-tree, ssh without a
# password, a POSIX shell, and the trees at the same path on a
# shared file system. Each host's failures and summary come back
# on standard error; the exit status is the worst of the hosts'.
# Stopped (Ctrl-C, SIGTERM, SIGHUP), it stops each host's run by
# SIGTERM, which leaves nothing partial; the exit status is then
# the signal's (130 for Ctrl-C). A host whose connection is lost
# has its run stopped the same way; the others go on.
usage="usage: convert-hosts.sh HOST1,HOST2,... DIR..."
[ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }
hosts=$1
shift
# Every word quoted for the remote shell as it is.
quote() {
    printf " '%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"
}
# What a host runs, in the folder $1, part $2 of the trees $3...,
# on one line, as every login shell takes it (csh too). Its input
# comes from a pipe of this script's: the input's end means that
# this script or the connection is gone, and stops the run. (A job
# started with & reads /dev/null unless told not to.)
# shellcheck disable=SC2016 # expanded by the remote shell
remote_command() {
    printf '%s' 'cd "$1" || exit 2; part=$2; shift 2;' \
        ' exec 3<&0; mmconv-tree --part "$part" -- "$@"' \
        ' </dev/null 3<&- & tree=$!;' \
        ' { while read -r _; do :; done; kill -TERM "$tree"; }' \
        ' <&3 >/dev/null 2>&1 & end=$!;' \
        ' wait "$tree" 2>/dev/null; status=$?;' \
        ' kill "$end" 2>/dev/null; exit "$status"'
}
remote=$(remote_command)
here=$(quote "$(pwd)")
dirs=
for dir; do dirs="$dirs$(quote "$dir")"; done
n=$(printf '%s\n' "$hosts" | tr ',' '\n' | grep -c .)
# The pipe: open for reading as 3, for writing as 4, which only
# this script holds. Nothing is written; it ends with the script.
fifo=$(mktemp -u) && mkfifo -m 600 "$fifo" || exit 2
# shellcheck disable=SC2094 # read and written on purpose
exec 5<>"$fifo" 3<"$fifo" 4>"$fifo" 5>&-
rm -f "$fifo"
stopped=
# shellcheck disable=SC2317 # called by the traps
stop() { stopped=$1; exec 4>&-; }
trap 'stop 129' HUP
trap 'stop 130' INT
trap 'stop 143' TERM
i=0 pids=
for host in $(printf '%s\n' "$hosts" | tr ',' ' '); do
    i=$((i + 1))
    # Expanded here: each word is quoted for the remote shell.
    # shellcheck disable=SC2029
    ssh "$host" "sh -c$(quote "$remote") sh$here $i/$n$dirs" \
        <&3 4>&- &
    pids="$pids $!"
done
exec 3<&-
status=0
for pid in $pids; do
    # A signal taken ends the wait early: it is waited for again.
    while wait "$pid"; s=$?; kill -0 "$pid" 2>/dev/null; do
        :
    done
    [ "$s" -le "$status" ] || status=$s
done
exit "${stopped:-$status}"
