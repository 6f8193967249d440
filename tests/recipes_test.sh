#!/bin/sh
# Runs one of the batch recipes of examples/ as a user would, on a small
# tree: nested folders, names with spaces, one broken file.
#   recipes_test.sh RECIPE BUILD_DIR EXAMPLES_DIR [EMULATOR...]
# RECIPE is folder, hosts or slurm. First the folder
# is given in each form a user types (data, ./data, data/, ../x/data from a
# sibling folder, an absolute path): the converted tree must land beside it
# as SUN_data and the broken file be named with its folder. Then two runs on
# the folder as data: each must convert every good file byte for byte (as
# the reference model says), name the broken one and exit non-zero; the
# second must convert nothing again. Nothing but mmconv's own lines and the
# recipe's may reach standard error.
#
# The hosts recipe runs against an sshd started here on 127.0.0.1; the slurm
# recipe on a one-node Slurm cluster started here, its node as many
# processors as this test may use (munged, slurmctld and
# slurmd on ports of their own), on a tree of more files than a job array
# may have tasks, running the commands of the script's comment as they
# stand. Exits 77 (skipped), saying why, where a tool the recipe needs is
# missing.
set -eu
recipe=$1 build=$2 examples=$3
shift 3
emulator="$*"
work=$(mktemp -d)
sshd_pid='' slurmd_pid=''
fail() { echo "recipe $recipe: $*" >&2; exit 1; }
skip() { echo "recipe $recipe skipped: $*"; exit 77; }
harness() { fail "the harness failed, not mmconv: $*"; }

# shellcheck source=tests/slurm_cluster.sh
. "$(dirname "$0")/slurm_cluster.sh"
# Every daemon started here is stopped by its pid, on failure and on a
# signal too, and waited for before its files are removed: sshd, and the
# cluster's.
cleanup() {
  [ -z "$sshd_pid" ] || kill "$sshd_pid" 2>/dev/null || true
  cluster_stop ${slurmd_pid:+"$slurmd_pid"}
  [ -z "$sshd_pid" ] || wait "$sshd_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# shellcheck source=tests/on_path.sh
. "$(dirname "$0")/on_path.sh"

cd "$work"
mkdir seeds
$emulator "$build/tests/make_fixture" seeds seeds
# The small tree, as names below data: TREE for the tree recipes, FOLDER's
# part of it for the folder recipe, which converts one folder.
make_tree() {
  mkdir -p "data/a b/deep"
  cp "$work/seeds/sample.im" data/sample.im
  cp "$work/seeds/twelve-masses.im" "data/twelve masses.im"
  cp "$work/seeds/no-masses.im" "data/a b/no-masses.im"
  cp "$work/seeds/odd-header.im" "data/a b/deep/odd-header.im"
  cp "$work/seeds/header-78.im" "data/a b/deep/header-78.im"
  head -c 2000 "$work/seeds/sample.im" >data/broken.im
}
if [ "$recipe" = folder ]; then
  good="data/sample.im|data/twelve masses.im"
  converted() { echo "${1%/*}/SUN_${1##*/}"; }
else
  good="data/sample.im|data/twelve masses.im|data/a b/no-masses.im|data/a b/deep/odd-header.im|data/a b/deep/header-78.im"
  converted() { echo "SUN_$1"; }
fi
for f in sample twelve-masses no-masses odd-header header-78; do
  $emulator "$build/tests/model_convert" "seeds/$f.im" "seeds/$f.expected"
done
expected() {
  case ${1##*/} in
    sample.im) echo seeds/sample.expected ;;
    "twelve masses.im") echo seeds/twelve-masses.expected ;;
    f*.im) echo seeds/sample.expected ;;  # the copies of the Slurm tree
    *) echo "seeds/$(basename "$1" .im).expected" ;;
  esac
}

case $recipe in
  hosts)
    for tool in ssh ssh-keygen; do
      command -v "$tool" >/dev/null || skip "no $tool (apt-get install openssh-client)"
    done
    # Not on a user's PATH, often.
    sshd=$(command -v sshd || command -v /usr/sbin/sshd) || skip "no sshd (apt-get install openssh-server)"
    ;;
  slurm)
    for tool in munged mungekey slurmctld slurmd sbatch squeue; do
      command -v "$tool" >/dev/null || skip "no $tool (apt-get install slurm-wlm munge)"
    done
    [ "$(id -u)" -eq 0 ] || skip "a Slurm node's daemons run as root"
    [ -z "$emulator" ] || skip "Slurm runs the host's binaries"
    ;;
