#!/usr/bin/env bash
# mmconv and mmconv-tree on an NFS mount, between three emulated machines:
# a server that exports an ext4 disk, and two clients with host names of
# their own (two mounts in one machine would be one NFS client).
#
#   nfs_test.sh BUILD_DIR KERNEL_DIR [CUTS]
#
# The machines boot the power-loss test's Debian kernel (KERNEL_DIR, put
# there by tests/powerloss/get_kernel.sh) with one initramfs: busybox,
# mmconv, mmconv-tree, and this host's NFS server and mount programs with
# their libraries. NFS 4.2 only, over TCP, with no rpcbind; the export is
# sync (nfsd makes each name durable before it answers), and the clients'
# mounts are hard, with the default attribute and lookup caches. The
# server's two network links (qemu's UDP sockets, one to each client) are
# still there after it is killed and booted again.
#
# In order:
#   copies  mmconv on client 1 replaces SUN_x.im and mmconv-tree converts
#           a tree, while client 2 reads every converted name it sees,
#           over and over: each must be the old file or the reference
#           model's copy, whole; afterwards client 2 reads each copy as
#           the model's.
#   changed client 1 converts an image (by mmconv, then by mmconv-tree)
#           through a mount whose attribute cache holds for a minute, with
#           noatime, where a stat still answers with the image's old
#           times after another client rewrote it; the conversion is
#           stopped (SIGSTOP) a second in, client 2 rewrites four bytes of
#           the image in place, and the conversion goes on: client 1 must
#           refuse the image as changed.
#   full    mmconv-tree on a tree of a second, small disk of the server,
#           which fills before half of it is converted: each copy that
#           mmconv-tree does not name as failed is the model's, as the
#           host reads the server's disk.
#   cuts    CUTS times (default 3, or MMCONV_NFS_CUTS), mmconv-tree on
#           client 1 converts a tree of its own and the server's power is
#           cut (SIGKILL of its qemu) at a random moment after the first
#           files are reported; the server boots again, replays its
#           journal and serves again, and client 1's batch goes on by
#           itself once its hard mount reaches the server. Each reported
#           file must then be the model's, and each other copy absent, the
#           old one or the model's, as the host reads the server's disk.
#
# MMCONV_BINARY and MMCONV_TREE_BINARY name another mmconv and mmconv-tree
# to test (tests/powerloss/in-place.patch makes one that the readers on
# client 2 catch); MMCONV_NFS_EXPORT=async exports with async, where the
# server answers before its disk has the data, which the cuts catch. A
# machine that does not boot or mount, or a step that
# could not be set up, fails the test as the harness's failure, named as
# such. Exits 77 (skipped), saying why, where qemu, the kernel,
# busybox-static, e2fsprogs or the NFS programs (nfs-kernel-server,
# nfs-common) are missing.
set -euo pipefail
build=$(cd "$1" && pwd)
kernel=$2
[ ! -d "$kernel" ] || kernel=$(cd "$kernel" && pwd)  # booted from the work folder
cuts=${3:-${MMCONV_NFS_CUTS:-3}}
mmconv=${MMCONV_BINARY:-$build/mmconv}
tree=${MMCONV_TREE_BINARY:-$build/mmconv-tree}
sharing=${MMCONV_NFS_EXPORT:-sync}
skip() { echo "NFS test skipped: $*"; exit 77; }
fail() { echo "NFS test: $*" >&2; exit 1; }
harness() { echo "NFS test: the harness failed, not mmconv: $*" >&2; exit 1; }

# shellcheck source=tests/powerloss/machine.sh
source "$(dirname "$0")/powerloss/machine.sh"
machine_prerequisites
for tool in mkfs.ext4 e2fsck debugfs; do
  command -v "$tool" >/dev/null || skip "no $tool (apt-get install e2fsprogs)"
done
nfs_programs=()
for tool in rpc.nfsd rpc.mountd exportfs mount.nfs; do
  found=$(command -v "$tool") ||
    skip "no $tool (apt-get install nfs-kernel-server nfs-common)"
  nfs_programs+=("$found")
done
for file in /etc/netconfig /etc/services; do
  [ -f "$file" ] || skip "no $file, which the NFS programs read (apt-get install libtirpc-common netbase)"
done

machine_folder "$build" nfs

