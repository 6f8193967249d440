#!/usr/bin/env bash
# Cuts the power of a machine while mmconv replaces a converted file, or
# while mmconv-tree converts a tree, and checks what the disk holds
# afterwards.
#
#   powerloss_test.sh BUILD_DIR KERNEL_DIR [CUTS]
#
# An emulated x86-64 machine (qemu-system-x86_64, no KVM needed) boots the
# Debian kernel unpacked in KERNEL_DIR (tests/powerloss/get_kernel.sh puts
# one there) with an initramfs made here: busybox, mmconv and its shared
# libraries, the modules for virtio disks and XFS. It mounts a disk holding
# an image file x.im and an older SUN_x.im, runs mmconv x.im, and is killed
# (SIGKILL of qemu: the power cut) at a random instant, from before mmconv
# starts to a second after it exits; a third of the cuts fall within the
# second after it exits 1, where a missing sync shows. The file system is
# then recovered as after a real power loss (ext4: e2fsck replays the
# journal on the host; XFS: a second boot mounts it, replaying the log, and
# copies the files out), and SUN_x.im must be the old file or exactly the
# new one (the reference model's), the new one whenever mmconv had reported
# exit 1 before the cut, and x.im unchanged.
#
# Four settings, CUTS cuts each (default 30, or MMCONV_POWERLOSS_CUTS;
# MMCONV_POWERLOSS_SETTINGS names fewer): ext4-commit-60, ext4 mounted with
# noauto_da_alloc and commit=60 and, in the guest,
# vm.dirty_writeback_centisecs=0, so that neither ext4's rename heuristic
# nor periodic write-back makes the data durable behind mmconv's back, on
# 8 MiB of pixels; ext4-commit-1, the same with commit=1 on 128 MiB, where
# the journal commits a truncation while the data is still being written,
# so that a file rewritten in place shows half-written; xfs, on 8 MiB;
# and ext4-tree, ext4 as in the first, where mmconv-tree --report converts
# 150 small images, half of them with an older converted file: after the
# cut each converted file must be absent (where there was none), the old
# one or the new one, the new one for every file whose report had reached
# the console before the cut, and for all of them once mmconv-tree had
# exited 0.
#
# The disk is a raw file with cache=unsafe: what the guest wrote reaches
# the host's page cache as it is written, so a cut loses exactly what the
# guest's kernel had not yet written: its page cache and its journal in
# memory. Not modelled: a disk whose own cache drops or reorders writes it
# has reported complete.
#
# A machine that never reaches mmconv (its kernel did not boot) or whose
# recovery boot fails says nothing of mmconv: that cut is booted again, up
# to TRIES times in all (default 3, or MMCONV_POWERLOSS_TRIES), and a cut
# that still cannot run fails the test as the harness's failure, named as
# such, apart from any converted file that is wrong.
#
# MMCONV_BINARY and MMCONV_TREE_BINARY name another mmconv and mmconv-tree
# to test (tests/powerloss/variants.sh runs broken ones);
# MMCONV_POWERLOSS_JOBS the machines run at a time
# (default: one per processor this process may use). Exits 77 (skipped),
# saying why, where qemu, the kernel, busybox-static or the file system
# tools are missing.
set -euo pipefail
build=$(cd "$1" && pwd)
kernel=$2
cuts=${3:-${MMCONV_POWERLOSS_CUTS:-30}}
mmconv=${MMCONV_BINARY:-$build/mmconv}
tree=${MMCONV_TREE_BINARY:-$build/mmconv-tree}
jobs=${MMCONV_POWERLOSS_JOBS:-$(nproc)}
tries=${MMCONV_POWERLOSS_TRIES:-3}
skip() { echo "power-loss test skipped: $*"; exit 77; }
fail() { echo "power-loss test: $*" >&2; exit 1; }
harness() { echo "power-loss test: the harness failed, not mmconv: $*" >&2; exit 1; }

