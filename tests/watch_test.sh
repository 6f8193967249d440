#!/usr/bin/env bash
# Runs examples/convert-watch.sh on a folder while writers fill it as an
# instrument would, then stops it with the signal of a Ctrl-C.
#   watch_test.sh BUILD_DIR EXAMPLES_DIR [EMULATOR...]
# A file there at the start, one written piece by piece (each piece a
# close), one whose size is set first and whose pixels come later, one
# moved into a new folder, and one that stays broken: each converted file
# must equal the reference model's of the finished image, the broken one
# named, SUN_ names and up-to-date copies left alone; the interrupt must end
# the watch and leave nothing behind. Exits 77 (skipped) without inotifywait.
set -eu
build=$1 examples=$2
shift 2
emulator="$*"
fail() { echo "watch: $*" >&2; exit 1; }
command -v inotifywait >/dev/null || { echo "watch skipped: no inotifywait (apt-get install inotify-tools)"; exit 77; }
work=$(mktemp -d)
watch_pid=
cleanup() {
  [ -z "$watch_pid" ] || kill -KILL "-$watch_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

. "$(dirname "$0")/on_path.sh"
cd "$work"

# 4 MiB of pixels, 4196352 bytes: 17 pieces of 256 KiB, the last short.
$emulator "$build/tests/make_fixture" pixels 4 image.im
$emulator "$build/tests/model_convert" image.im expected.im
$emulator "$build/tests/make_fixture" sample sample.im
$emulator "$build/tests/model_convert" sample.im sample.expected
mkdir -p "data/a b" SUN_data
cp sample.im data/there.im
cp sample.im data/SUN_copy.im
cp sample.im data/done.im
cp sample.expected SUN_data/done.im
touch -d '1 minute ago' data/done.im
done_inode=$(stat -c %i SUN_data/done.im)

# Job control: the watch gets a process group of its own, which the
# interrupt goes to, as a terminal's Ctrl-C does.
set -m
sh "$examples/convert-watch.sh" data >watch.out 2>watch.err &
watch_pid=$!
set +m
await() {
  tries=0
  until eval "$1"; do
    tries=$((tries + 1))
    [ "$tries" -lt 600 ] || fail "after 60 s, not $1: $(cat watch.out watch.err)"
    sleep 0.1
  done
}
await 'grep -q "^converted: data/there.im$" watch.out'

# Piece by piece, each piece appended and the file closed.
(
  for i in $(seq 0 16); do
    dd if=image.im of="data/a b/pieces.im" bs=262144 skip="$i" count=1 oflag=append conv=notrunc status=none
    sleep 0.05
  done
) &
pieces=$!
# The final size first, the pixels later, in the same pieces.
truncate -s "$(stat -c %s image.im)" data/sized.im
for i in $(seq 0 16); do
  dd if=image.im of=data/sized.im bs=262144 skip="$i" seek="$i" count=1 conv=notrunc status=none
  sleep 0.03
done
wait "$pieces"
# Written under another name, then moved into a folder made meanwhile.
mkdir data/new
cp image.im data/new/.moved.part
mv data/new/.moved.part data/new/moved.im
head -c 2000 sample.im >data/broken.im

for f in "a b/pieces.im" sized.im new/moved.im; do
  await "cmp -s expected.im 'SUN_data/$f'"
done
await 'grep -q "^failed: data/broken.im$" watch.err'
[ "$(stat -c %i SUN_data/done.im)" = "$done_inode" ] || fail "an up-to-date copy was converted again"
[ ! -e SUN_data/SUN_copy.im ] || fail "a SUN_ name was converted"
cmp -s sample.expected SUN_data/there.im || fail "SUN_data/there.im is not data/there.im converted"
[ ! -e SUN_data/broken.im ] || fail "broken.im has a converted copy"
unexpected=$(grep -v -e '^mmconv: ' -e '^failed: ' -e "^changed, again when closed: " watch.err || true)
[ -z "$unexpected" ] || fail "on standard error: $unexpected"

kill -INT "-$watch_pid"
status=0
wait "$watch_pid" || status=$?
[ "$status" -eq 130 ] || fail "exit status $status after the interrupt, not 130"
tries=0
while kill -0 "-$watch_pid" 2>/dev/null; do
  tries=$((tries + 1))
  [ "$tries" -lt 50 ] || fail "a process of the watch outlived it: $(ps -o pid,stat,cmd -g "$watch_pid")"
  sleep 0.1
done
watch_pid=
leftovers=$(find . -name '.mmconv-*')
[ -z "$leftovers" ] || fail "left $leftovers"
echo "watch: files converted as written, the broken one named, stopped by the interrupt"
