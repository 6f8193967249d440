#!/usr/bin/env bash
# The Slurm recipe (examples/convert-slurm.sh) on a cluster of four nodes on
# this machine, and those nodes failing under it.
#
#   slurm_nodes_test.sh BUILD_DIR EXAMPLES_DIR
#
# munged, slurmctld and four slurmd (node1 to node4, one processor each,
# each on a port of its own, all on 127.0.0.1) run here; this folder is the
# file system the nodes share. Each task of an array runs the test's
# mmconv-tree wrapper, which notes the task's node and restart count and,
# while the stop file is there, stops itself before it starts mmconv-tree,
# so that the test chooses the moment a node dies: it lets a task run in
# slices of 20 ms until some of its part's copies are in place, not all, and
# then takes the node down. The rounds:
#
#  - The script's commands, as its comment gives them, on a tree of every
#    kind of image and one broken file: the tasks ran on at least two nodes
#    (as the job records say), every copy is the reference model's, and the
#    last command names the broken file, alone.
#  - A node dies mid-part (its slurmd and everything it started, killed at
#    once), with the task requeued: once Slurm has seen the node gone, the
#    task runs again from its start on another node; when the array has
#    ended, every copy is right and nothing hidden is left. Half of the
#    tree has older copies, replaced through hidden names.
#  - slurmd alone dies mid-part: its task goes on as an orphan, stopped, and
#    is let go once its requeued copy has started on another node, so that
#    both convert the same part at once, replacing every copy: still every
#    copy right.
#  - A node dies with the task not to be requeued (sbatch --no-requeue): it
#    ends as NODE_FAIL and is not run again; submitting the script again
#    converts exactly the images whose copies were not yet right, counted
#    from its tasks' summary lines.
#  - The tasks see the tree at different moments: images added after the
#    walks of two tasks and before the other two's are taken by the later
#    tasks when they fall to their parts, and by no one else; a second
#    array converts exactly the rest, nothing twice.
#
# A node dead is noticed by slurmctld some 20 s later (SlurmdTimeout=5 and
# its checks), and a requeued task waits cred_expire (5 s) before it may
# start again. Needs root, munged and Slurm's daemons and commands; exits 77
# (skipped), saying why, where one is missing. A failure of the cluster
# itself is said to be the harness's.
set -euo pipefail
build=$(cd "$1" && pwd)
examples=$(cd "$2" && pwd)
name="slurm nodes test"
fail() { echo "$name: $*" >&2; exit 1; }
skip() { echo "$name skipped: $*"; exit 77; }
harness() { echo "$name: the harness failed, not mmconv: $*" >&2; exit 1; }

for tool in munged mungekey slurmctld slurmd sbatch squeue scontrol sinfo; do
  command -v "$tool" >/dev/null || skip "no $tool (apt-get install slurm-wlm munge)"
done
[ "$(id -u)" -eq 0 ] || skip "a Slurm node's daemons run as root"