# shellcheck source=tests/powerloss/machine.sh
source "$(dirname "$0")/powerloss/machine.sh"
machine_prerequisites
for tool in mkfs.ext4 e2fsck debugfs mkfs.xfs; do
  command -v "$tool" >/dev/null || skip "no $tool (apt-get install e2fsprogs xfsprogs)"
done

machine_folder "$build" powerloss

# The initramfs; the kernel's command line gives /init task, fs and
# options.
root=initramfs
initramfs_mmconv $root
initramfs_modules $root xfs
cat >>$root/init <<'INIT'
while [ ! -b /dev/vda ]; do sleep 0.05; done
sysctl -qw vm.dirty_writeback_centisecs=0
mount -t "$fs" -o "$options" /dev/vda /mnt || { echo "guest: cannot mount"; poweroff -f; }
cd /mnt
if [ "$task" = run ] || [ "$task" = tree ]; then
  echo "guest: ready"
  sleep 0.3
  echo "guest: start"
  # mmconv-tree's reports come to the console, each once its file is in
  # place and durable.
  if [ "$task" = run ]; then mmconv x.im >/dev/null; else mmconv-tree --report data; fi 2>/tmp/err
  echo "guest: exit $?"
  cat /tmp/err
  while :; do sleep 1; done
fi
# copy: the files as the recovered file system holds them, to the second disk.
while [ ! -b /dev/vdb ]; do sleep 0.05; done
tar -cf /dev/vdb .
sync
echo "guest: copied"
poweroff -f
INIT
initramfs_pack $root initrd.cpio

# Boots the machine on DISK (and SECOND, for a copy) with TASK, FS and
# OPTIONS, console into CONSOLE; returns at once, qemu's pid in qemu.pid.
boot() {
  local dir=$1 task=$2 fs=$3 options=$4 memory=$5 disk=$6 second=${7:-}
  : >"$dir/console.txt"  # there before qemu opens it, for await to follow
  "$qemu" -nodefaults -display none -no-reboot -m "$memory" -smp 1 \
    -kernel "$vmlinuz" -initrd initrd.cpio \
    -append "console=ttyS0 quiet panic=-1 no_timer_check mmconv.task=$task mmconv.fs=$fs mmconv.options=$options" \
    -drive "file=$disk,format=raw,if=virtio,cache=unsafe" \
    ${second:+-drive "file=$second,format=raw,if=virtio,cache=unsafe"} \
    -serial "file:$dir/console.txt" </dev/null >"$dir/qemu.txt" 2>&1 &
  echo $! >"$dir/qemu.pid"
}

# The files of the disk DISK after recovery, into folder OUT; prints what
# kept it from recovering them, if anything.
recover() {
  local dir=$1 fs=$2 options=$3 memory=$4 disk=$5 out=$6
  mkdir -p "$out"
  if [ "$fs" = ext4 ]; then
    local status=0
    e2fsck -fy "$disk" >"$dir/fsck.txt" 2>&1 || status=$?
    [ "$status" -le 1 ] || { echo "e2fsck exit $status: $(tail -n 3 "$dir/fsck.txt" | tr '\n' ' ')"; return; }
    for f in x.im SUN_x.im; do
      debugfs -R "dump /$f $out/$f" "$disk" >/dev/null 2>&1 || true
    done
    debugfs -R "rdump /data /SUN_data $out" "$disk" >/dev/null 2>&1 || true
  else
    truncate -s "$(($(stat -c %s "$disk") + (64 << 20)))" "$dir/copy.tar"
    boot "$dir" copy "$fs" "$options" "$memory" "$disk" "$dir/copy.tar"
    if ! await "$dir" "guest: copied" 300; then
      kill -9 "$(cat "$dir/qemu.pid")" 2>/dev/null || true
      echo "the second boot copied nothing: $(last_words "$dir" 3)"
      return
    fi
    wait "$(cat "$dir/qemu.pid")" 2>/dev/null || true
    tar -xf "$dir/copy.tar" -C "$out" ./x.im ./SUN_x.im 2>/dev/null || true
  fi
}

# Totals over the settings: cuts that left a wrong file, cuts the harness
# could not run.
wrong_cuts=0 unrun_cuts=0