esac

if [ "$recipe" = hosts ]; then
  # A throwaway sshd on 127.0.0.1 stands for the other machines; this
  # folder is their shared file system. Its sessions get a home of their
  # own, empty, so that no start-up file of the user's (~/.bashrc, which
  # bash reads for a command over ssh, or ~/.ssh/rc) runs in them: only
  # the recipe's own lines may reach standard error.
  mkdir ssh ssh/home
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
PermitUserRC no
SetEnv PATH=$PATH HOME=$work/ssh/home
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
  # The recipe's ssh, with the test's keys and hosts; each host it reaches
  # is noted.
  # shellcheck disable=SC2016 # the $1 and $@ are the wrapper's own
  printf '#!/bin/sh\necho "$1" >>"%s"\nexec "%s" -F "%s" "$@"\n' "$work/ssh/hosts" \
    "$(command -v ssh)" "$work/ssh/config" >"$work/bin/ssh"
  chmod +x "$work/bin/ssh"
  hash -r  # ssh was looked up before the wrapper was there
  tries=0
  until ssh mmconv-host-1 true 2>/dev/null; do
    tries=$((tries + 1))
    [ "$tries" -lt 50 ] || skip "cannot start an sshd here: $(tail -n 1 ssh/log)"
    sleep 0.1
  done
  home=$(ssh mmconv-host-1 'echo "$HOME"')
  [ "$home" = "$work/ssh/home" ] || fail "the sessions' home is $home, not the empty one of the test"
fi

if [ "$recipe" = slurm ]; then
  cluster_munge "$build" slurm
  port=$((20000 + ($$ + 7) % 20000))
  cluster_start $port <<CONFIG
SlurmdPort=$((port + 1))
AuthInfo=socket=$munge_folder/socket
SlurmdSpoolDir=$cluster/spool
SlurmdPidFile=$cluster/slurmd.pid
NodeName=mmconv-node NodeAddr=127.0.0.1 NodeHostname=$(hostname) CPUs=$(nproc)
PartitionName=mmconv Nodes=mmconv-node Default=YES MaxTime=INFINITE State=UP
CONFIG
  slurmd -D -N mmconv-node >"$cluster/slurmd.log" 2>&1 &
  slurmd_pid=$!
  cluster_idle 1
  # The commands of the script's comment, as they stand but for DATA: all
  # but the last submit the job, the last names the failed files once it
  # has ended.
  sed -n 's/^#   //p' "$examples/convert-slurm.sh" >commands.txt
  [ "$(wc -l <commands.txt)" -ge 2 ] || fail "the script's comment has no commands: $(cat commands.txt)"
fi

# Runs the recipe on the folder written as $1, from the current folder.
run_recipe() {
  case $recipe in
    folder) sh "$examples/convert-folder.sh" "$1" ;;
    hosts) sh "$examples/convert-hosts.sh" mmconv-host-1,mmconv-host-2 "$1" ;;
    slurm)
      (
        cp "$examples/convert-slurm.sh" .
        sed '$d' "$work/commands.txt" | sed "s|DATA|$1|" >"$work/submit.sh"
        # shellcheck source=/dev/null # the commands of the recipe's comment, as above
        . "$work/submit.sh"
        tries=0
        # shellcheck disable=SC2154 # job is set by submit.sh
        while [ -n "$(squeue -h -j "$job" 2>/dev/null)" ]; do
          tries=$((tries + 1))
          [ "$tries" -lt 3000 ] || fail "job $job still running after 300 s"
          sleep 0.1
        done
        sed -n '$p' "$work/commands.txt" >"$work/failed.sh"
        # shellcheck source=/dev/null # the last command of the recipe's comment
        . "$work/failed.sh" >"$work/failed.txt"
        rm -f convert-slurm.sh mmconv-*.log
        cat "$work/failed.txt" >&2
        [ ! -s "$work/failed.txt" ]
      )
      ;;
    *) fail "no such recipe" ;;
  esac
}

