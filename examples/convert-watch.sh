#!/bin/sh
# Converts each image file (*.im) under FOLDER as an instrument
# writes it, into the same tree beside FOLDER (SUN_ and FOLDER's
# name, as convert-tree.sh does): those there at the start, then
# each one when its writer closes it or moves it in. A file is
# converted again when it was written after its converted copy was
# made, so a writer that sets the size first and fills it later,
# or closes it several times, ends with the copy of the finished
# file; one that changed while it was converted (mmconv refuses
# it) is converted when next closed. Skips SUN_ names. Goes on
# past a failure, naming the file; prints each file converted.
# Ctrl-C (or SIGTERM) stops it, and the conversion under way
# leaves nothing. Needs inotifywait (Debian's inotify-tools).
top=${1:?usage: convert-watch.sh FOLDER}
command -v inotifywait >/dev/null || {
    echo "convert-watch.sh: needs inotifywait (inotify-tools)" >&2
    exit 2
}
dir=$(cd "$top" && pwd) && top=${dir##*/} && [ -n "$top" ] &&
    cd "${dir%/*}/" ||
    { echo "convert-watch.sh: cannot watch $1" >&2; exit 2; }
scratch=$(mktemp -d) || exit 2
watcher=
stop() {
    [ -z "$watcher" ] || kill "$watcher" 2>/dev/null
    rm -rf "$scratch"
}
trap 'stop; exit 130' INT
trap 'stop; exit 143' TERM
trap stop EXIT

# $1, a name from FOLDER's on, unless converted and unchanged.
convert() {
    case ${1##*/} in
        SUN_* | .*) return ;;
        *.im) ;;
        *) return ;;
    esac
    [ -f "$1" ] || return
    [ "SUN_$1" -nt "$1" ] && return
    mkdir -p "SUN_${1%/*}" || { echo "failed: $1" >&2; return; }
    if mmconv "$1" >/dev/null 2>"$scratch/err"; [ $? -eq 1 ]; then
        printf 'converted: %s\n' "$1"
    elif grep -q 'changed while it was converted' "$scratch/err"
    then
        printf 'changed, again when closed: %s\n' "$1" >&2
    else
        cat "$scratch/err" >&2
        printf 'failed: %s\n' "$1" >&2
    fi
}

# The watch comes first, so that no file closed during the first
# pass is missed; a folder made later is watched too, and what it
# held before its watch began is converted when it appears.
mkfifo "$scratch/events" || exit 2
exec 3<>"$scratch/events"
inotifywait -m -r -e close_write,moved_to,create \
    --format '%e %w%f' --exclude '/SUN_[^/]*$' "$top" \
    >"$scratch/events" 2>"$scratch/watch" &
watcher=$!
until grep -q 'Watches established' "$scratch/watch"; do
    kill -0 "$watcher" 2>/dev/null ||
        { cat "$scratch/watch" >&2; watcher=; exit 2; }
    sleep 0.1
done
sweep() {
    find "$1" -name 'SUN_*' -prune -o -type f -name '*.im' \
        -print |
        while IFS= read -r f; do convert "$f"; done
}
sweep "$top"
while IFS=" " read -r event path <&3; do
    case $event in
        CREATE,ISDIR | MOVED_TO,ISDIR) sweep "$path" ;;
        CREATE) ;;
        *) convert "$path" ;;
    esac
done