# The initramfs, one for the three machines; the kernel's command line
# gives /init role, host, address, options (the client's mount) and
# sharing (the server's export).
root=initramfs
initramfs_mmconv $root "${nfs_programs[@]}"
initramfs_modules $root virtio_net nfsd nfsv4
mkdir -p $root/etc $root/var/lib/nfs/v4recovery $root/run
cp /etc/netconfig /etc/services $root/etc/
cat >>$root/init <<'INIT'
hostname "$host"
ip link set lo up
if [ "$role" = server ]; then
  ip addr add 10.0.1.1/24 dev eth0
  ip addr add 10.0.2.1/24 dev eth1
  ip link set eth0 up
  ip link set eth1 up
  while [ ! -b /dev/vdb ]; do sleep 0.05; done
  mkdir -p /export/main /export/small
  mount -t ext4 /dev/vda /export/main && mount -t ext4 /dev/vdb /export/small ||
    { echo "guest: cannot mount"; poweroff -f; }
  mount -t nfsd nfsd /proc/fs/nfsd
  exportfs -o "rw,$sharing,no_root_squash,no_subtree_check,fsid=1" '*:/export/main'
  exportfs -o "rw,$sharing,no_root_squash,no_subtree_check,fsid=2" '*:/export/small'
  rpc.mountd -N 2 -N 3
  rpc.nfsd -N 3 -U 8
  echo Y >/proc/fs/nfsd/v4_end_grace
  echo "guest: serving"
  while :; do sleep 1; done
fi
# A client: its commands come from the console, one line each.
ip addr add "$address/24" dev eth0
ip link set eth0 up
echo "$host" >/sys/module/nfs/parameters/nfs4_unique_id
mkdir -p /nfs /small /cached
server=${address%.*}.1
# /cached: the same files, their attributes cached for a minute.
mount.nfs "$server:/export/main" /nfs -o "$options" &&
  mount.nfs "$server:/export/main" /cached -o "$options,actimeo=60,noatime" &&
  mount.nfs "$server:/export/small" /small -o "$options" ||
  { echo "guest: cannot mount"; poweroff -f; }
cd /nfs
stty -echo
echo "guest: ready"
while read -r line; do eval "$line"; done
INIT
# Client 2's reader: every converted name under the folders it is given,
# over and over until /tmp/stop appears, each read whole against the
# model's copy and the old one (under expected/ and old/); prints a line
# for each that is neither, and at the end how many it read.
cat >$root/bin/poll <<'POLL'
#!/bin/sh
reads=0
until [ -e /tmp/stop ]; do
  for f in $(find "$@" -name '*.im' ! -name '.*'); do
    # One read of the name: a second could find another file there.
    cat "$f" >/tmp/read 2>/dev/null || continue
    if cmp -s /tmp/read "expected/$f" || cmp -s /tmp/read "old/$f"; then
      reads=$((reads + 1))
    else
      echo "guest: torn $f, $(wc -c </tmp/read) bytes"
    fi
  done
done
echo "guest: polled $reads"
POLL
# Client 2's last look: each copy that expected/ holds, against it.
cat >$root/bin/check <<'CHECK'
#!/bin/sh
right=0
for f in $(cd expected && find . -name '*.im'); do
  if said=$(cmp "$f" "expected/$f" 2>&1); then right=$((right + 1)); else echo "guest: wrong $said"; fi
done
echo "guest: checked $right"
CHECK
chmod +x $root/bin/poll $root/bin/check
initramfs_pack $root initrd.cpio

# Ports of the links: link 1 joins the server (BASE) and client 1
# (BASE+1), link 2 the server (BASE+2) and client 2 (BASE+3). UDP: a link
# outlives the server's qemu.
base=$((20000 + RANDOM % 2500 * 16))
link() { echo "-netdev socket,id=$1,udp=127.0.0.1:$2,localaddr=127.0.0.1:$3 -device virtio-net-pci,netdev=$1"; }
# What each machine is booted with, after its role, host name and address.
server_args() {
  echo "-drive file=$work/main.img,format=raw,if=virtio,cache=unsafe" \
    "-drive file=$work/small.img,format=raw,if=virtio,cache=unsafe" \
    "$(link n1 $((base + 1)) "$base") $(link n2 $((base + 3)) $((base + 2)))"
}
client1_args() { link n1 "$base" $((base + 1)); }
client2_args() { link n1 $((base + 2)) $((base + 3)); }