# Lines of standard error that neither mmconv, mmconv-tree nor the
# recipe wrote.
strangers() {
  grep -v -e '^mmconv: ' -e '^mmconv-tree: ' -e '^failed' -e '^  ' "$1" || true
}

if [ "$recipe" = slurm ]; then
  # Outside an array a task refuses and converts nothing.
  mkdir refused
  (
    cd refused
    make_tree
    status=0
    env -u SLURM_ARRAY_TASK_ID sh "$examples/convert-slurm.sh" data 2>err.txt || status=$?
    [ "$status" -eq 2 ] || fail "outside an array: exit status $status, not 2"
    grep -q '^convert-slurm.sh: ' err.txt || fail "outside an array: no reason given: $(cat err.txt)"
    [ ! -e SUN_data ] || fail "outside an array, it converted $(find SUN_data -type f)"
    # Nor in an array of ids not evenly spaced (--array=1,2,5), where a
    # task's id gives no part of its own.
    status=0
    SLURM_ARRAY_TASK_ID=5 SLURM_ARRAY_TASK_MIN=1 SLURM_ARRAY_TASK_MAX=5 SLURM_ARRAY_TASK_STEP=1 \
      SLURM_ARRAY_TASK_COUNT=3 sh "$examples/convert-slurm.sh" data 2>err.txt || status=$?
    [ "$status" -eq 2 ] || fail "ids 1,2,5: exit status $status, not 2"
    grep -q '^convert-slurm.sh: ' err.txt || fail "ids 1,2,5: no reason given: $(cat err.txt)"
    [ ! -e SUN_data ] || fail "ids 1,2,5: it converted $(find SUN_data -type f)"
  )
  rm -rf refused
fi