work=$(mktemp -d)
declare -A slurmd_pid=()
# shellcheck source=tests/slurm_cluster.sh
. "$(dirname "$0")/slurm_cluster.sh"
# On failure and on a signal too: the cluster stopped, the folder removed.
cleanup() {
  cluster_stop "${slurmd_pid[@]}"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# shellcheck disable=SC2034 # on_path.sh's: Slurm runs the host's binaries
emulator=''
# shellcheck source=tests/on_path.sh
. "$(dirname "$0")/on_path.sh"
# The tasks' mmconv-tree: in a task, it notes where it runs and, while the
# stop file is there, stops itself until the test lets it go.
tree=$build/mmconv-tree
cat >"$work/bin/mmconv-tree" <<WRAPPER
#!/bin/sh
[ -z "\${SLURM_ARRAY_JOB_ID-}" ] || {
  echo \$\$ >"$work/started/\$SLURM_ARRAY_JOB_ID.\$SLURM_ARRAY_TASK_ID.\${SLURM_RESTART_COUNT:-0}.\$SLURMD_NODENAME"
  [ ! -e "$work/stop" ] || kill -STOP \$\$
}
exec "$build/mmconv-tree" "\$@"
WRAPPER
mkdir "$work/started"
cd "$work"

# The images and what the reference model makes of them.
mkdir seeds
"$build/tests/make_fixture" seeds seeds || harness "make_fixture cannot write the seeds"
"$build/tests/make_fixture" small seeds/small.im || harness "make_fixture cannot write an image"
for f in sample twelve-masses no-masses odd-header header-78 small; do
  "$build/tests/model_convert" "seeds/$f.im" "seeds/$f.expected" ||
    harness "the reference model refuses seeds/$f.im"
done
# The model's copy of image $1.
expected() {
  case ${1##*/} in
    "twelve masses.im") echo seeds/twelve-masses.expected ;;
    f*.im | g*.im) echo seeds/small.expected ;;  # make_fixture's trees, and the images added
    *) echo "seeds/$(basename "$1" .im).expected" ;;
  esac
}
declare -A digest=()
for f in seeds/*.expected; do digest[$f]=$(md5sum <"$f" | cut -d' ' -f1); done

# Every image below TREE but BROKEN... has its copy below SUN_TREE, the
# model's, and the converted tree holds nothing else, nothing hidden either.
check_copies() {
  local tree=$1 what=$2 image
  shift 2
  find "$tree" -name '*.im' | sort >images.txt
  for image in "$@"; do grep -vxF "$image" images.txt >images.left || true; mv images.left images.txt; done
  sed 's|^|SUN_|' images.txt >want.txt
  find "SUN_$tree" ! -type d | sort >have.txt
  cmp -s want.txt have.txt ||
    fail "$what: the converted tree is not one copy of each image: $(diff want.txt have.txt | grep '^[<>]' | head -n 5)"
  while read -r image; do
    echo "${digest[$(expected "$image")]}  SUN_$image"
  done <images.txt >sums.txt
  md5sum -c --quiet sums.txt >bad.txt 2>&1 ||
    fail "$what: copies that are not their images converted: $(head -n 5 bad.txt)"
}

# The cluster.
cluster_munge "$build" slurm-nodes
# Five ports: two tests at once, whose pids differ, take other ones.
port=$((20000 + $$ * 5 % 19995))
cluster_start $port <<CONFIG
AuthInfo=socket=$munge_folder/socket,cred_expire=5
SlurmdSpoolDir=$cluster/spool/%n
SlurmdPidFile=$cluster/slurmd-%n.pid
SlurmdLogFile=$cluster/slurmd-%n.log
SchedulerParameters=sched_interval=2
SlurmdTimeout=5
JobRequeue=1
MinJobAge=600
MailProg=/bin/true
NodeName=node[1-4] NodeAddr=127.0.0.1 NodeHostname=$(hostname) Port=$((port + 1))-$((port + 4)) CPUs=1
PartitionName=mmconv Nodes=node[1-4] Default=YES MaxTime=INFINITE State=UP
CONFIG
start_node() {
  mkdir -p "$cluster/spool/$1"
  slurmd -D -N "$1" >>"$cluster/$1.out" 2>&1 &
  slurmd_pid[$1]=$!
}
for node in node1 node2 node3 node4; do start_node "$node"; done
cluster_idle 4

# Waits until array job $1 has left the queue (within $2 seconds).
ended() {
  local tries=0
  while [ -n "$(squeue -h -j "$1" 2>/dev/null)" ]; do
    tries=$((tries + 1))
    [ "$tries" -lt $(($2 * 10)) ] || harness "job $1 still in the queue after $2 s: $(squeue -h -j "$1")"
    sleep 0.1
  done
}
# The field $3 of task $2 of array job $1, as the job records give it.
record() {
  scontrol -o show job "${1}_$2" | tr ' ' '\n' | sed -n "s/^$3=//p"
}
# Waits until $1 tasks of job $2 have started with restart count $3, and
# prints the name each one noted: JOB.TASK.RESTARTS.NODE.
started() {
  local tries=0
  until [ "$(find started -name "$2.*.$3.*" | wc -l)" -ge "$1" ]; do
    tries=$((tries + 1))
    [ "$tries" -lt 900 ] || harness "$1 tasks of job $2 not started after 90 s: $(squeue -h -j "$2")"
    sleep 0.1
  done
  find started -name "$2.*.$3.*" -printf '%f\n'
}
# The images of part $1 of 4 of TREE, not yet up to date, with their bytes.
part_images() { "$tree" -n --part "$1/4" "$2" 2>/dev/null; }
# Lets stopped process $1, the task of part 2 of tree $2, run in slices of
# 20 ms until some of its part is converted, not all.
run_until_some_done() {
  local all left
  all=$(part_images 2 "$2" | wc -l)
  left=$all
  while [ "$left" -eq "$all" ]; do
    kill -0 "$1" 2>/dev/null || harness "the task of part 2 is gone before it converted anything"
    kill -CONT "$1"
    sleep 0.02
    kill -STOP "$1"
    left=$(part_images 2 "$2" | wc -l)
  done
  [ "$left" -gt 0 ] || harness "the task converted its whole part within 20 ms: a larger tree is needed"
}
# Every process that node $1's slurmd started and that is still there: its
# steps hold the node's log open, and their tasks below them.
processes_of() {
  local pid open_file list='' more
  for pid in $(pgrep -x slurmstepd || true); do
    for open_file in "/proc/$pid/fd"/*; do
      [ "$(readlink "$open_file" 2>/dev/null)" != "$cluster/slurmd-$1.log" ] || list="$list $pid"
    done
  done
  more=$list
  while [ -n "$more" ]; do
    # shellcheck disable=SC2086 # a list of pids
    more=$(pgrep -d ' ' -P "$(echo $more | tr ' ' ',')" || true)
    list="$list $more"
  done
  echo "$list"
}
# Lets the stopped tasks of the list go.
let_go() { local t; for t; do kill -CONT "$(cat "started/$t")" 2>/dev/null || true; done; }

# The tree of every kind of image, one broken, and more files than tasks.
make_tree() {
  mkdir -p "data/a b/deep"
  cp seeds/sample.im data/sample.im
  cp seeds/twelve-masses.im "data/twelve masses.im"
  cp seeds/no-masses.im "data/a b/no-masses.im"
  cp seeds/odd-header.im "data/a b/deep/odd-header.im"
  cp seeds/header-78.im "data/a b/deep/header-78.im"
  head -c 2000 seeds/sample.im >data/broken.im
  "$build/tests/make_fixture" tree 300 "data/a b/many" || harness "make_fixture cannot write the tree"
}
make_tree
# The commands of the script's comment, as they stand but for DATA: all but
# the last submit the job, the last names the failed files once it has ended.
cp "$examples/convert-slurm.sh" .
sed -n 's/^#   //p' convert-slurm.sh >commands.txt
[ "$(wc -l <commands.txt)" -ge 2 ] || harness "the script's comment has no commands: $(cat commands.txt)"
# Runs the script's commands on tree $1; the failures it names go to
# failed.txt, and $job is the array.
submit_commands() {
  sed '$d' commands.txt | sed "s|DATA|$1|" >submit.sh
  # shellcheck source=/dev/null # the commands of the script's comment
  . ./submit.sh
}
list_failures() {
  sed -n '$p' commands.txt >failed.sh
  # shellcheck source=/dev/null # the last command of the script's comment
  . ./failed.sh >failed.txt || true
}
# The sum of the converted counts of job $1's summary lines.
converted_by() {
  cat mmconv-"$1"_*.log | tr -d '\0' |
    sed -n 's/^mmconv-tree: \([0-9]*\) converted, [0-9]* up to date, \([0-9]*\) failed, .*/\1 \2/p' |
    awk '{ c += $1; f += $2 } END { print c + 0, f + 0 }'
}

