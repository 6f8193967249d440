#!/bin/sh
# Runs one of the batch recipes of examples/ as a user would, twice, on a
# small tree: nested folders, names with spaces, one broken file.
#   recipes_test.sh RECIPE BUILD_DIR EXAMPLES_DIR [EMULATOR...]
# RECIPE is folder, tree, xargs, parallel, hosts or slurm. Each run must
# convert every good file byte for byte (as the reference model says), name
# the broken one and exit non-zero; the second must convert nothing again.
# Exits 77 (skipped) where a tool the recipe needs is missing.
set -eu
recipe=$1 build=$2 examples=$3
shift 3
emulator="$*"
work=$(mktemp -d)
sshd_pid=
cleanup() {
  [ -z "$sshd_pid" ] || kill "$sshd_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "recipe $recipe: $*" >&2; exit 1; }
skip() { echo "recipe $recipe skipped: $*"; exit 77; }

# mmconv on the PATH, as an installed one would be.
mkdir "$work/bin"
printf '#!/bin/sh\nexec %s "%s" "$@"\n' "$emulator" "$build/mmconv" >"$work/bin/mmconv"
chmod +x "$work/bin/mmconv"
PATH=$work/bin:$PATH
export PATH

cd "$work"
$emulator "$build/tests/make_fixture" seeds "$work"
mkdir -p "data/a b/deep"
mv sample.im data/sample.im
mv twelve-masses.im "data/twelve masses.im"
mv no-masses.im "data/a b/no-masses.im"
mv odd-header.im "data/a b/deep/odd-header.im"
mv header-78.im "data/a b/deep/header-78.im"
head -c 2000 data/sample.im >data/broken.im

if [ "$recipe" = folder ]; then
  good="data/sample.im|data/twelve masses.im"
  converted() { echo "${1%/*}/SUN_${1##*/}"; }
else
  good="data/sample.im|data/twelve masses.im|data/a b/no-masses.im|data/a b/deep/odd-header.im|data/a b/deep/header-78.im"
  converted() { echo "SUN_$1"; }
fi

run_recipe() {
  case $recipe in
    folder) sh "$examples/convert-folder.sh" data ;;
    tree) sh "$examples/convert-tree.sh" data ;;
    xargs) sh "$examples/convert-xargs.sh" data 3 ;;
    parallel) sh "$examples/convert-parallel.sh" data ;;
    hosts) sh "$examples/convert-hosts.sh" 2/mmconv-host-1,2/mmconv-host-2 data ;;
    slurm)
      # What the script's comment says to run before sbatch, then each task
      # of the array in turn, as Slurm would.
      find data -name 'SUN_*' -prune -o -type f -name '*.im' \
        -print >list.txt
      find data -name 'SUN_*' -prune -o -type d \
        -exec sh -c 'for d; do mkdir -p "SUN_$d"; done' sh {} +
      status=0 task=1
      while [ "$task" -le "$(wc -l <list.txt)" ]; do
        SLURM_ARRAY_TASK_ID=$task sh "$examples/convert-slurm.sh" list.txt || status=1
        task=$((task + 1))
      done
      return $status
      ;;
    *) fail "no such recipe" ;;
  esac
}

case $recipe in
  parallel | hosts) command -v parallel >/dev/null || skip "GNU parallel is not installed" ;;
esac
if [ "$recipe" = hosts ]; then
  # A throwaway sshd on 127.0.0.1 stands for the other machines; this
  # folder is their shared file system.
  sshd=$(command -v sshd || echo /usr/sbin/sshd)
  [ -x "$sshd" ] || skip "no sshd"
  mkdir ssh
  ssh-keygen -q -t ed25519 -N '' -f ssh/host_key
  ssh-keygen -q -t ed25519 -N '' -f ssh/client_key
  cp ssh/client_key.pub ssh/authorized_keys
  port=$((20000 + $$ % 20000))
  cat >ssh/sshd_config <<CONFIG
Port $port
ListenAddress 127.0.0.1
HostKey $work/ssh/host_key
AuthorizedKeysFile $work/ssh/authorized_keys
PidFile $work/ssh/sshd.pid
UsePAM no
StrictModes no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
SetEnv PATH=$PATH
CONFIG
  cat >ssh/config <<CONFIG
Host mmconv-host-1 mmconv-host-2
  HostName 127.0.0.1
  Port $port
  User $(id -un)
  IdentityFile $work/ssh/client_key
  IdentitiesOnly yes
  StrictHostKeyChecking yes
  UserKnownHostsFile $work/ssh/known_hosts
  LogLevel ERROR
  BatchMode yes
CONFIG
  echo "[127.0.0.1]:$port $(cat ssh/host_key.pub)" >ssh/known_hosts
  [ "$(id -u)" -ne 0 ] || mkdir -p /run/sshd
  "$sshd" -f "$work/ssh/sshd_config" -D -e 2>ssh/log &
  sshd_pid=$!
  PARALLEL_SSH="ssh -F $work/ssh/config"
  export PARALLEL_SSH
  tries=0
  until $PARALLEL_SSH mmconv-host-1 true 2>/dev/null; do
    tries=$((tries + 1))
    [ "$tries" -lt 50 ] || skip "cannot start an sshd here: $(tail -n 1 ssh/log)"
    sleep 0.1
  done
fi

# The converted copies' inode numbers: a conversion makes a new file.
inodes() {
  echo "$good" | tr '|' '\n' | while read -r f; do
    stat -c %i "$(converted "$f")" 2>/dev/null || echo none
  done
}

for round in 1 2; do
  status=0
  run_recipe >out.txt 2>err.txt || status=$?
  [ "$status" -ne 0 ] || fail "round $round: exit status 0 although broken.im failed"
  grep -q 'broken\.im' err.txt || fail "round $round: broken.im not named: $(cat err.txt)"
  echo "$good" | tr '|' '\n' | while read -r f; do
    $emulator "$build/tests/model_convert" "$f" expected.im
    cmp -s expected.im "$(converted "$f")" || fail "round $round: $(converted "$f") is not $f converted"
  done
  [ ! -e "$(converted data/broken.im)" ] || fail "round $round: broken.im has a converted copy"
  if [ "$recipe" = hosts ] && [ "$round" = 1 ]; then
    grep -q "	mmconv-host-1	" mmconv.joblog && grep -q "	mmconv-host-2	" mmconv.joblog ||
      fail "not every job ran through ssh: $(cat mmconv.joblog)"
  fi
  leftovers=$(find . -name '.mmconv-*' -o -name 'SUN_SUN_*')
  [ -z "$leftovers" ] || fail "round $round: left $leftovers"
  if [ "$round" = 1 ]; then
    before=$(inodes)
  else
    [ "$(inodes)" = "$before" ] || fail "the second run converted files again"
  fi
done
echo "recipe $recipe: good files converted, broken.im named, nothing converted twice"