# Form by form, on a fresh tree each time: where it lands, and how the
# broken file is named.
mkdir elsewhere
for form in data ./data data/ ../x/data "$work/x/data"; do
  rm -rf x && mkdir x && (cd x && make_tree)
  from=x
  case $form in ../* | /*) from=elsewhere ;; esac
  status=0
  (cd "$from" && run_recipe "$form") >out.txt 2>err.txt || status=$?
  [ "$status" -ne 0 ] || fail "$form: exit status 0 although broken.im failed"
  if [ "$recipe" = folder ]; then named="${form%/}/broken.im"; else named=data/broken.im; fi
  grep -qF "$named" err.txt || fail "$form: broken.im not named as $named: $(cat err.txt)"
  [ -z "$(strangers err.txt)" ] || fail "$form: on standard error: $(strangers err.txt)"
  echo "$good" | tr '|' '\n' | while read -r f; do
    cmp -s "$(expected "$f")" "x/$(converted "$f")" || fail "$form: x/$(converted "$f") is not x/$f converted"
  done
  leftovers=$(find . -name '.mmconv-*' -o -name 'SUN_SUN_*' -o -name 'SUN_.*' -o -name 'SUN_')
  [ -z "$leftovers" ] || fail "$form: made $leftovers"
done
rm -rf x elsewhere

make_tree
if [ "$recipe" = slurm ]; then
  # More files than an array may have tasks.
  mkdir "data/a b/many"
  i=1000
  while [ "$i" -lt 2100 ]; do
    cp seeds/sample.im "data/a b/many/f$i.im"
    good="$good|data/a b/many/f$i.im"
    i=$((i + 1))
  done
fi

# The converted copies' inode numbers: a conversion makes a new file.
inodes() {
  echo "$good" | tr '|' '\n' | while read -r f; do
    stat -c %i "$(converted "$f")" 2>/dev/null || echo none
  done
}

[ "$recipe" != hosts ] || rm -f ssh/hosts
for round in 1 2; do
  status=0
  run_recipe data >out.txt 2>err.txt || status=$?
  [ "$status" -ne 0 ] || fail "round $round: exit status 0 although broken.im failed"
  grep -q 'broken\.im' err.txt || fail "round $round: broken.im not named: $(cat err.txt)"
  [ -z "$(strangers err.txt)" ] || fail "round $round: on standard error: $(strangers err.txt)"
  echo "$good" | tr '|' '\n' | while read -r f; do
    cmp -s "$(expected "$f")" "$(converted "$f")" || fail "round $round: $(converted "$f") is not $f converted"
  done
  [ ! -e "$(converted data/broken.im)" ] || fail "round $round: broken.im has a converted copy"
  if [ "$recipe" = hosts ] && [ "$round" = 1 ]; then
    if ! grep -qx mmconv-host-1 ssh/hosts || ! grep -qx mmconv-host-2 ssh/hosts; then
      fail "not every host was reached: $(sort -u ssh/hosts)"
    fi
  fi
  leftovers=$(find . -name '.mmconv-*' -o -name 'SUN_SUN_*')
  [ -z "$leftovers" ] || fail "round $round: left $leftovers"
  if [ "$round" = 1 ]; then
    before=$(inodes)
  else
    [ "$(inodes)" = "$before" ] || fail "the second run converted files again"
  fi
done
if [ "$recipe" = hosts ]; then
  # Stopped, the recipe stops every host's run, which says its summary:
  # by Ctrl-C, SIGINT to its whole process group, or by SIGTERM to it
  # alone. Here each host watches its part, a run that never ends by
  # itself.
  mv bin/mmconv-tree bin/mmconv-tree-run
  printf '#!/bin/sh\nexec "%s" --watch "$@"\n' "$work/bin/mmconv-tree-run" >bin/mmconv-tree
  chmod +x bin/mmconv-tree
  # A job started with & ignores SIGINT, and so would the recipe: it is
  # given a process group of its own, as a terminal's foreground job is,
  # and SIGINT back.
  command -v setsid >/dev/null || harness "no setsid, to give the recipe a process group"
  env --default-signal=INT true 2>/dev/null || harness "env cannot give a job SIGINT back"
  for stop in INT:-130 TERM:143; do
    signal=${stop%:*} status=${stop#*:}
    rm -rf data SUN_data && make_tree
    setsid env --default-signal=INT sh "$examples/convert-hosts.sh" mmconv-host-1,mmconv-host-2 data >out.txt 2>err.txt &
    script=$!
    tries=0
    until [ "$(grep -c '^mmconv-tree: [0-9]* converted' err.txt)" -eq 2 ]; do
      tries=$((tries + 1))
      [ "$tries" -lt 300 ] || fail "SIG$signal: the hosts' watches never said their first summary: $(cat err.txt)"
      sleep 0.1
    done
    # The hosts' runs, as the wrapper starts them.
    runs="$build/mmconv-tree --watch --part [12]/2 -- data\$"
    # Looked for a while: through an emulator a look at the processes may
    # catch one between its wrapper and its exec.
    tries=0
    until [ "$(pgrep -c -f "$runs")" -eq 2 ]; do
      tries=$((tries + 1))
      [ "$tries" -lt 50 ] ||
        harness "SIG$signal: pgrep does not find the hosts' two runs: $(pgrep -a -f "$runs"); $(cat err.txt)"
      sleep 0.1
    done
    # The group where the status is negative.
    if [ "$status" -lt 0 ]; then status=$((-status)) && kill "-$signal" "-$script"; else kill "-$signal" "$script"; fi
    ended=0
    wait "$script" || ended=$?
    [ "$ended" -eq "$status" ] || fail "SIG$signal: exit status $ended, not $status: $(cat err.txt)"
    [ "$(grep -c '^mmconv-tree: [0-9]* converted' err.txt)" -eq 4 ] ||
      fail "SIG$signal: not every host said its summary: $(cat err.txt)"
    tries=0
    while pgrep -f "$runs" >/dev/null; do
      tries=$((tries + 1))
      [ "$tries" -lt 100 ] || fail "SIG$signal: a host's run goes on after the recipe was stopped"
      sleep 0.1
    done
    [ -z "$(strangers err.txt)" ] || fail "SIG$signal: on standard error: $(strangers err.txt)"
  done
  mv bin/mmconv-tree-run bin/mmconv-tree
fi
echo "recipe $recipe: each form of the folder, good files converted, broken.im named, nothing converted twice"
