# shellcheck shell=sh disable=SC2154
# (work, skip and harness are the sourcing test's.)
# The Slurm cluster of the Slurm tests, sourced by them: munged, slurmctld
# and the nodes' slurmd run here as root, all on 127.0.0.1, and the test's
# folder is the file system the nodes share. The test that sources this
# defines skip (prints its reason, exits 77) and harness, sets work (its
# folder), starts its own slurmd, and calls cluster_stop from its cleanup.
cluster='' munge_folder='' slurmctld_pid=''

# Waits until process PID, not a child of this shell, has ended.
gone() {
  waited=0
  while kill -0 "$1" 2>/dev/null && [ "$waited" -lt 300 ]; do
    waited=$((waited + 1))
    sleep 0.1
  done
}
# The processes but this shell that work in or hold a file of the test's
# folder or the cluster's, one find for all: a readlink of each would take
# seconds on a busy machine.
ours() {
  find /proc/[0-9]*/cwd /proc/[0-9]*/fd -maxdepth 1 \( -lname "$work" -o -lname "$work/*" \
    -o -lname "$cluster" -o -lname "$cluster/*" \) 2>/dev/null | cut -d/ -f3 | sort -u | grep -vx "$$"
}

# munged, with a key of its own, and the cluster's folder, NAME.XXXXXX
# under BUILD_DIR, into cluster. munged wants a socket folder that
# everyone can search, which mktemp's is not; its key and state stay
# private.
cluster_munge() {
  munge_folder=$(mktemp -d /tmp/mmconv-munge.XXXXXX)
  chmod 755 "$munge_folder"
  cluster=$(mktemp -d "$1/$2.XXXXXX")
  mkdir "$cluster/state" "$cluster/spool"
  mungekey --create --keyfile="$munge_folder/key" || harness "mungekey cannot make a key"
  munged --force --socket="$munge_folder/socket" --key-file="$munge_folder/key" \
    --pid-file="$munge_folder/pid" --log-file="$munge_folder/log" \
    --seed-file="$munge_folder/seed" || skip "munged does not start here: $(tail -n 1 "$munge_folder/log")"
}

# slurmctld on port PORT, SLURM_CONF its configuration: the lines both
# tests share, then the test's own from standard input (its munge socket,
# its slurmd's files and ports, its nodes and partition).
cluster_start() {
  {
    cat <<CONFIG
ClusterName=mmconv
SlurmctldHost=$(hostname)(127.0.0.1)
SlurmctldPort=$1
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
StateSaveLocation=$cluster/state
SlurmctldPidFile=$cluster/slurmctld.pid
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
MpiDefault=none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
CONFIG
    cat
  } >"$cluster/slurm.conf"
  SLURM_CONF=$cluster/slurm.conf
  export SLURM_CONF
  slurmctld -D >"$cluster/slurmctld.log" 2>&1 &
  slurmctld_pid=$!
}

# Waits until COUNT nodes are idle.
cluster_idle() {
  waited=0
  until [ "$(sinfo -h -N -o %T 2>/dev/null | grep -cx idle)" -eq "$1" ]; do
    waited=$((waited + 1))
    [ "$waited" -lt 600 ] ||
      harness "the nodes are not all idle after 60 s: $(sinfo -h -N -o '%N %T' | tr '\n' ' ')$(tail -n 3 "$cluster"/*.log)"
    sleep 0.1
  done
}

# Stops the cluster, on failure and on a signal too: slurmctld and the
# slurmd of PIDS, each by its pid and waited for before their files are
# removed (slurmctld saves its state as it stops); then the steps and tasks
# that a killed slurmd left, and the stopped ones; then munged.
cluster_stop() {
  cd /
  if [ -n "$slurmctld_pid" ]; then
    scancel --quiet --user="$(id -un)" 2>/dev/null || true
    for pid in "$@" "$slurmctld_pid"; do
      kill "$pid" 2>/dev/null || true
      kill -CONT "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    done
    for pid in $(ours); do
      kill -9 "$pid" 2>/dev/null || true
      gone "$pid"
    done
  fi
  if [ -s "$munge_folder/pid" ]; then
    pid=$(cat "$munge_folder/pid")
    kill "$pid" 2>/dev/null || true
    gone "$pid"
  fi
  rm -rf ${cluster:+"$cluster"} ${munge_folder:+"$munge_folder"}
}