# One setting: NAME FS OPTIONS MEMORY PIXEL_MIB TASK, where TASK is run
# (mmconv x.im) or tree (mmconv-tree on data).
setting() {
  local name=$1 fs=$2 options=$3 memory=$4 mib=$5 task=$6
  local base=$name/base.img
  mkdir -p "$name/files"
  if [ "$task" = tree ]; then
    # 150 small images, every other one with an older converted file.
    mkdir "$name/files/data" "$name/files/SUN_data"
    "$build/tests/make_fixture" small "$name/one.im"
    "$build/tests/model_convert" "$name/one.im" "$name/new.im"
    local i
    for i in $(seq 100 249); do
      cp "$name/one.im" "$name/files/data/f$i.im"
      [ $((i % 2)) -eq 1 ] || head -c 3000 /dev/urandom >"$name/files/SUN_data/f$i.im"
    done
  else
    "$build/tests/make_fixture" pixels "$mib" "$name/files/x.im"
    head -c 5000 /dev/urandom >"$name/files/SUN_x.im"  # the older converted file
    "$build/tests/model_convert" "$name/files/x.im" "$name/new.im"
  fi
  local size=$(( (3 * mib + 64) << 20 ))
  [ "$fs" = ext4 ] || [ "$size" -ge $((320 << 20)) ] || size=$((320 << 20))  # XFS's least
  truncate -s "$size" "$base"
  if [ "$fs" = ext4 ]; then
    mkfs.ext4 -q -F -d "$name/files" "$base"
  else
    printf 'mmconv\n0 0\nd--755 0 0\nx.im ---644 0 0 %s\nSUN_x.im ---644 0 0 %s\n$\n' \
      "$PWD/$name/files/x.im" "$PWD/$name/files/SUN_x.im" >"$name/proto"
    mkfs.xfs -q -f -p "$name/proto" "$base"
  fi

  # A run left to end, for how long mmconv takes here; booted again if the
  # machine does not reach mmconv.
  local dir=$name/calibration try=1
  while :; do
    rm -rf "$dir"
    mkdir -p "$dir"
    cp --sparse=always "$base" "$dir/disk.img"
    boot "$dir" "$task" "$fs" "$options" "$memory" "$dir/disk.img"
    await "$dir" "guest: start" 300 && break
    kill -9 "$(cat "$dir/qemu.pid")" 2>/dev/null || true
    [ "$try" -lt "$tries" ] ||
      harness "$name: the machine did not reach mmconv in $tries boots: $(last_words "$dir" 5)"
    echo "$name: the first run's machine did not reach mmconv, booting it again: $(last_words "$dir" 3)" >&2
    try=$((try + 1))
  done
  local started
  started=$(now)
  await "$dir" "guest: exit" 300 || fail "$name: mmconv did not end: $(last_words "$dir" 5)"
  local run_ns=$(( $(now) - started ))
  grep -q "^guest: exit $(success "$task")" "$dir/console.txt" ||
    fail "$name: the conversion failed: $(cat "$dir/console.txt")"
  kill -9 "$(cat "$dir/qemu.pid")"
  wait "$(cat "$dir/qemu.pid")" 2>/dev/null || true
  rm -rf "$dir"

  # The cuts, JOBS machines at a time.
  local trial
  for trial in $(seq 1 "$cuts"); do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 0.05; done
    power_cut "$name" "$fs" "$options" "$memory" "$base" "$trial" "$run_ns" "$task" &
  done
  wait
  local old=0 new=0 part=0 wrong=0 unrun=0 again=0 after_exit=0
  local line
  for trial in $(seq 1 "$cuts"); do
    line=$(cat "$name/result.$trial")
    case $line in
      old* | "batch: 0 new,"*) old=$((old + 1)) ;;
      new* | "batch: 150 new,"*) new=$((new + 1)) ;;
      batch*) part=$((part + 1)) ;;
      harness*) unrun=$((unrun + 1)); echo "$name, cut $trial: $line" >&2 ;;
      *) wrong=$((wrong + 1)); echo "$name, cut $trial: $line" >&2 ;;
    esac
    case $line in *"after the exit"*) after_exit=$((after_exit + 1)) ;; esac
    case $line in *"; booted "*) again=$((again + 1)) ;; esac
  done
  local spread
  spread=$(sed -n 's/.*cut at \([0-9.-]*\) s.*/\1/p' "$name"/result.* | sort -g | sed -n '1p;$p' | tr '\n' ' ')
  printf '%-34s %3d cuts: old %3d, new %3d, some new %3d, wrong %3d, not run %d (%d booted again); %d within a second after the exit; cut from %s s after the disk was mounted (the conversion ran %.2f s)\n' \
    "$name ($fs $options)" "$cuts" "$old" "$new" "$part" "$wrong" "$unrun" "$again" "$after_exit" \
    "$(echo "$spread" | sed 's/ / to /; s/ $//')" "$(awk -v n="$run_ns" 'BEGIN {print n / 1e9}')"
  # A tree's cuts one by one: how far each had gone.
  [ "$task" != tree ] || sed -n 's/^batch: \([^;]*\);.*/  \1/p' "$name"/result.* | sort | uniq -c
  wrong_cuts=$((wrong_cuts + wrong))
  unrun_cuts=$((unrun_cuts + unrun))
}

