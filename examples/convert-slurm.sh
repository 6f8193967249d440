#!/bin/sh
#SBATCH --job-name=mmconv
#SBATCH --output=mmconv-%A_%a.log
# One image file per task of a Slurm job array. LIST has one file
# name per line; the folder sbatch runs in is shared by the nodes:
#   find data -name 'SUN_*' -prune -o -type f -name '*.im' \
#       -print >list.txt
#   find data -name 'SUN_*' -prune -o -type d \
#       -exec sh -c 'for d; do mkdir -p "SUN_$d"; done' sh {} +
#   sbatch --array=1-$(wc -l <list.txt) convert-slurm.sh list.txt
# A converted file is skipped, a failed task exits 1: sacct -j JOB
# shows which, and running sbatch again retries them.
list=${1:?usage: convert-slurm.sh LIST}
f=$(sed -n "${SLURM_ARRAY_TASK_ID}p" "$list")
[ -e "SUN_$f" ] && exit 0
mmconv "$f" >/dev/null
[ $? -eq 1 ] || { printf 'failed: %s\n' "$f" >&2; exit 1; }
