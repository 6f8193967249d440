#!/bin/sh
#SBATCH --job-name=mmconv
#SBATCH --output=mmconv-%A_%a.log
# Converts the trees of image files DIR... with a Slurm job
# array: task i of N takes the files that fall to part i of N
# (mmconv-tree --part), so the tasks share the trees with no list
# to make, and each converts its files on the processors Slurm
# gives it. Take as many tasks as the cluster runs at once for you
# (16 below). Run these in the folder that is to hold the logs, on
# a file system the nodes share; DATA is the folder of image
# files, in any form (data, ./data, /abs/data):
#   job=$(sbatch --parsable --array=1-16 convert-slurm.sh DATA)
# Once squeue -j "$job" lists nothing, this names every file that
# failed in that job:
#   grep -h -v ' converted, ' "mmconv-${job%%;*}"_*.log
# Submitting it again converts what is not up to date: after
# tasks that failed, or that ended NODE_FAIL under sbatch
# --no-requeue (with --requeue, Slurm's default, the tasks of a
# node that dies run again on another node by themselves).
count=${SLURM_ARRAY_TASK_COUNT-}
if [ -z "${SLURM_ARRAY_TASK_ID-}" ] || [ -z "$count" ]; then
    echo "convert-slurm.sh: not a task of a job array" \
        "(sbatch --array=1-N)" >&2
    exit 2
fi
first=${SLURM_ARRAY_TASK_MIN:-1} step=${SLURM_ARRAY_TASK_STEP:-1}
last=${SLURM_ARRAY_TASK_MAX:-$SLURM_ARRAY_TASK_ID}
# Task ids evenly spaced, so that each gives a part of its own.
if [ $(( (last - first) / step + 1 )) -ne "$count" ] ||
    [ $(( (SLURM_ARRAY_TASK_ID - first) % step )) -ne 0 ]; then
    echo "convert-slurm.sh: the array's task ids must be evenly" \
        "spaced (--array=1-16, --array=0-30:2)" >&2
    exit 2
fi
part=$(( (SLURM_ARRAY_TASK_ID - first) / step + 1 ))
exec mmconv-tree -j "${SLURM_CPUS_ON_NODE:-1}" \
    --part "$part/$count" "$@"
