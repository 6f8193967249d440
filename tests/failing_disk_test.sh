#!/usr/bin/env bash
# Converts a tree onto a disk whose writes fail for moments, and checks
# what the disk holds once it is mounted again.
#
#   failing_disk_test.sh BUILD_DIR [ROUNDS]
#
# The converted tree is an ext4 file system on a loop device whose backing
# file is sparse, on a small tmpfs that a ballast file fills, and frees
# again when it is removed, over and over while mmconv-tree runs: while the
# tmpfs is full, every write of the loop device to a block of its backing
# file not written before fails, as a failing disk's would. The journal is
# on a device of its own, on a tmpfs that never fills, and the file system
# is mounted with errors=continue; every block in use before the run is
# written into the backing file, so that only blocks the run takes, its
# data, can fail, and the journal is never aborted. The loop device writes
# one block at a time: a longer write that the backing file takes only in
# part is completed as if whole, the rest lost without an error, which no
# program could see. The tree: 3,000 small images in 30 folders, a third
# of them with an older converted copy already in place, 60 images of
# 1 MiB and one of 16 MiB with an older copy. The run that meets the
# failing disk has 15 workers and at most 128 open files: few converted
# files are held at once, so that files opened after a failed write-back
# often finish before files that met it.
#
# After the run, the file system is mounted again (so nothing is read from
# the page cache), and every converted copy is checked against the
# reference model: one that the run did not name as failed must be exactly
# the image converted; one it named must be the older copy, none where
# there was none, or exactly the image converted (never a part of it), and
# nothing hidden (.mmconv-*) or else may be left. Then mmconv-tree runs
# again, on a disk that no longer fails: it must convert exactly the
# copies that were not yet right, name nothing as failed, and leave every
# copy right after the disk is mounted again.
#
# ROUNDS rounds (default 12, or MMCONV_FAILING_DISK_ROUNDS), each on a new
# file system; every round runs, and the test fails at the end if any one
# left a copy that is not as it must be. MMCONV_TREE_BINARY names another
# mmconv-tree to test. Needs root, loop devices whose writes can be limited
# to one block, mkfs.ext4 and dumpe2fs; exits 77 (skipped), saying why,
# where one is missing.
set -euo pipefail
build=$(cd "$1" && pwd)
rounds=${2:-${MMCONV_FAILING_DISK_ROUNDS:-12}}
tree=${MMCONV_TREE_BINARY:-$build/mmconv-tree}
skip() { echo "failing-disk test skipped: $*"; exit 77; }
fail() { echo "failing-disk test: $*" >&2; exit 1; }
harness() { echo "failing-disk test: the harness failed, not mmconv: $*" >&2; exit 1; }

[ "$(id -u)" = 0 ] || skip "it needs root, to mount file systems and set up loop devices"
command -v losetup >/dev/null || skip "no losetup (apt-get install mount)"
for tool in mkfs.ext4 dumpe2fs; do
  command -v $tool >/dev/null || skip "no $tool (apt-get install e2fsprogs)"
done

