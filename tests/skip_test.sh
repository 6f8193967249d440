#!/usr/bin/env bash
# Takes away each prerequisite of each shell test in turn, as on a machine
# where part of what the tests need is not installed: the test must be
# skipped (exit 77), saying why, and leave nothing in its build folder nor
# in TMPDIR.
#   skip_test.sh BUILD_DIR SOURCE_DIR
# Each test runs with a PATH of its own: every program of this PATH (and of
# /usr/sbin and /sbin) but the ones a case hides, and stand-ins for the
# prerequisites that the test checks before the one taken away, so that
# each case reaches its own check whatever this machine has. sshd is also
# looked for in /usr/sbin, where no PATH hides it; the recipes test's skip
# for it is not checked here.
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
fail() { echo "skip test: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Every program, once, by the name the PATH finds it.
mkdir "$work/programs"
for folder in $(echo "$PATH:/usr/sbin:/sbin" | tr ':' ' '); do
  for program in "$folder"/*; do
    name=${program##*/}
    if [ ! -x "$program" ] || [ -d "$program" ] || [ -e "$work/programs/$name" ]; then continue; fi
    ln -s "$program" "$work/programs/$name"
  done
done
# A kernel folder as the power-loss test looks for it, never booted here.
mkdir -p "$work/kernel/boot" "$work/kernel/lib/modules/0/kernel" "$work/no-kernel" \
  "$work/no-modules/boot"
touch "$work/kernel/boot/vmlinuz-0" "$work/no-modules/boot/vmlinuz-0"
# The tests' build folder: the build's programs, and what a test leaves.
mkdir "$work/build"
ln -s "$build/mmconv" "$build/tests" "$work/build/"

# What each test needs before its last check, as stand-ins: NAME=ok exits 0,
# NAME=fails exits 3, NAME=dynamic is a dynamically linked program, and any
# other NAME=WORD prints WORD.
stand_in() { rm -f "$1"; printf '#!/bin/sh\n%s\n' "$2" >"$1"; chmod +x "$1"; }
before() {
  case $1 in
    recipe_hosts) echo ssh=ok ssh-keygen=ok ;;
    recipe_slurm) echo munged=ok mungekey=ok slurmctld=ok slurmd=ok sbatch=ok squeue=ok id=0 ;;
    slurm_nodes) echo munged=ok mungekey=ok slurmctld=ok slurmd=ok sbatch=ok squeue=ok scontrol=ok \
      sinfo=ok id=0 ;;
    powerloss) echo qemu-system-x86_64=ok uname=x86_64 busybox=ok mkfs.ext4=ok e2fsck=ok debugfs=ok \
      mkfs.xfs=ok kernel=kernel ;;
    failing_disk) echo id=0 losetup=ok mkfs.ext4=ok dumpe2fs=ok ;;
    fuse) echo id=0 bindfs=ok strace=ok ;;
    nfs) echo qemu-system-x86_64=ok uname=x86_64 busybox=ok mkfs.ext4=ok e2fsck=ok debugfs=ok \
      rpc.nfsd=ok rpc.mountd=ok exportfs=ok mount.nfs=ok kernel=kernel ;;
  esac
}
# The command line of each test, as tests/CMakeLists.txt gives it, into
# the array command.
command_of() {
  local build=$work/build
  case $1 in
    recipe_*) command=(sh "$source/tests/recipes_test.sh" "${1#recipe_}" "$build" "$source/examples") ;;
    slurm_nodes) command=(bash "$source/tests/slurm_nodes_test.sh" "$build" "$source/examples") ;;
    interrupted_system_calls) command=(sh "$source/tests/interrupted_test.sh" "$build") ;;
    powerloss) command=(bash "$source/tests/powerloss_test.sh" "$build" "$work/$kernel") ;;
    failing_disk) command=(bash "$source/tests/failing_disk_test.sh" "$build") ;;
    fuse) command=(bash "$source/tests/fuse_test.sh" "$build") ;;
    nfs) command=(bash "$source/tests/nfs_test.sh" "$build" "$work/$kernel") ;;
    example_service) command=(sh "$source/tests/service_test.sh" "$source/examples" "$build") ;;
  esac
  [ -z "$emulator" ] || command+=("$emulator")
}

count=0
# test                      taken away                  the reason it must print
while read -r test change reason; do
  case $test in '' | '#'*) continue ;; esac
  case=$work/case
  rm -rf "$case"
  mkdir "$case" "$case/tmp"
  cp -a "$work/programs" "$case/bin"
  kernel=kernel emulator=
  for stand_in in $(before "$test") "$change"; do
    name=$case/bin/${stand_in%%=*} value=${stand_in#*=}
    case $stand_in in
      -*) rm -f "$case/bin/${stand_in#-}" ;;
      kernel=*) kernel=$value ;;
      emulator) emulator='env' ;;
      *=dynamic) ln -sf "$(command -v true)" "$name" ;;
      *=ok) stand_in "$name" 'exit 0' ;;
      *=fails) stand_in "$name" 'exit 3' ;;
      *) stand_in "$name" "echo $value" ;;
    esac
  done
  command_of "$test"
  what="$test, $change"
  status=0
  (cd "$case" && PATH=$case/bin TMPDIR=$case/tmp timeout 120 "${command[@]}") >"$case/out.txt" 2>&1 ||
    status=$?
  [ "$status" -eq 77 ] || fail "$what: exit status $status, not 77 (skipped): $(cat "$case/out.txt")"
  grep -qF "$reason" "$case/out.txt" || fail "$what: does not say \"$reason\": $(cat "$case/out.txt")"
  left=$(find "$work/build" -mindepth 1 -maxdepth 1 ! -name mmconv ! -name tests -printf '%f ')
  [ -z "$left" ] || fail "$what: left $left in the build folder"
  left=$(ls -A "$case/tmp")
  [ -z "$left" ] || fail "$what: left $left in TMPDIR"
  count=$((count + 1))
