#!/usr/bin/env bash
# Converts a tree on a FUSE file system: bindfs, which mirrors a folder of
# this machine. A syncfs there reaches no server and succeeds, so every
# copy must be synced on its own, as mmconv syncs its one file: the
# server's calls are counted by strace, at least one fsync or fdatasync
# for each copy converted. A second run must find every copy up to date.
# Each copy, read in the folder behind the mirror once it is unmounted,
# must be the reference model's.
#
#   fuse_test.sh BUILD_DIR
#
# Needs root (to mount), /dev/fuse, bindfs and strace; exits 77 (skipped),
# saying why, where one is missing.
set -euo pipefail
build=$(cd "$1" && pwd)
skip() { echo "fuse test skipped: $*"; exit 77; }
fail() { echo "fuse test: $*" >&2; exit 1; }
harness() { echo "fuse test: the harness failed, not mmconv: $*" >&2; exit 1; }

[ "$(id -u)" = 0 ] || skip "it needs root, to mount a FUSE file system"
command -v bindfs >/dev/null || skip "no bindfs (apt-get install bindfs)"
command -v strace >/dev/null || skip "no strace (apt-get install strace)"
[ -c /dev/fuse ] || skip "no /dev/fuse"

work=$(mktemp -d)
server=''
# The mirror is unmounted and its server waited for on any exit.
cleanup() {
  if mountpoint -q "$work/mirror"; then umount "$work/mirror" || umount -l "$work/mirror" || true; fi
  [ -z "$server" ] || { kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

files=30
mkdir "$work/behind" "$work/mirror"
"$build/tests/make_fixture" tree "$files" "$work/behind/data" >/dev/null
strace -f -qq -o "$work/server.trace" -e trace=fsync,fdatasync \
  bindfs -f "$work/behind" "$work/mirror" 2>"$work/server.err" &
server=$!
tries=0
until mountpoint -q "$work/mirror"; do
  tries=$((tries + 1))
  kill -0 "$server" 2>/dev/null || skip "bindfs does not mount here: $(tail -n 1 "$work/server.err")"
  [ "$tries" -lt 100 ] || harness "bindfs did not mount in 10 s: $(cat "$work/server.err")"
  sleep 0.1
done

status=0
(cd "$work/mirror" && "$build/mmconv-tree" data) >"$work/out.txt" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "mmconv-tree exited $status: $(cat "$work/out.txt")"
grep -q "^mmconv-tree: $files converted, 0 up to date, 0 failed" "$work/out.txt" ||
  fail "not every file converted: $(cat "$work/out.txt")"

# The copies keep their images' times there too: the next run finds each
# up to date.
(cd "$work/mirror" && "$build/mmconv-tree" data) >"$work/out.txt" 2>&1 ||
  fail "the second run failed: $(cat "$work/out.txt")"
grep -q "^mmconv-tree: 0 converted, $files up to date, 0 failed" "$work/out.txt" ||
  fail "the second run did not find every copy up to date: $(cat "$work/out.txt")"

umount "$work/mirror" || harness "cannot unmount the mirror"
wait "$server" || harness "bindfs exited $?: $(cat "$work/server.err")"
server=''
synced=$(grep -cE '^[0-9]+ +(fsync|fdatasync)\(' "$work/server.trace" || true)
[ "$synced" -ge "$files" ] ||
  fail "the server was asked to sync $synced times for $files copies: a copy counted converted was not durable"

images=$(cd "$work/behind/data" && find . -name '*.im' | wc -l)
[ "$images" -eq "$files" ] || harness "the fixture made $images images, not $files"
while IFS= read -r -d '' image; do
  copy=$work/behind/SUN_data/${image#"$work/behind/data/"}
  "$build/tests/model_convert" "$image" "$work/expected.im"
  cmp -s "$work/expected.im" "$copy" || fail "$copy is not $image converted"
done < <(find "$work/behind/data" -name '*.im' -print0)
echo "fuse test: $files copies converted through FUSE, each synced by the server and the model's"
