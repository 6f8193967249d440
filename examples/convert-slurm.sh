#!/bin/sh
#SBATCH --job-name=mmconv
#SBATCH --output=mmconv-%A_%a.log
# Converts a list of image files with a Slurm job array, each
# task a slice of the list: task i of N takes the files i, i + N,
# i + 2N and so on, one after another. So any number of files fits
# in an array within the cluster's MaxArraySize (1001 unless set
# otherwise: scontrol show config | grep MaxArraySize), and each
# task's start is spread over many files. Take as many tasks as
# the cluster runs at once for you, its processors or your share
# of them (16 below): more only wait their turn, and each wave of
# tasks costs seconds of scheduling. Where a shared file system
# would suffer, cap the tasks running at once with %N
# (--array=1-64%16). Run these in the folder that is to hold the
# logs, on a file system the nodes share; DATA is the folder of
# image files, in any form (data, ./data, /abs/data):
#   sh convert-slurm.sh list DATA >list.txt
#   n=$(( $(wc -l <list.txt) - 1 )); [ "$n" -le 16 ] || n=16
#   job=$(sbatch --parsable --array=1-$n \
#       convert-slurm.sh list.txt)
# The first makes the folders of the converted tree beside DATA
# and lists the files not converted yet: first the folder that
# holds DATA, then one name a line below it (so no name may hold a
# line break). The second takes 16 tasks, or one a file for fewer.
# A task goes on past a failed file, names it on its log as
# "failed: FILE" and exits 1 if any failed. Once squeue -j "$job"
# lists nothing, this names every file that failed in that job,
# whether or not the cluster keeps accounting:
#   grep -h '^failed: ' "mmconv-${job%%;*}"_*.log
# (where slurmdbd keeps accounting, sacct -j "$job" shows each
# task's state too). Making the list again and submitting it again
# retries them.
if [ "${1-}" = list ]; then
    top=${2:?usage: convert-slurm.sh list DATA}
    dir=$(cd "$top" && pwd) && top=${dir##*/} && [ -n "$top" ] &&
        cd "${dir%/*}/" ||
        { echo "convert-slurm.sh: cannot list $2" >&2; exit 2; }
    find "$top" -name 'SUN_*' -prune -o -type d \
        -exec sh -c 'for d; do mkdir -p "SUN_$d"; done' sh {} + ||
        exit 2
    pwd
    find "$top" -name 'SUN_*' -prune -o -type f -name '*.im' \
        -exec sh -c 'for f; do
            [ -e "SUN_$f" ] || printf "%s\n" "$f"
        done' sh {} +
    exit
fi
list=${1:?usage: convert-slurm.sh LIST, as a task of a job array}
refuse() { echo "convert-slurm.sh: $*" >&2; exit 2; }
[ -n "${SLURM_ARRAY_TASK_ID-}" ] &&
    [ -n "${SLURM_ARRAY_TASK_COUNT-}" ] ||
    refuse "not a task of a job array (sbatch --array=1-N)"
[ -r "$list" ] || refuse "cannot read the list $list"
case $list in /*) ;; *) list=$(pwd)/$list ;; esac
count=$SLURM_ARRAY_TASK_COUNT
first=${SLURM_ARRAY_TASK_MIN:-1}
step=${SLURM_ARRAY_TASK_STEP:-1}
index=$(( (SLURM_ARRAY_TASK_ID - first) / step ))
files=$(( $(wc -l <"$list") - 1 ))
[ "$index" -lt "$files" ] ||
    refuse "task $SLURM_ARRAY_TASK_ID: $list names only $files"
cd "$(head -n 1 "$list")" || refuse "cannot enter $list's folder"
# Line 1 is the folder, the files are lines 2 on.
awk -v n="$count" -v i="$index" 'NR > 1 && (NR - 2) % n == i' \
    "$list" | {
    status=0
    while IFS= read -r f; do
        [ -e "SUN_$f" ] && continue
        mmconv "$f" >/dev/null
        [ $? -eq 1 ] || { printf 'failed: %s\n' "$f"; status=1; }
    done
    exit $status
}