work=$(mktemp -d)
images=$work/images          # the image tree top, and SUN_top: the disk's mount point
store=$work/store            # the tmpfs that fills: the disk's backing file
journal=$work/journal        # the tmpfs that never fills: the journal's
disk='' journal_device='' ballast=''
# Everything mounted or attached is undone on any exit.
cleanup() {
  set +e
  if [ -n "$ballast" ]; then
    touch "$work/stop"
    wait "$ballast" 2>/dev/null
  fi
  mountpoint -q "$images/SUN_top" && umount "$images/SUN_top"
  [ -z "$disk" ] || losetup -d "$disk"
  [ -z "$journal_device" ] || losetup -d "$journal_device"
  mountpoint -q "$store" && umount "$store"
  mountpoint -q "$journal" && umount "$journal"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A loop device on FILE, into the variable named VAR; false where none can
# be had.
attach() {
  local device
  device=$(losetup -f --show "$2" 2>/dev/null) && [ -b "$device" ] || return 1
  printf -v "$1" %s "$device"
}

mkdir "$store" "$journal" "$images"
truncate -s 1M "$work/probe"
attach disk "$work/probe" || skip "no loop device here (losetup -f fails)"
echo 4 2>/dev/null >"/sys/block/${disk#/dev/}/queue/max_sectors_kb" ||
  skip "a loop device's writes cannot be limited to one block here"
losetup -d "$disk"
disk=''
rm "$work/probe"
# A round, both runs, writes less than 300 MiB into the disk's backing
# file; what it leaves free of the tmpfs, the ballast fills.
mount -t tmpfs -o size=320m tmpfs "$store" 2>/dev/null || skip "cannot mount a tmpfs here"
mount -t tmpfs -o size=32m tmpfs "$journal" || harness "cannot mount a second tmpfs"

# The images, and what each copy must be.
"$build/tests/make_fixture" tree 3000 "$images/top" || harness "make_fixture cannot write the tree"
mkdir "$images/top/big"
"$build/tests/make_fixture" pixels 16 "$images/top/big/x.im" ||
  harness "make_fixture cannot write the large image"
mkdir "$images/top/mid"
"$build/tests/make_fixture" pixels 1 "$images/top/mid/m00.im" ||
  harness "make_fixture cannot write the middle-sized image"
for ((i = 1; i < 60; i++)); do
  cp "$images/top/mid/m00.im" "$images/top/mid/m$i.im" || harness "cannot copy an image"
done
# make_fixture writes the same small image each time.
{ "$build/tests/model_convert" "$images/top/d000/f00.im" "$work/small.expected" &&
  "$build/tests/model_convert" "$images/top/mid/m00.im" "$work/mid.expected" &&
  "$build/tests/model_convert" "$images/top/big/x.im" "$work/big.expected"; } ||
  harness "the reference model refuses the images"
printf -v older '%5000s' 'an older converted copy'
printf %s "$older" >"$work/older"
(cd "$images/top" && find . -name '*.im' | sed 's|^\./||' | sort) >"$work/names"
images_count=3061
[ "$(wc -l <"$work/names")" -eq $images_count ] || harness "make_fixture did not write the images"
# Each image's converted copy: what it must be, and what is there before.
sum() { sha256sum "$1" | cut -d' ' -f1; }
small=$(sum "$work/small.expected") mid=$(sum "$work/mid.expected") big=$(sum "$work/big.expected")
old=$(sum "$work/older")
# A copy of the right length that holds only zeros: its data never reached
# the disk.
zeros() { head -c "$(stat -c %s "$1")" /dev/zero | sha256sum | cut -d' ' -f1; }
zeros_small=$(zeros "$work/small.expected") zeros_mid=$(zeros "$work/mid.expected")
zeros_big=$(zeros "$work/big.expected")
awk -v small="$small" -v mid="$mid" -v big="$big" -v old="$old" '{
  expected = $0 == "big/x.im" ? big : $0 ~ /^mid\// ? mid : small
  before = $0 == "big/x.im" || $0 ~ /^d00[0-9]\// ? old : "none"
  print $0, expected, before
}' "$work/names" >"$work/table"

