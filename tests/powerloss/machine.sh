# The emulated machines of the power-loss and NFS tests, sourced by both:
# what they need on the host, their initramfs and their consoles. The test
# that sources this defines skip (prints its reason, exits 77) and sets
# `kernel` (the folder tests/powerloss/get_kernel.sh unpacked).
# shellcheck shell=bash
# shellcheck disable=SC2034 # what is set here, the sourcing test uses

# qemu, the kernel and its modules, a static busybox: into qemu, vmlinuz,
# modules and busybox, or the test is skipped, saying what is missing.
machine_prerequisites() {
  qemu=$(command -v qemu-system-x86_64) || skip "no qemu-system-x86_64 (apt-get install qemu-system-x86)"
  [ "$(uname -m)" = x86_64 ] || skip "the guest runs this machine's x86-64 mmconv"
  local kernels module_folders
  shopt -s nullglob
  kernels=("$kernel"/boot/vmlinuz-*)
  module_folders=("$kernel"/lib/modules/*/kernel)
  shopt -u nullglob
  [ ${#kernels[@]} -gt 0 ] || skip "no kernel in $kernel (sh tests/powerloss/get_kernel.sh $kernel)"
  [ ${#module_folders[@]} -gt 0 ] ||
    skip "no kernel modules in $kernel/lib/modules (sh tests/powerloss/get_kernel.sh $kernel)"
  vmlinuz=${kernels[0]}
  modules=${module_folders[0]}
  if ! busybox=$(command -v busybox) || ldd "$busybox" >/dev/null 2>&1; then
    skip "no static busybox (apt-get install busybox-static)"
  fi
}

# An initramfs folder ROOT with busybox and the usual mount points.
initramfs_start() {
  local root=$1
  mkdir -p "$root"/bin "$root"/dev "$root"/proc "$root"/sys "$root"/mnt "$root"/tmp "$root"/modules
  cp "$busybox" "$root"/bin/busybox
  touch "$root"/modules/order
}

# The shared libraries that PROGRAMS load, into ROOT at the paths they are
# loaded from.
initramfs_libraries() {
  local root=$1 lib
  shift
  for lib in $(for program in "$@"; do ldd "$program"; done | grep -o '/[^ ]*' | sort -u); do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
}

# The kernel modules NAMES into ROOT's /modules, each after those it
# depends on, in ROOT/modules/order, the order init loads them in.
initramfs_modules() {
  local root=$1 name
  shift
  for name in "$@"; do initramfs_module "$root" "$name"; done
}
initramfs_module() {
  local root=$1 name=$2 file dep
  grep -qx "$name" "$root"/modules/order && return
  file=$(find "$modules" -name "$name.ko" -print -quit)
  [ -n "$file" ] || return 0  # built into the kernel
  for dep in $(tr '\0' '\n' <"$file" | sed -n 's/^depends=//p' | tr ',' ' '); do
    initramfs_module "$root" "$dep"
  done
  cp "$file" "$root"/modules/
  echo "$name" >>"$root"/modules/order
}

# ROOT as a newc cpio archive into OUT.
initramfs_pack() { (cd "$1" && find . | "$busybox" cpio -o -H newc 2>/dev/null) >"$2"; }

# This shell's processes, children first: the machines and what waits on
# them.
descendants() {
  local child
  for child in $(pgrep -P "$1"); do
    descendants "$child"
    echo "$child"
  done
}

# A machine lives in a folder DIR: qemu's pid in DIR/qemu.pid, its console
# in DIR/console.txt, qemu's own messages in DIR/qemu.txt.

# The last LINES lines of a machine's console, and qemu's own messages.
last_words() { { tail -n "$2" "$1/console.txt"; cat "$1/qemu.txt"; } 2>/dev/null | tr '\n' ' '; }

# Nanoseconds, from the shell's own clock: no process to start.
now() { echo $((${EPOCHREALTIME//[!0-9]/} * 1000)); }
# Waits until the console holds LINE; false if qemu ends first or after
# SECONDS. tail follows the console as qemu writes it, with no polling that
# would take the processors from the machines, and ends with qemu.
await() {
  local dir=$1 line=$2 seconds=$3
  grep -q -m 1 "^$line" < <(timeout "$seconds" tail -n +1 -f -s 0.1 --pid="$(cat "$dir/qemu.pid")" \
    "$dir/console.txt" 2>/dev/null) || grep -q "^$line" "$dir/console.txt" 2>/dev/null
}
# Sleeps until the instant AT, in nanoseconds of now.
sleep_until() {
  local left=$(( ($1 - $(now)) / 1000 ))
  [ "$left" -le 0 ] || sleep "$((left / 1000000)).$(printf %06d $((left % 1000000)))"
}