done <<'CASES'
recipe_hosts                -ssh                        no ssh (apt-get install openssh-client)
recipe_hosts                -ssh-keygen                 no ssh-keygen (apt-get install openssh-client)
recipe_slurm                -munged                     no munged (apt-get install slurm-wlm munge)
recipe_slurm                -mungekey                   no mungekey (apt-get install slurm-wlm munge)
recipe_slurm                -slurmctld                  no slurmctld (apt-get install slurm-wlm munge)
recipe_slurm                -slurmd                     no slurmd (apt-get install slurm-wlm munge)
recipe_slurm                -sbatch                     no sbatch (apt-get install slurm-wlm munge)
recipe_slurm                -squeue                     no squeue (apt-get install slurm-wlm munge)
recipe_slurm                id=1000                     a Slurm node's daemons run as root
recipe_slurm                emulator                    Slurm runs the host's binaries
recipe_slurm                munged=fails                munged does not start here
slurm_nodes                 -munged                     no munged (apt-get install slurm-wlm munge)
slurm_nodes                 -mungekey                   no mungekey (apt-get install slurm-wlm munge)
slurm_nodes                 -slurmctld                  no slurmctld (apt-get install slurm-wlm munge)
slurm_nodes                 -slurmd                     no slurmd (apt-get install slurm-wlm munge)
slurm_nodes                 -sbatch                     no sbatch (apt-get install slurm-wlm munge)
slurm_nodes                 -squeue                     no squeue (apt-get install slurm-wlm munge)
slurm_nodes                 -scontrol                   no scontrol (apt-get install slurm-wlm munge)
slurm_nodes                 -sinfo                      no sinfo (apt-get install slurm-wlm munge)
slurm_nodes                 id=1000                     a Slurm node's daemons run as root
slurm_nodes                 munged=fails                munged does not start here
interrupted_system_calls    -strace                     strace is not installed (apt-get install strace)
interrupted_system_calls    strace=fails                mmconv does not run under strace here
powerloss                   -qemu-system-x86_64         no qemu-system-x86_64 (apt-get install qemu-system-x86)
powerloss                   uname=aarch64               the guest runs this machine's x86-64 mmconv
powerloss                   kernel=no-kernel            no kernel in
powerloss                   kernel=no-modules           no kernel modules in
powerloss                   -busybox                    no static busybox (apt-get install busybox-static)
powerloss                   busybox=dynamic             no static busybox (apt-get install busybox-static)
powerloss                   -mkfs.ext4                  no mkfs.ext4 (apt-get install e2fsprogs xfsprogs)
powerloss                   -e2fsck                     no e2fsck (apt-get install e2fsprogs xfsprogs)
powerloss                   -debugfs                    no debugfs (apt-get install e2fsprogs xfsprogs)
powerloss                   -mkfs.xfs                   no mkfs.xfs (apt-get install e2fsprogs xfsprogs)
nfs                         -qemu-system-x86_64         no qemu-system-x86_64 (apt-get install qemu-system-x86)
nfs                         kernel=no-kernel            no kernel in
nfs                         -busybox                    no static busybox (apt-get install busybox-static)
nfs                         -debugfs                    no debugfs (apt-get install e2fsprogs)
nfs                         -rpc.nfsd                   no rpc.nfsd (apt-get install nfs-kernel-server nfs-common)
nfs                         -rpc.mountd                 no rpc.mountd (apt-get install nfs-kernel-server nfs-common)
nfs                         -exportfs                   no exportfs (apt-get install nfs-kernel-server nfs-common)
nfs                         -mount.nfs                  no mount.nfs (apt-get install nfs-kernel-server nfs-common)
failing_disk                id=1000                     it needs root
failing_disk                -losetup                    no losetup (apt-get install mount)
failing_disk                -mkfs.ext4                  no mkfs.ext4 (apt-get install e2fsprogs)
failing_disk                -dumpe2fs                   no dumpe2fs (apt-get install e2fsprogs)
failing_disk                losetup=fails               no loop device here
fuse                        id=1000                     it needs root
fuse                        -bindfs                     no bindfs (apt-get install bindfs)
fuse                        -strace                     no strace (apt-get install strace)
example_service             -systemd-analyze            no systemd-analyze (apt-get install systemd)
CASES
echo "skip test: $count prerequisites taken away, each test skipped saying why"