# A new file system on the disk, mounted on SUN_top, with every folder and
# the older copies in place and durable. Every block in use by then is
# written into the backing file, so that only the blocks the run takes can
# fail: a metadata block whose write fails would abort the journal, and
# every file after it would fail.
new_disk() {
  rm -f "$store/disk" "$journal/journal"
  { truncate -s 512M "$store/disk" && truncate -s 16M "$journal/journal"; } ||
    harness "cannot make the backing files"
  { attach journal_device "$journal/journal" && attach disk "$store/disk"; } ||
    harness "cannot attach the backing files to loop devices"
  # A write that the backing file takes only in part is completed as if
  # whole, the rest lost unsaid, as no disk does: one block a write, which
  # it takes whole or fails.
  echo 4 >"/sys/block/${disk#/dev/}/queue/max_sectors_kb" ||
    harness "cannot limit the disk's writes to one block"
  mkfs.ext4 -q -O journal_dev -b 4096 "$journal_device" >/dev/null ||
    harness "mkfs.ext4 cannot make the journal device"
  mkfs.ext4 -q -F -b 4096 -N 8192 -J device="$journal_device" \
    -E nodiscard,lazy_itable_init=0 "$disk" >/dev/null ||
    harness "mkfs.ext4 cannot make the file system"
  mkdir -p "$images/SUN_top"
  mount_disk
  local folder i
  for folder in $(cd "$images/top" && echo *); do mkdir "$images/SUN_top/$folder"; done
  for ((i = 0; i < 1000; i++)); do
    printf %s "$older" >"$images/SUN_top/$(printf 'd%03d/f%02d.im' $((i / 100)) $((i % 100)))"
  done
  printf %s "$older" >"$images/SUN_top/big/x.im"
  umount "$images/SUN_top" || harness "cannot unmount the disk"
  local used
  { used=$(dumpe2fs "$disk" 2>/dev/null | awk -F': ' '
    BEGIN { next_used = 0 }
    /^Block count:/ { count = $2 }
    /^  Free blocks: / {
      n = split($2, ranges, ", ")
      for (i = 1; i <= n; i++) {
        split(ranges[i], ends, "-")
        if (ends[1] > next_used) print next_used, ends[1] - next_used
        next_used = (2 in ends ? ends[2] : ends[1]) + 1
      }
    }
    END { if (count > next_used) print next_used, count - next_used }') && [ -n "$used" ]; } ||
    harness "dumpe2fs cannot read the disk's free blocks"
  while read -r first blocks; do
    dd if="$store/disk" of="$store/disk" bs=4096 skip="$first" seek="$first" count="$blocks" \
      conv=notrunc status=none || harness "cannot write the disk's used blocks"
  done <<<"$used"
  mount_disk
}
mount_disk() {
  mount -t ext4 -o errors=continue,noinit_itable "$disk" "$images/SUN_top" ||
    harness "cannot mount the disk's ext4 file system (journal on $journal_device)"
}
remount_disk() {
  umount "$images/SUN_top" || harness "cannot unmount the disk"
  mount_disk
}
drop_disk() {
  umount "$images/SUN_top" || harness "cannot unmount the disk"
  { losetup -d "$disk" && losetup -d "$journal_device"; } || harness "cannot detach the loop devices"
  disk='' journal_device=''
}

# Fills the store and frees it again, until $work/stop exists: free for up
# to 0.3 s, full for up to 0.15 s.
fill_and_free() {
  while [ ! -e "$work/stop" ]; do
    sleep "$(printf '0.%03d' $((RANDOM % 300)))"
    dd if=/dev/zero of="$store/ballast" bs=1M 2>/dev/null || true
    sleep "$(printf '0.%03d' $((RANDOM % 150)))"
    rm -f "$store/ballast"
  done
}

# Runs mmconv-tree OPTIONS... on top, with at most LIMIT files open ("": as
# this shell may), its standard error into FILE, its exit status into the
# variable status.
run_tree() {
  local err=$1 limit=$2
  shift 2
  status=0
  (cd "$images" && { [ -z "$limit" ] || ulimit -n "$limit"; } &&
    "$tree" "$@" top >/dev/null 2>"$err") || status=$?
}

# The summary's counts, from standard error FILE, into converted, up_to_date
# and failed.
read_summary() {
  local line
  line=$(grep -E '^mmconv-tree: [0-9]+ converted, [0-9]+ up to date, [0-9]+ failed, ' "$1") ||
    fail "$what: no summary: $(head -20 "$1")"
  read -r converted up_to_date failed <<<"$(echo "$line" | sed -E \
    's/^mmconv-tree: ([0-9]+) converted, ([0-9]+) up to date, ([0-9]+) failed, .*/\1 \2 \3/')"
}

# Classifies every copy on the disk against the table, into $work/classes:
# "name class", class right, before (the older copy, or none where there
# was none), zeros (of the right length), wrong, or missing (the older copy
# gone); and anything else on the disk as "name extra".
classify() {
  (cd "$images/SUN_top" && find . -path ./lost+found -prune -o ! -type d -print0 |
    xargs -0r sha256sum) | sed 's|  \./| |' >"$work/sums"
  awk -v small="$small" -v mid="$mid" -v big="$big" -v zeros_small="$zeros_small" \
    -v zeros_mid="$zeros_mid" -v zeros_big="$zeros_big" '
    BEGIN { zeros[small] = zeros_small; zeros[mid] = zeros_mid; zeros[big] = zeros_big }
    FILENAME == ARGV[1] { expected[$1] = $2; before[$1] = $3; next }
    { found[$2] = $1 }
    END {
      for (name in expected) {
        if (!(name in found)) class = before[name] == "none" ? "before" : "missing"
        else if (found[name] == expected[name]) class = "right"
        else if (found[name] == before[name]) class = "before"
        else if (found[name] == zeros[expected[name]]) class = "zeros"
        else class = "wrong"
        print name, class
      }
      for (name in found) if (!(name in expected)) print name, "extra"
    }' "$work/table" "$work/sums" | sort >"$work/classes"
}

# One round: a new disk, a run while it fails, the checks after mounting it
# again, and a run on the disk as it then is. Returns 1, saying why, where
# a copy is not as it must be.
wrong() { echo "failing-disk test: $what: $*" >&2; }
one_round() {
  what="round $round"
  new_disk
  rm -f "$work/stop"
  fill_and_free &
  ballast=$!
  # Fifteen workers and a low limit on open files: the batch holds few
  # converted files, so workers wait for room while a group is put in
  # place, and files that are opened after a failed write-back finish
  # before files that met it.
  run_tree "$work/err" 128 -j 15
  touch "$work/stop"
  wait "$ballast" || true
  ballast=''
  rm -f "$store/ballast"
  read_summary "$work/err"
  # The files named as failed: each message's file, or each file below the
  # folder it names.
  grep -vE '^mmconv-tree: [0-9]+ converted, ' "$work/err" >"$work/failures" || true
  if [ "$(wc -l <"$work/failures")" -ne "$failed" ]; then
    wrong "$failed failed in the summary, but $(wc -l <"$work/failures") messages:" \
      "$(head -20 "$work/err")"
    return 1
  fi
  if [ "$status" -ne $((failed > 0 ? 1 : 0)) ]; then
    wrong "exit status $status with $failed failed: $(head -20 "$work/err")"
    return 1
  fi
  sed -E 's/^mmconv-tree: ((SUN_)?top(\/[^:]*)?): .*/\1/' "$work/failures" >"$work/named"
  if grep -vqE '^(SUN_)?top(/|$)' "$work/named"; then
    wrong "a message that names no file of the tree: $(grep -vE '^(SUN_)?top(/|$)' "$work/named" | head -5)"
    return 1
  fi
  sed -E 's/^(SUN_)?top\/?//' "$work/named" | sort -u >"$work/failed"
  remount_disk
  classify
  # Each copy, its class, and whether the run named its image (or a folder
  # above it) as failed.
  awk 'FILENAME == ARGV[1] { named[$0] = 1; next }
    {
      failed = "" in named || $1 in named
      for (folder = $1; sub(/\/[^\/]*$/, "", folder);) if (folder in named) failed = 1
      print $1, $2, failed ? "named" : "unnamed"
    }' "$work/failed" "$work/classes" >"$work/outcomes"
  local bad
  bad=$(awk '$3 == "unnamed" && $2 != "right" || $2 ~ /^(extra|wrong|zeros|missing)$/' \
    "$work/outcomes")
  if [ -n "$bad" ]; then
    wrong "after mounting the disk again, copies not as they must be (name, what it holds," \
      "whether the run named it as failed):
$(echo "$bad" | head -20)
$(echo "$bad" | wc -l) in all; the run said:
$(head -5 "$work/err")
$(tail -1 "$work/err")"
    return 1
  fi
  rest=$(awk '$2 != "right"' "$work/outcomes" | wc -l)
  causes=$(sed -E 's/^mmconv-tree: [^:]*: //' "$work/failures" | sort | uniq -c |
    awk '{ n = $1; sub(/^ *[0-9]+ /, ""); printf "%s%s: %d", (NR > 1 ? ", " : ""), $0, n }')
  named=$(awk '$3 == "named"' "$work/outcomes" | wc -l)

  what="round $round, run again"
  run_tree "$work/err" ""
  read_summary "$work/err"
  if [ "$status" -ne 0 ] || [ "$failed" -ne 0 ]; then
    wrong "exit status $status: $(head -20 "$work/err")"
    return 1
  fi
  if [ "$converted" -ne "$rest" ] || [ "$up_to_date" -ne $((images_count - rest)) ]; then
    wrong "$converted converted and $up_to_date up to date, where $rest were not right:" \
      "$(head -20 "$work/err")"
    return 1
  fi
  remount_disk
  classify
  bad=$(awk '$2 != "right"' "$work/classes")
  if [ -n "$bad" ]; then
    wrong "copies not right after mounting the disk again:
$(echo "$bad" | head -20)"
    return 1
  fi
}

started=$SECONDS
failed_rounds=0
for ((round = 1; round <= rounds; round++)); do
  round_started=$SECONDS
  if one_round; then
    echo "round $round: $named named as failed ($causes), $rest converted again," \
      "$((SECONDS - round_started)) s"
  else
    failed_rounds=$((failed_rounds + 1))
  fi
  drop_disk
done
[ "$failed_rounds" -eq 0 ] ||
  fail "$failed_rounds of $rounds rounds left a copy that is not as it must be"
echo "failing-disk test: $rounds rounds, each copy as it must be, $((SECONDS - started)) s"