# The script's commands on four nodes.
submit_commands data
# shellcheck disable=SC2154 # job is set by submit.sh
ended "$job" 120
list_failures
if [[ "$(cat failed.txt)" != "mmconv-tree: data/broken.im: "* ]] || [ "$(wc -l <failed.txt)" -ne 1 ]; then
  fail "the script's last command does not name data/broken.im alone: $(cat failed.txt)"
fi
check_copies data "four nodes" data/broken.im
nodes=$(for task in $(seq 1 16); do record "$job" "$task" NodeList; done | sort -u)
[ "$(echo "$nodes" | wc -l)" -ge 2 ] ||
  fail "the array's tasks all ran on $nodes, as the job records say"
echo "$name: 16 tasks on $(echo "$nodes" | tr '\n' ' ')converted the tree, broken.im named"

# The tree of the node failures: 4,000 small images, a part's worth about a
# second of one processor, and a copy of each made already.
"$build/tests/make_fixture" tree 4000 big || harness "make_fixture cannot write the tree"
"$tree" -j 2 big >/dev/null 2>&1 || harness "mmconv-tree cannot convert the tree beforehand"
# Half of the copies are older than their images, which are given a time
# an hour on from the last, and the other half absent.
later=$(date +%s)
stale() {
  later=$((later + 3600))
  touch -d "@$later" big/d0[01]*/*.im
  rm -rf SUN_big/d0[23]*
}
# Submits the array of four tasks on big, stopped at their start, and lets
# all but the second go; prints the second's node. $job is the array.
submit_stopped() {
  touch stop
  job=$(sbatch --parsable "$@" --array=1-4 convert-slurm.sh big)
  job=${job%%;*}
  started 4 "$job" 0 >tasks.txt
  victim=$(grep "^$job\.2\." tasks.txt)
  # shellcheck disable=SC2046 # names without spaces
  let_go $(grep -v "^$job\.2\." tasks.txt)
  run_until_some_done "$(cat "started/$victim")" big
  victim=${victim##*.}
}
# Waits until node $1 is down.
down() {
  local tries=0
  until sinfo -h -n "$1" -o %T | grep -q '^down'; do
    tries=$((tries + 1))
    [ "$tries" -lt 900 ] || harness "node $1 not down 90 s after it died: $(sinfo -h -n "$1" -o %T)"
    sleep 0.1
  done
}
# Kills node $1: its slurmd and every process it started, at once.
kill_node() {
  local all
  kill -STOP "${slurmd_pid[$1]}"
  all=$(processes_of "$1")
  # shellcheck disable=SC2086 # a list of pids
  kill -STOP $all 2>/dev/null || true
  all="$all $(processes_of "$1")"
  # shellcheck disable=SC2086
  { kill -9 "${slurmd_pid[$1]}" $all; wait "${slurmd_pid[$1]}"; } 2>/dev/null || true
}
revive() { start_node "$1"; cluster_idle 4; }

# A node dies, with its task requeued.
stale
submit_stopped
began=$(date +%s)
kill_node "$victim"
rerun=$(started 1 "$job" 1)
[ "${rerun##*.}" != "$victim" ] || fail "task 2 ran again on $victim, the node that died"
echo "$name: $victim died; task 2 ran again on ${rerun##*.} after $(($(date +%s) - began)) s"
let_go "$rerun"
ended "$job" 120
[ "$(record "$job" 2 Restarts)" = 1 ] || fail "task 2 has no restart in its record: $(scontrol -o show job "${job}_2")"
[ "$(converted_by "$job" | cut -d' ' -f2)" = 0 ] || fail "a node died: the tasks failed files: $(cat mmconv-"$job"_*.log)"
check_copies big "a node died, the task requeued"
revive "$victim"

# slurmd alone dies: the task goes on, its requeued copy beside it. Both
# write the task's log, each its summary at its end.
later=$((later + 3600))
touch -d "@$later" big/*/*.im
submit_stopped --open-mode=append
orphan=$(cat "started/$(grep "^$job\.2\." tasks.txt)")
{ kill -9 "${slurmd_pid[$victim]}"; wait "${slurmd_pid[$victim]}"; } 2>/dev/null || true
rerun=$(started 1 "$job" 1)
kill -0 "$orphan" 2>/dev/null || harness "the orphan of $victim ended while stopped"
let_go "$rerun"
kill -CONT "$orphan"
ended "$job" 120
gone "$orphan"
! kill -0 "$orphan" 2>/dev/null || fail "the orphan of $victim still runs 30 s after its copy ended"
[ "$(grep -c ' converted, ' "mmconv-${job}_2.log")" -eq 2 ] ||
  fail "slurmd died: task 2 has not two summaries, its and its copy's: $(cat "mmconv-${job}_2.log")"
[ "$(converted_by "$job" | cut -d' ' -f2)" = 0 ] ||
  fail "slurmd died: the tasks failed files: $(cat mmconv-"$job"_*.log)"
[ "$(record "$job" 2 Restarts)" = 1 ] || fail "task 2 has no restart in its record: $(scontrol -o show job "${job}_2")"
check_copies big "slurmd died, its task and the requeued copy at once"
echo "$name: slurmd of $victim died; its task and its copy on ${rerun##*.} converted part 2 at once"
revive "$victim"

# A node dies, with the task not to be requeued: a second submission
# converts what is left.
stale
submit_stopped --no-requeue
kill_node "$victim"
down "$victim"
ended "$job" 120
[ "$(record "$job" 2 JobState)" = NODE_FAIL ] || fail "task 2 ended as $(record "$job" 2 JobState), not NODE_FAIL"
[ -z "$(find started -name "$job.*.1.*")" ] || fail "a task ran again although not to be requeued"
rm -f stop
# The images whose copies are not yet right: absent, or not given the
# image's time.
find big -name '*.im' | while read -r image; do
  [ "$(stat -c %Y "$image")" = "$(stat -c %Y "SUN_$image" 2>/dev/null)" ] || echo "$image"
done >left.txt
[ -s left.txt ] || harness "the node's death left nothing to convert"
submit_commands big
ended "$job" 120
[ "$(converted_by "$job")" = "$(wc -l <left.txt) 0" ] ||
  fail "the second array converted and failed $(converted_by "$job"), not the $(wc -l <left.txt) images left"
check_copies big "a node died, not requeued, and the array submitted again"
echo "$name: $victim died, no requeue; the second array converted the $(wc -l <left.txt) images left"
revive "$victim"

# The tasks see the tree at different moments: two run, images are added,
# the other two run.
"$build/tests/make_fixture" tree 200 late || harness "make_fixture cannot write the tree"
job=$(sbatch --parsable --hold --array=1-4 convert-slurm.sh late)
job=${job%%;*}
scontrol release "${job}_1" "${job}_2"
started 2 "$job" 0 >/dev/null
tries=0
while [ -n "$(squeue -h -t R,CG -j "$job")" ]; do
  tries=$((tries + 1))
  [ "$tries" -lt 600 ] || harness "tasks 1 and 2 of job $job still running after 60 s"
  sleep 0.1
done
mkdir late/new
for i in $(seq 10 69); do cp seeds/small.im "late/new/g$i.im"; done
for k in 3 4; do part_images $k late; done | grep '^late/new/' | sort >later.txt
scontrol release "${job}_3" "${job}_4"
ended "$job" 60
find SUN_late/new -type f 2>/dev/null | sed 's|^SUN_||' | sort >taken.txt
cmp -s later.txt taken.txt ||
  fail "of the images added, the later tasks took $(tr '\n' ' ' <taken.txt), not those of their parts $(tr '\n' ' ' <later.txt)"
find late/new -name '*.im' | sort | grep -vxF -f taken.txt >rest.txt || true
if [ ! -s rest.txt ] || [ ! -s taken.txt ]; then
  harness "the names added did not fall to both kinds of part"
fi
find SUN_late -type f -exec stat -c '%i %n' {} + | sort >inodes.txt
submit_commands late
ended "$job" 60
[ "$(converted_by "$job")" = "$(wc -l <rest.txt) 0" ] ||
  fail "the second array converted and failed $(converted_by "$job"), not the $(wc -l <rest.txt) images the first left"
check_copies late "images added between the tasks' walks"
find SUN_late -type f -exec stat -c '%i %n' {} + | sort | grep -xF -f inodes.txt | cmp -s - inodes.txt ||
  fail "the second array converted again copies that the first had made"
echo "$name: of 60 images added between the walks, $(wc -l <taken.txt) taken by the later tasks, the $(wc -l <rest.txt) others by the second array"