# One cut: its result line into NAME/result.TRIAL. A cut whose machine did
# not reach mmconv, or whose recovery failed, is booted again, up to TRIES
# times; one that never ran gives a line that begins with "harness".
power_cut() {
  local name=$1 fs=$2 options=$3 memory=$4 base=$5 trial=$6 run_ns=$7 task=$8
  local dir=$name/cut.$trial try result
  for try in $(seq 1 "$tries"); do
    rm -rf "$dir"
    result=$(cut_once "$name" "$fs" "$options" "$memory" "$base" "$trial" "$run_ns" "$dir" "$task")
    case $result in harness:*) ;; *) break ;; esac
  done
  [ "$try" -eq 1 ] || result="$result; booted $try times"
  echo "$result" >"$name/result.$trial"
  rm -rf "$dir"
}

# The exit status of a conversion that ran to its end: mmconv's or
# mmconv-tree's.
success() { if [ "$1" = run ]; then echo 1; else echo 0; fi; }

# The files of a tree's cut, recovered into DIR/out, against what the
# cut may leave: prints its result line's start.
judge_tree() {
  local name=$1 dir=$2 exited=$3 image f copy told
  local new=0 old=0 absent=0 reported=0
  local said
  said=$(grep -a '^data/' "$dir/console.txt" | tr -d '\r')
  for image in "$name"/files/data/*.im; do
    f=${image##*/} copy=$dir/out/SUN_data/$f told=0
    grep -qxF "data/$f" <<<"$said" && told=1
    reported=$((reported + told))
    if ! cmp -s "$dir/out/data/$f" "$image"; then
      echo "wrong: data/$f changed"
      return
    elif cmp -s "$copy" "$name/new.im"; then
      new=$((new + 1))
    elif [ "$told" -eq 1 ] || [ "$exited" -eq 1 ]; then
      echo "wrong: SUN_data/$f is not the new file, although $([ "$told" -eq 1 ] &&
        echo "its report had reached the console" || echo "mmconv-tree had exited 0")"
      return
    elif [ -e "$name/files/SUN_data/$f" ] && cmp -s "$copy" "$name/files/SUN_data/$f"; then
      old=$((old + 1))
    elif [ -e "$copy" ]; then
      echo "wrong: SUN_data/$f is neither the old file nor the new ($(stat -c %s "$copy") bytes)"
      return
    elif [ -e "$name/files/SUN_data/$f" ]; then
      echo "wrong: SUN_data/$f, the old file, is gone"
      return
    else
      absent=$((absent + 1))
    fi
  done
  echo "batch: $new new, $old old, $absent absent, $reported reported"
}