# Boots the machine NAME (server, client1, client2) in folder NAME. Its
# console is a pair of FIFOs (NAME/serial.in, NAME/serial.out): what it
# prints is copied into NAME/console.txt, and send writes its commands.
boot() {
  local name=$1 role=client address='' options=vers=4.2,hard
  case $name in
    server) role=server ;;
    client1) address=10.0.1.2 ;;
    # A name looked up before it was made stays unseen for as long as the
    # folder's attributes are cached (30 to 60 s), unless no lookup that
    # fails is kept: the reader looks for the copies before they are made.
    client2) address=10.0.2.2 options=$options,lookupcache=positive ;;
  esac
  mkdir -p "$name"
  : >"$name/console.txt"
  rm -f "$name/serial.in" "$name/serial.out"
  mkfifo "$name/serial.in" "$name/serial.out"
  # shellcheck disable=SC2046 # the disks' and links' arguments are words
  "$qemu" -nodefaults -display none -no-reboot -m 256 -smp 1 \
    -kernel "$vmlinuz" -initrd initrd.cpio \
    -append "console=ttyS0 quiet panic=-1 no_timer_check mmconv.role=$role mmconv.host=$name mmconv.address=$address mmconv.options=$options mmconv.sharing=$sharing" \
    -chardev "pipe,id=console,path=$name/serial" -serial chardev:console \
    $("${name}_args") </dev/null >"$name/qemu.txt" 2>&1 &
  echo $! >"$name/qemu.pid"
  cat "$name/serial.out" >>"$name/console.txt" &
}
# The command line CMD for the client NAME to run.
send() { printf '%s\n' "$2" >"$1/serial.in"; }
# Waits SECONDS (default 300) for the line "guest: WHAT" on NAME's
# console, past those seen before; the line's rest into said. False if
# qemu ends first or the time runs out.
declare -A seen=([server]=0 [client1]=0 [client2]=0)
expect() {
  local name=$1 what=$2 seconds=${3:-300} line deadline
  deadline=$(( $(now) + seconds * 1000000000 ))
  while :; do
    line=$(grep -a -n "^guest: $what" "$name/console.txt" | tr -d '\r' |
      awk -F: -v after="${seen[$name]}" '$1 > after {print; exit}')
    [ -z "$line" ] || break
    kill -0 "$(cat "$name/qemu.pid")" 2>/dev/null && [ "$(now)" -lt "$deadline" ] || return 1
    sleep 0.2
  done
  seen[$name]=${line%%:*}
  line=${line#*:guest: }
  said=${line#"$what"}  # WHAT as written; a pattern's line stays whole
  said=${said# }
}
ms_since() { echo $(( ($(now) - $1) / 1000000 )); }
# Kills the server's qemu: the power cut.
cut_power() {
  kill -9 "$(cat server/qemu.pid)"
  wait "$(cat server/qemu.pid)" 2>/dev/null || true
}

# The server's disks: on main, SUN_x.im's image and the old copy, a tree
# for the readers, an image to rewrite, a tree for each cut; on small, a
# tree that does not fit twice. expected/ holds the model's copies, old/
# the old ones.
"$build/tests/make_fixture" small one.im
"$build/tests/model_convert" one.im one.new
for mib in 1 2 3; do
  "$build/tests/make_fixture" pixels $mib $mib.im
  "$build/tests/model_convert" $mib.im $mib.new
done
mkdir -p main/data main/expected/SUN_data main/old small/data
"$build/tests/make_fixture" pixels 8 main/x.im
"$build/tests/model_convert" main/x.im main/expected/SUN_x.im
head -c 5000 /dev/urandom >main/SUN_x.im
cp main/SUN_x.im main/old/SUN_x.im
for i in $(seq 100 159); do
  image=one
  [ $((i % 20)) -ne 0 ] || image=$((i % 3 + 1))
  cp "$image.im" "main/data/f$i.im"
  cp "$image.new" "main/expected/SUN_data/f$i.im"
done
"$build/tests/make_fixture" pixels 32 main/big.im
mkdir main/changing
cp main/big.im main/changing/big.im
for k in $(seq 1 "$cuts"); do
  mkdir -p "main/cut$k" "main/SUN_cut$k"
  for i in $(seq 100 139); do
    cp one.im "main/cut$k/f$i.im"
    [ $((i % 2)) -eq 1 ] || head -c 3000 /dev/urandom >"main/SUN_cut$k/f$i.im"
  done
  mkdir -p old
  cp -r "main/SUN_cut$k" old/
done
for i in $(seq 100 109); do cp 1.im "small/data/f$i.im"; done
truncate -s 512M main.img
mkfs.ext4 -q -F -d main main.img
truncate -s 16M small.img
mkfs.ext4 -q -F -d small small.img

started=$(now)
boot server
boot client1
boot client2
expect server serving || harness "the server did not start: $(last_words server 5)"
echo "server serving after $(ms_since "$started") ms"
expect client1 ready || harness "client 1 did not mount: $(last_words client1 5)"
expect client2 ready || harness "client 2 did not mount: $(last_words client2 5)"
echo "clients ready after $(ms_since "$started") ms"

# copies
send client2 'poll SUN_x.im SUN_data &'
t=$(now)
# shellcheck disable=SC2016 # expanded by the client
send client1 'mmconv x.im >/dev/null 2>/tmp/err; echo "guest: exit $? $(cat /tmp/err)"'
expect client1 exit || fail "mmconv did not end: $(last_words client1 5)"
[ "${said%% *}" = 1 ] || fail "mmconv x.im on client 1: exit $said"
echo "mmconv x.im: $(ms_since "$t") ms"
t=$(now)
# shellcheck disable=SC2016 # expanded by the client
send client1 'mmconv-tree data >/dev/null 2>/tmp/err; echo "guest: exit $? $(cat /tmp/err)"'
expect client1 exit || fail "mmconv-tree did not end: $(last_words client1 5)"
echo "mmconv-tree data: $(ms_since "$t") ms: $said"
send client2 'touch /tmp/stop'
expect client2 polled || harness "client 2's reader did not stop: $(last_words client2 5)"
echo "client 2 read $said converted files whole"
torn=$(grep -a '^guest: torn' client2/console.txt | tr -d '\r' | sed 's/^guest: //') || true
[ -z "$torn" ] || fail "client 2 read a converted file that was neither the old one nor the model's: $torn"
send client2 'check'
expect client2 checked || harness "client 2's check did not end: $(last_words client2 5)"
wrong=$(grep -a '^guest: wrong' client2/console.txt | tr -d '\r' | sed 's/^guest: //' | tr '\n' ' ') || true
[ -z "$wrong" ] || fail "client 2 read copies that are not the model's: $wrong"
echo "client 2 read $said copies as the model's"

# changed: client 1 starts converting an image (by mmconv, then by
# mmconv-tree) through /cached, where the image's attributes stay cached
# for a minute and reads do not make them stale (noatime); a second on,
# the conversion is stopped (SIGSTOP; it stops once its system call in
# progress has returned), client 2 rewrites four bytes of
# the image's pixels in place, and the conversion goes on (SIGCONT). It
# must refuse the image as changed.
refused() {
  local program=$1 argument=$2 image=$3
  send client1 "cd /cached; $program $argument >/dev/null 2>/tmp/err & p=\$!; sleep 1; kill -STOP \$p; for i in 1 2 3 4 5 6 7 8 9 10; do s=\$(cut -d ' ' -f 3 /proc/\$p/stat); [ \$s != T ] || break; sleep 0.5; done; echo \"guest: stopped \$s\""
  expect client1 stopped || harness "client 1 did not stop $program: $(last_words client1 5)"
  [ "$said" = T ] || harness "$program on client 1 did not stop a second after it started (state $said)"
  send client2 "printf '\\377\\376\\375\\374' | dd of=$image bs=4 seek=10000 conv=notrunc 2>/dev/null; echo \"guest: rewritten \$?\""
  expect client2 rewritten || harness "client 2 did not rewrite $image: $(last_words client2 5)"
  [ "$said" = 0 ] || harness "client 2 could not rewrite $image"
  send client1 "kill -CONT \$p; wait \$p; echo \"guest: exit \$? \$(cat /tmp/err)\"; cd /nfs"
  expect client1 exit || fail "$program $argument did not end: $(last_words client1 5)"
  echo "$program $argument on client 1, $image rewritten on client 2 meanwhile: exit $said"
  case $said in
    *"the image file changed while it was converted"*) ;;
    *) fail "$program on client 1 did not refuse $image, rewritten on client 2 meanwhile: exit $said" ;;
  esac
}
refused mmconv big.im big.im
refused mmconv-tree changing changing/big.im

# full: the small disk fills while mmconv-tree converts its tree; the
# failures it names are kept for the host's look at the disk.
t=$(now)
# shellcheck disable=SC2016 # expanded by the client
send client1 'cd /small; mmconv-tree data >/dev/null 2>/tmp/err; echo "guest: exit $?"; sed "s/^/guest: said /" /tmp/err; echo "guest: said all"; cd /nfs'
expect client1 exit || fail "mmconv-tree on the small disk did not end: $(last_words client1 5)"
expect client1 "said all" || harness "client 1 did not give mmconv-tree's messages: $(last_words client1 5)"
tr -d '\r' <client1/console.txt | sed -n 's/^guest: said mmconv-tree: \(SUN_data\/[^:]*\): .*/\1/p' >full.failed
echo "mmconv-tree on a disk that fills: $(ms_since "$t") ms, $(wc -l <full.failed) named as failed"

# cuts: the server's power cut at a random moment after mmconv-tree on
# client 1 reported a first file; booted again on the same disks.
for k in $(seq 1 "$cuts"); do
  send client1 "{ mmconv-tree --report cut$k 2>/tmp/err; echo \"guest: exit \$? \$(tail -n 1 /tmp/err)\"; } | grep -e '^cut$k/' -e '^guest:'; sed 's/^/guest: said /' /tmp/err"
  await client1 "cut$k/" 300 || fail "mmconv-tree on cut$k reported nothing: $(last_words client1 5)"
  delay=$((RANDOM % 2000))
  sleep "$((delay / 1000)).$(printf %03d $((delay % 1000)))"
  cut_power
  t=$(now)
  seen[server]=0
  boot server
  expect server serving || harness "the server did not start again: $(last_words server 5)"
  serving=$(ms_since "$t")
  expect client1 exit || fail "mmconv-tree on cut$k did not end after the server came back: $(last_words client1 5)"
  exited=$said done_ms=$(ms_since "$t")
  expect client1 "said mmconv-tree: [0-9]* converted" 10 ||
    harness "client 1 did not give mmconv-tree's messages: $(last_words client1 5)"
  tr -d '\r' <client1/console.txt | sed -n "s/^guest: said mmconv-tree: \(SUN_cut$k\/.*\)/  \1/p"
  echo "cut $k, ${delay} ms after the first report: the server serving again after $serving ms, mmconv-tree done after $done_ms ms: exit $exited"
done

# What the server's disks hold after a last cut, replayed as the server
# would.
cut_power
for disk in main small; do
  status=0
  e2fsck -fy $disk.img >$disk.fsck 2>&1 || status=$?
  [ "$status" -le 1 ] || harness "e2fsck of the server's $disk disk: exit $status: $(tail -n 3 $disk.fsck)"
  mkdir -p out/$disk
done
for folder in $(seq 1 "$cuts" | sed 's/^/SUN_cut/') SUN_data; do
  debugfs -R "rdump /$folder out/main" main.img >/dev/null 2>&1 || true
done
debugfs -R "rdump /SUN_data out/small" small.img >/dev/null 2>&1 || true
problems=()
for f in main/expected/SUN_data/*.im; do
  cmp -s "$f" "out/main/SUN_data/${f##*/}" || problems+=("the server's SUN_data/${f##*/} is not the model's")
