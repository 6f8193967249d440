# The emulated machines of the power-loss and NFS tests, sourced by both:
# what they need on the host, the folder they run in, their initramfs and
# their consoles. The test that sources this defines skip (prints its
# reason, exits 77) and sets `kernel` (the folder
# tests/powerloss/get_kernel.sh unpacked), `mmconv` and `tree` (the
# programs the machines run).
# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154 # what is set here, the sourcing test uses, and the reverse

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

# The test's folder, NAME.XXXXXX under BUILD_DIR, into work, and the test
# into it. At the test's end, even on a signal, every process it started
# (the machines and what waits on them) is killed and the folder removed.
machine_folder() {
  work=$(mktemp -d "$1/$2.XXXXXX")
  trap machine_cleanup EXIT
  trap 'exit 130' INT TERM HUP
  cd "$work" || exit 1
}
machine_cleanup() {
  local pids
  disown -a  # no word from the shell on each machine killed
  mapfile -t pids < <(descendants $$)
  kill -9 "${pids[@]}" 2>/dev/null || true
  rm -rf "$work"
}

# An initramfs folder ROOT with busybox and the usual mount points.
initramfs_start() {
  local root=$1
  mkdir -p "$root"/bin "$root"/dev "$root"/proc "$root"/sys "$root"/mnt "$root"/tmp "$root"/modules
  cp "$busybox" "$root"/bin/busybox
  touch "$root"/modules/order
}

# The initramfs folder ROOT of the tests' machines: busybox, mmconv and
# mmconv-tree, the host's PROGRAMS beside them in /bin, the libraries of
# all, the modules for virtio disks, and the start of /init, which mounts
# /proc, /sys and /dev, loads the modules in ROOT/modules/order and sets a
# variable NAME to VALUE for each mmconv.NAME=VALUE of the kernel's command
# line. The test adds its own modules (initramfs_modules) and writes the
# rest of /init after that start (cat >>ROOT/init).
initramfs_mmconv() {
  local root=$1
  shift
  initramfs_start "$root"
  cp "$mmconv" "$root"/bin/mmconv
  cp "$tree" "$root"/bin/mmconv-tree
  [ $# -eq 0 ] || cp "$@" "$root"/bin/
  initramfs_libraries "$root" "$mmconv" "$tree" "$@"
  initramfs_modules "$root" virtio_pci virtio_blk
  cat >"$root"/init <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for m in $(cat /modules/order); do insmod /modules/$m.ko; done
for a in $(cat /proc/cmdline); do
  case $a in mmconv.*=*) key=${a%%=*} && eval "${key#mmconv.}=\${a#*=}" ;; esac
done
INIT
  chmod +x "$root"/init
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