# One boot of a cut, in folder DIR: prints its result line.
cut_once() {
  local name=$1 fs=$2 options=$3 memory=$4 base=$5 trial=$6 run_ns=$7 dir=$8 task=$9
  mkdir -p "$dir"
  cp --sparse=always "$base" "$dir/disk.img"
  boot "$dir" "$task" "$fs" "$options" "$memory" "$dir/disk.img"
  if ! await "$dir" "guest: ready" 300; then
    kill -9 "$(cat "$dir/qemu.pid")" 2>/dev/null || true
    echo "harness: the machine did not reach mmconv: $(last_words "$dir" 3)"
    return
  fi
  local ready at exited=0 delay
  ready=$(now)
  if [ $((trial % 3)) -eq 0 ]; then
    # Within a second after mmconv reports its exit.
    await "$dir" "guest: exit" 300 || true
    delay=$((RANDOM % 1000))
    at=$(( $(now) + delay * 1000000 ))
  else
    # Anywhere from the mount to a little past the run's end: 0.3 s
    # before mmconv starts, then 1.2 times its calibrated run.
    delay=$(( (RANDOM * 32768 + RANDOM) % ((300000000 + run_ns * 12 / 10) / 1000000) ))
    at=$(( ready + delay * 1000000 ))
  fi
  sleep_until "$at"
  grep -q "^guest: exit $(success "$task")" "$dir/console.txt" && exited=1
  kill -9 "$(cat "$dir/qemu.pid")"
  local cut_s
  cut_s=$(awk -v a="$(now)" -v r="$ready" 'BEGIN {printf "%.3f", (a - r) / 1e9}')
  wait "$(cat "$dir/qemu.pid")" 2>/dev/null || true
  local problem
  problem=$(recover "$dir" "$fs" "$options" "$memory" "$dir/disk.img" "$dir/out")
  local when="cut at $cut_s s"
  [ "$exited" -eq 0 ] || when="$when, after the exit"
  if [ -n "$problem" ]; then
    echo "harness: the recovery failed: $problem; $when"
  elif [ "$task" = tree ]; then
    echo "$(judge_tree "$name" "$dir" "$exited"); $when"
  elif ! cmp -s "$dir/out/x.im" "$name/files/x.im"; then
    echo "wrong: x.im changed; $when"
  elif cmp -s "$dir/out/SUN_x.im" "$name/files/SUN_x.im"; then
    if [ "$exited" -eq 1 ]; then
      echo "wrong: the old SUN_x.im, although mmconv had exited 1; $when"
    else
      echo "old; $when"
    fi
  elif cmp -s "$dir/out/SUN_x.im" "$name/new.im"; then
    echo "new; $when"
  elif [ -e "$dir/out/SUN_x.im" ]; then
    echo "wrong: SUN_x.im is neither file ($(stat -c %s "$dir/out/SUN_x.im") bytes); $when"
  else
    echo "wrong: no SUN_x.im; $when"
  fi
}

for name in ${MMCONV_POWERLOSS_SETTINGS:-ext4-commit-60 ext4-commit-1 xfs ext4-tree}; do
  case $name in
    ext4-commit-60) setting "$name" ext4 noauto_da_alloc,commit=60 256 8 run ;;
    ext4-commit-1) setting "$name" ext4 noauto_da_alloc,commit=1 512 128 run ;;
    xfs) setting "$name" xfs defaults 256 8 run ;;
    ext4-tree) setting "$name" ext4 noauto_da_alloc,commit=60 256 1 tree ;;
    *) fail "no setting $name" ;;
  esac
done
# What went wrong, each named for what it is.
verdict=
[ "$wrong_cuts" -eq 0 ] ||
  verdict="the conversion failed: $wrong_cuts cuts left a converted file that is neither the old one nor the new, or the old one where the new was due, or changed an image file"
[ "$unrun_cuts" -eq 0 ] ||
  verdict="${verdict:+$verdict; }the harness failed, not mmconv: $unrun_cuts cuts did not run, their machine not booting or not recovering in $tries tries"
[ -z "$verdict" ] || fail "$verdict"
echo "power-loss test: every cut left each converted file as it was or the new one"