done
right=0 named=0
for i in $(seq 100 109); do
  copy=out/small/SUN_data/f$i.im
  if grep -qx "SUN_data/f$i.im" full.failed; then
    named=$((named + 1))
  elif cmp -s "$copy" 1.new; then
    right=$((right + 1))
  else
    problems+=("on the disk that filled, SUN_data/f$i.im, not named as failed, is $([ -e "$copy" ] && echo "not the model's" || echo absent)")
  fi
done
[ "$named" -gt 0 ] || harness "the small disk did not fill"
echo "the disk that filled: $right copies right, $named named as failed"
for k in $(seq 1 "$cuts"); do
  reported=$(tr -d '\r' <client1/console.txt | grep -c "^cut$k/") || true
  new=0 old=0 absent=0
  for i in $(seq 100 139); do
    copy=out/main/SUN_cut$k/f$i.im
    if cmp -s "$copy" one.new; then
      new=$((new + 1))
    elif tr -d '\r' <client1/console.txt | grep -qx "cut$k/f$i.im"; then
      problems+=("cut $k: SUN_cut$k/f$i.im was reported converted but is not the model's")
    elif [ -e "old/SUN_cut$k/f$i.im" ] && cmp -s "$copy" "old/SUN_cut$k/f$i.im"; then
      old=$((old + 1))
    elif [ ! -e "$copy" ] && [ ! -e "old/SUN_cut$k/f$i.im" ]; then
      absent=$((absent + 1))
    else
      problems+=("cut $k: SUN_cut$k/f$i.im is neither absent, the old file nor the model's")
    fi
  done
  hidden=$(find "out/main/SUN_cut$k" -name '.mmconv-*' | wc -l)
  echo "cut $k: $reported reported; $new new, $old old, $absent absent, $hidden hidden files left"
done
[ ${#problems[@]} -eq 0 ] || fail "$(printf '%s; ' "${problems[@]}")"
echo "NFS test: every copy read whole and right, every changed image refused, every copy right after each power cut and on the full disk"
