#!/usr/bin/env bash
# Times mmconv against plain and durable copies of one synthetic image file.
#
#   bench/run.sh [MIB]   time mmconv, dd bs=1M, dd bs=1M conv=fdatasync (the
#                        durable copy), dd bs=1M conv=swab and cp on a file
#                        with a pixel block of MIB MiB (default 512)
#   bench/run.sh memory  peak memory of mmconv on 64 MiB and 4 GiB files
#   bench/run.sh small [N]
#                        N files of 10 KiB (default 2000), one process per
#                        file in a shell loop: mmconv beside cp and
#                        /bin/true, mmconv with no argument beside
#                        /bin/true, and mmconv's time split into start,
#                        syncs (timed by strace) and conversion
#   bench/run.sh tree [N]
#                        N files of 10 KiB in folders of 100 (default
#                        10000): mmconv-tree beside cp -r and a sync, and
#                        beside xargs -P(processors) mmconv
#   bench/run.sh tree-scale [N ...]
#                        N files of 10 KiB in folders of 100 (default 1000
#                        10000 100000), on all processors and on two
#                        (taskset): mmconv-tree, its default -j and -j 1, 2,
#                        4 and 8, beside cp -r and a sync, one table row for
#                        each tree and processors; with BENCH_BEFORE, the
#                        mmconv-tree it names too (a build from before a
#                        change), in the same rounds
#   bench/run.sh pair [N ...]
#                        N files of 10 KiB in folders of 100 (default 3000
#                        10000): two runs of mmconv-tree started at once on
#                        the same tree beside one run alone, on all
#                        processors and on two; both must exit 0
#   bench/run.sh tree-large
#                        4 files of 512 MiB of pixels: mmconv-tree beside
#                        xargs -P4 mmconv
#   bench/run.sh tree-many [N]
#                        N files of 10 KiB (default 100000): mmconv-tree's
#                        peak memory converting them all and in a second
#                        run, which has nothing to do, and that run's time
#   bench/run.sh noop [N]
#                        N files of 10 KiB (default 100000), all converted:
#                        mmconv-tree with nothing to do beside rsync -a
#                        --dry-run against an up-to-date copy (cp -a) and
#                        find -type f, on all processors and on two
#   bench/run.sh syscalls [N ...]
#                        N files of 10 KiB (default 1000 10000): the system
#                        calls a file of mmconv-tree converting them all and
#                        of cp -r, counted by strace -c -f, in total and for
#                        the calls mmconv-tree makes most
#   bench/run.sh watch [N]
#                        mmconv-tree --watch while N files of 10 KiB
#                        (default 20000) are written at once: every one
#                        converted, each once, and how long it took
#   bench/run.sh progress
#                        how true the progress line's time left is: 30,000
#                        files of 10 KiB and 4 of 512 MiB of pixels, the
#                        large ones walked first and then last, converted
#                        on a pseudo-terminal of 40 columns, idle, beside
#                        stress-ng --cpu 8 and on two processors; for each
#                        run, of the redraws from 20% of the run on with at
#                        least 1 s truly left, the worst factor between the
#                        time left shown and the time the run truly took
#                        yet (2.0: twice or half the truth)
#
# "cp -r" is cp -r --reflink=never (XFS and btrfs would share the blocks
# instead of copying them) and "a sync" is sync -f of the copy's file
# system, the one mmconv-tree syncs.
#
# Needs bash, CMake and a C++20 compiler (it builds mmconv and the fixture
# writer in build-bench/, no GoogleTest), dd, cmp, GNU time (Debian's
# `time` package), for `small` and `syscalls` strace, for `noop` rsync, for
# `progress` python3 (its pty module) and stress-ng; it installs those but
# python3, saying so, when it runs as root. For `progress`, BENCH_CPUS names
# the processors of the idle and loaded runs (default: all), BENCH_LOAD_CPUS
# those of the load (default: the same), BENCH_TWO the two processors
# (default: the first two of BENCH_CPUS; for the tree modes, of those this
# process may use), BENCH_RUNS the runs of each kind
# (default 2), and BENCH_TRACE a folder that keeps each run's redraws.
# BENCH_DIR names the scratch folder (default: a new one under /tmp, removed
# at the end); BENCH_ROUNDS the timed rounds (default 10, 5 for `small` and
# the tree modes).
# BENCH_COLD=1 empties the page cache before each timed run of the tree
# modes and `noop` (root only), so that the images (and for `noop` the
# copies) are read from the disk, as a tree not read since it was written
# is: without it they are still cached from their making, which spares
# every method its reads.
# BENCH_FS=ext4, xfs, btrfs or tmpfs runs the mode on a new file system of
# that type: a sparse loop file in the scratch folder (tmpfs: in memory),
# big enough for the largest N (BENCH_FS_MIB sets its size in MiB), made,
# mounted and at the end unmounted and removed. It needs root (mkfs.btrfs:
# Debian's btrfs-progs, installed then); without root the run is skipped,
# saying why, with exit status 77.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-512}
rounds=${BENCH_ROUNDS:-10}
case $mode in small | tree* | pair | noop | syscalls) rounds=${BENCH_ROUNDS:-5} ;; esac
fs=${BENCH_FS:-}
case $fs in
  "" | ext4 | xfs | btrfs | tmpfs) ;;
  *) echo "bench: BENCH_FS=$fs: not one of ext4, xfs, btrfs, tmpfs" >&2; exit 2 ;;
esac
if [ -n "$fs" ] && [ "$(id -u)" -ne 0 ]; then
  echo "bench: skipped: BENCH_FS=$fs mounts a loop file, which needs root" >&2
  exit 77
fi
cold=${BENCH_COLD:-}
if [ -n "$cold" ] && [ "$(id -u)" -ne 0 ]; then
  echo "bench: skipped: BENCH_COLD empties the page cache, which needs root" >&2
  exit 77
fi
# Installs Debian's package $2 for the missing command $1 when run as root.
need() {
  if ! command -v "$1" >/dev/null && [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    echo "bench: $1 is missing; installing Debian's $2 package" >&2
    apt-get update >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y "$2" >/dev/null
  fi
  command -v "$1" >/dev/null || { echo "bench: $1 is missing (apt-get install $2)" >&2; exit 2; }
}
need /usr/bin/time time
case $mode in small | syscalls) need strace strace ;; noop) need rsync rsync ;; esac
case $fs in xfs) need mkfs.xfs xfsprogs ;; btrfs) need mkfs.btrfs btrfs-progs ;; esac
if [ "$mode" = progress ]; then
  need stress-ng stress-ng
  command -v python3 >/dev/null || { echo "bench: python3 is missing" >&2; exit 2; }
fi

cmake -S "$top" -B "$top/build-bench" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$top/build-bench" -j "$(nproc)" --target mmconv mmconv-tree make_fixture >/dev/null
mmconv=$top/build-bench/mmconv
tree=$top/build-bench/mmconv-tree
make_fixture=$top/build-bench/tests/make_fixture

mnt=
# Unmounts and removes the file system of BENCH_FS, then the scratch files.
cleanup() {
  cd /
  if [ -n "$mnt" ]; then
    umount "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null || true
    rm -rf "$mnt" "$work/fs.img"
  fi
  if [ -n "${BENCH_DIR:-}" ]; then
    rm -rf "$work"/*.im "$work"/rss.txt "$work"/data "$work"/SUN_data "$work"/copy
  else
    rm -rf "$work"
  fi
}
if [ -n "${BENCH_DIR:-}" ]; then
  work=$BENCH_DIR
  mkdir -p "$work"
else
  work=$(mktemp -d /tmp/mmconv-bench.XXXXXX)
fi
trap cleanup EXIT
cd "$work"

if [ -n "$fs" ]; then
  # Room for the largest tree asked for, its converted copy and the file
  # system's own: 64 KiB a file, at least 1 GiB.
  largest=$(printf '%s\n' "${@:2}" 100000 | grep -E '^[0-9]+$' | sort -g | tail -1)
  fs_mib=${BENCH_FS_MIB:-$(( largest * 64 / 1024 > 1024 ? largest * 64 / 1024 : 1024 ))}
  mkdir fs
  mnt=$work/fs
  if [ "$fs" = tmpfs ]; then
    mount -t tmpfs -o "size=${fs_mib}m" tmpfs "$mnt"
  else
    truncate -s "${fs_mib}M" fs.img
    case $fs in
      ext4) mkfs.ext4 -q -F -i 8192 fs.img ;;
      xfs) mkfs.xfs -q -f fs.img ;;
      btrfs) mkfs.btrfs -q -f fs.img >/dev/null ;;
    esac
    mount -o loop fs.img "$mnt"
  fi
  cd "$mnt"
fi
# What the figures were measured on.
where="$(date -u '+%F %H:%M UTC'), load $(cut -d' ' -f1 /proc/loadavg), $(findmnt -no FSTYPE -T .) ($(if [ -n "$fs" ]; then
  [ "$fs" = tmpfs ] && echo "in memory" || echo "on a loop file"
else echo "the scratch folder"; fi)), $(uname -srm)$([ -z "$cold" ] || echo ", page cache emptied before each run")"

# Peak memory (KiB) of one run of "$@", output thrown away.
peak_kib() {
  /usr/bin/time -f '%M' -o rss.txt "$@" >/dev/null 2>&1 || true
  grep -E '^[0-9]+$' rss.txt
}

if [ "$mode" = memory ]; then
  printf '%-10s %12s\n' "pixels" "peak memory"
  for mib in 64 4096; do
    "$make_fixture" pixels "$mib" in.im
    rm -f SUN_in.im
    printf '%-10s %9s KiB\n' "$mib MiB" "$(peak_kib "$mmconv" in.im)"
    rm -f in.im SUN_in.im
  done
  exit 0
fi

# min and median of a list of microseconds
stats() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -g | awk '{a[NR]=$1} END {print a[1], (NR % 2 ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2)}'; }

if [ "$mode" = small ]; then
  n=${2:-2000}
  mkdir small && cd small
  "$make_fixture" small f.im
  files=()
  for i in $(seq -w 1 "$n"); do
    cp f.im "f$i.im"
    files+=("f$i.im")
  done
  rm f.im
  # Each loop runs one process per file, as a batch script does; its time
  # divided by the files is the figure per file.
  loop() {
    case $1 in
      mmconv) for f in "${files[@]}"; do "$mmconv" "$f" >/dev/null; done ;;
      cp) for f in "${files[@]}"; do cp "$f" "c_$f"; done ;;
      true) for f in "${files[@]}"; do /bin/true "$f"; done ;;
      start) for f in "${files[@]}"; do "$mmconv" >/dev/null; done ;;
      true-start) for f in "${files[@]}"; do /bin/true; done ;;
    esac
  }
  methods=(mmconv cp true start true-start)
  declare -A times
  syncs=
  for round in $(seq 0 "$rounds"); do  # round 0 is the warm-up
    for m in "${methods[@]}"; do
      rm -f SUN_* c_*
      sync -f . 2>/dev/null || true
      start=$(date +%s%N)
      loop "$m" 2>/dev/null || true
      end=$(date +%s%N)
      [ "$round" -eq 0 ] || times[$m]+="$(awk -v t=$((end - start)) -v n="$n" 'BEGIN {printf "%.1f", t / n / 1e3}') "
      if [ "$m" = mmconv ]; then
        converted=$(find . -name 'SUN_*' | wc -l)
        [ "$converted" -eq "$n" ] || { echo "bench: mmconv converted $converted of $n files" >&2; exit 1; }
      fi
    done
    # The syncs alone: the time spent in fdatasync and fsync, from one more
    # loop under strace, which stops mmconv at those calls only.
    rm -f SUN_*
    sync -f . 2>/dev/null || true
    # shellcheck disable=SC2016 # the loop's $0 and $f are the inner shell's
    strace -f --seccomp-bpf -c -w -e trace=fdatasync,fsync -o syncs.txt \
      bash -c 'for f; do "$0" "$f" >/dev/null; done' "$mmconv" "${files[@]}" || true
    [ "$round" -eq 0 ] ||
      syncs+="$(awk -v n="$n" '$NF == "total" {printf "%.1f", $2 * 1e6 / n}' syncs.txt) "
  done
  declare -A min med
  printf '%s files of 10 KiB, one process per file, %s rounds, %s\n' "$n" "$rounds" "$where"
  printf '%-24s %12s %12s\n' "per file" "min ms" "median ms"
  label() {
    case $1 in
      start) echo "mmconv, no argument" ;;
      true-start) echo "/bin/true, no argument" ;;
      true) echo "/bin/true" ;;
      *) echo "$1" ;;
    esac
  }
  for m in "${methods[@]}"; do
    read -r "min[$m]" "med[$m]" < <(stats "${times[$m]}")
    awk -v l="$(label "$m")" -v a="${min[$m]}" -v b="${med[$m]}" \
      'BEGIN {printf "%-24s %12.3f %12.3f\n", l, a/1e3, b/1e3}'
  done
  read -r _ sync_med < <(stats "$syncs")  # the median alone
  awk -v a="${min[mmconv]}" -v c="${min[cp]}" -v s="${min[start]}" -v t="${min[true-start]}" \
    'BEGIN {printf "mmconv / cp: %.3f   mmconv, no argument / /bin/true: %.3f   (from the minimums)\n", a/c, s/t}'
  awk -v a="${med[mmconv]}" -v c="${med[cp]}" -v s="${med[start]}" -v t="${med[true-start]}" \
    'BEGIN {printf "mmconv / cp: %.3f   mmconv, no argument / /bin/true: %.3f   (from the medians)\n", a/c, s/t}'
  awk -v a="${med[mmconv]}" -v s="${med[start]}" -v y="$sync_med" \
    'BEGIN {printf "mmconv per file (medians): start %.3f ms, syncs %.3f ms, conversion %.3f ms\n", s/1e3, y/1e3, (a-s-y)/1e3}'
  exit 0
fi

# Whether every image under data has its converted file under SUN_data,
# all equal to $1 (the images are all one file's copies).
all_converted() {
  local count sums
  count=$(find data -name '*.im' | wc -l)
  sums=$(find SUN_data -name '*.im' -exec md5sum {} + | awk '{print $1}' | sort | uniq -c)
  [ "$sums" = "$(printf '%7d %s' "$count" "$(md5sum <"$1" | awk '{print $1}')")" ] ||
    { echo "bench: not every file was converted: $sums" >&2; return 1; }
}

# Times the tree modes' methods, interleaved, each from nothing converted:
# prints each one's minimum and median seconds. Methods: tree, tree-jN, cp,
# xargs; and again, rsync and find, which change nothing, on the trees as
# they are.
time_tree() {
  local m start end
  declare -A times
  for round in $(seq 0 "$rounds"); do  # round 0 is the warm-up
    for m in "$@"; do
      case $m in
        again | rsync | find) ;;
        *)
          rm -rf SUN_data copy
          # xargs runs mmconv, which needs the folders made.
          [ "$m" != xargs ] || (cd data && find . -type d -exec mkdir -p ../SUN_data/{} \;)
          sync
          ;;
      esac
      [ -z "$cold" ] || echo 3 >/proc/sys/vm/drop_caches
      start=$(date +%s%N)
      case $m in
        tree) $pinned "$tree" data 2>/dev/null ;;
        tree-j*) $pinned "$tree" -j "${m#tree-j}" data 2>/dev/null ;;
        before) $pinned "$BENCH_BEFORE" data 2>/dev/null ;;
        pair)
          $pinned "$tree" data 2>/dev/null &
          $pinned "$tree" data 2>/dev/null || { echo "bench: a run of the pair failed" >&2; exit 1; }
          wait $! || { echo "bench: a run of the pair failed" >&2; exit 1; }
          ;;
        cp) $pinned cp -r --reflink=never data copy && sync -f copy ;;
        xargs) find data -name '*.im' -print0 | xargs -0 -n 1 -P "$jobs" "$mmconv" >/dev/null || true ;;
        again) $pinned "$tree" data 2>/dev/null ;;
        rsync) $pinned rsync -a --dry-run data/ copy/ ;;
        find) $pinned find data -type f >/dev/null ;;
      esac
      end=$(date +%s%N)
      case $m in cp | again | rsync | find) ;; *) all_converted expected.im ;; esac
      [ "$round" -eq 0 ] || times[$m]+="$(( (end - start) / 1000 )) "
    done
  done
  for m in "$@"; do
    read -r a b < <(stats "${times[$m]}")
    echo "$m $a $b"
  done
}

# The command that runs a timed one on the processors asked for: "" for all.
pinned=

# The first two processors this process may use.
two=${BENCH_TWO:-$(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{for (i = $1; i <= ($2 == "" ? $1 : $2); i++) print i}' | head -2 | paste -sd, -)}

# Stops unless the scratch file system has room for $1 images of 10 KiB and
# their converted copies, $2 times over: 13 KiB each with the folders.
need_room() {
  local avail
  avail=$(df -Pk . | awk 'NR == 2 {print $4}')
  [ "$avail" -ge $(( $1 * $2 * 13 )) ] ||
    { echo "bench: $1 images need $(( $1 * $2 * 13 / 1024 )) MiB here, $(( avail / 1024 )) MiB free" >&2; exit 2; }
}

# A tree of $1 files and the converted file of each, read into the page cache.
new_tree() {
  rm -rf data SUN_data copy one.im expected.im
  tree_files "$1"
  cat data/*/* >/dev/null 2>&1 || true
}

# Runs the timed commands on the processors $1 names ("all": on any).
pin_to() {
  pinned=
  [ "$1" = all ] || pinned="taskset -c $1"
}

# The processors $1 names, for a table: their count, or 2 and which.
processors() {
  if [ "$1" = all ]; then nproc; else echo "2 ($1)"; fi
}

# The converted file of each image of the tree modes.
tree_files() {
  "$make_fixture" tree "$1" data
  "$make_fixture" small one.im
  "$mmconv" one.im >/dev/null || true
  mv SUN_one.im expected.im
}

if [ "$mode" = tree ] || [ "$mode" = tree-large ]; then
  jobs=$(nproc)
  if [ "$mode" = tree ]; then
    n=${2:-10000}
    tree_files "$n"
    methods=(tree cp xargs)
    what="$n files of 10 KiB in folders of 100"
  else
    mkdir data
    for i in 1 2 3 4; do "$make_fixture" pixels 512 "data/p$i.im"; done
    "$make_fixture" pixels 512 one.im
    "$mmconv" one.im >/dev/null || true
    mv SUN_one.im expected.im
    jobs=4
    methods=(tree xargs)
    what="4 files of 512 MiB of pixels"
  fi
  cat data/*/* data/* >/dev/null 2>&1 || true  # into the page cache
  declare -A min med
  while read -r m a b; do min[$m]=$a; med[$m]=$b; done < <(time_tree "${methods[@]}")
  printf '%s, %s rounds, %s processors, %s\n' "$what" "$rounds" "$(nproc)" "$where"
  printf '%-34s %10s %10s\n' method "min s" "median s"
  label() {
    case $1 in
      tree) echo "mmconv-tree" ;;
      cp) echo "cp -r, then sync" ;;
      xargs) echo "xargs -P$jobs mmconv" ;;
    esac
  }
  for m in "${methods[@]}"; do
    awk -v l="$(label "$m")" -v a="${min[$m]}" -v b="${med[$m]}" \
      'BEGIN {printf "%-34s %10.3f %10.3f\n", l, a/1e6, b/1e6}'
  done
  for k in min med; do
    declare -n v=$k
    if [ "$mode" = tree ]; then
      awk -v t="${v[tree]}" -v c="${v[cp]}" -v x="${v[xargs]}" -v k="$k" \
        'BEGIN {printf "mmconv-tree / (cp -r, sync): %.3f   xargs / mmconv-tree: %.2f   (from the %s)\n", t/c, x/t, k == "min" ? "minimums" : "medians"}'
    else
      awk -v t="${v[tree]}" -v x="${v[xargs]}" -v k="$k" \
        'BEGIN {printf "mmconv-tree / xargs -P4 mmconv: %.3f   (from the %s)\n", t/x, k == "min" ? "minimums" : "medians"}'
    fi
  done
  exit 0
fi

if [ "$mode" = tree-scale ]; then
  sizes=("${@:2}")
  [ ${#sizes[@]} -gt 0 ] || sizes=(1000 10000 100000)
  methods=(tree tree-j1 tree-j2 tree-j4 tree-j8 cp)
  [ -z "${BENCH_BEFORE:-}" ] || methods+=(before)
  printf 'files of 10 KiB in folders of 100, %s rounds, medians in seconds, %s\n' "$rounds" \
    "$where"
  printf '%-7s %-11s %8s %8s %8s %8s %8s %8s %9s %8s' files processors default -j1 -j2 \
    -j4 -j8 "cp, sync" "default/" "fastest/"
  [ -z "${BENCH_BEFORE:-}" ] && echo || printf ' %8s %8s\n' before "before/"
  for n in "${sizes[@]}"; do
    new_tree "$n"
    for cpus in all "$two"; do
      pin_to "$cpus"
      declare -A med=()
      while read -r m _ b; do med[$m]=$b; done < <(time_tree "${methods[@]}")
      fastest=$(for m in tree-j1 tree-j2 tree-j4 tree-j8 tree; do echo "${med[$m]}"; done | sort -g | head -1)
      awk -v n="$n" -v c="$(processors "$cpus")" -v t="${med[tree]}" \
        -v j1="${med[tree-j1]}" -v j2="${med[tree-j2]}" -v j4="${med[tree-j4]}" \
        -v j8="${med[tree-j8]}" -v p="${med[cp]}" -v f="$fastest" \
        'BEGIN {printf "%-7s %-11s %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f", n, c, t/1e6, j1/1e6, j2/1e6, j4/1e6, j8/1e6, p/1e6, t/p, t/f}'
      if [ -z "${BENCH_BEFORE:-}" ]; then
        echo
      else
        awk -v b="${med[before]}" -v p="${med[cp]}" 'BEGIN {printf " %8.3f %8.3f\n", b/1e6, b/p}'
      fi
    done
  done
  echo "default/: the default -j against cp -r and a sync; fastest/: against the fastest -j"
  [ -z "${BENCH_BEFORE:-}" ] || echo "before: $BENCH_BEFORE with its default -j; before/: it against cp -r and a sync"
  exit 0
fi

if [ "$mode" = pair ]; then
  sizes=("${@:2}")
  [ ${#sizes[@]} -gt 0 ] || sizes=(3000 10000)
  printf 'files of 10 KiB in folders of 100, %s rounds, medians in seconds, %s\n' "$rounds" \
    "$where"
  printf '%-7s %-11s %8s %8s %8s\n' files processors alone pair "pair/"
  for n in "${sizes[@]}"; do
    new_tree "$n"
    for cpus in all "$two"; do
      pin_to "$cpus"
      declare -A med=()
      while read -r m _ b; do med[$m]=$b; done < <(time_tree tree pair)
      awk -v n="$n" -v c="$(processors "$cpus")" \
        -v t="${med[tree]}" -v p="${med[pair]}" \
        'BEGIN {printf "%-7s %-11s %8.3f %8.3f %8.3f\n", n, c, t/1e6, p/1e6, p/t}'
    done
  done
  echo "pair/: the two runs at once against one alone"
  exit 0
fi

if [ "$mode" = tree-many ]; then
  n=${2:-100000}
  need_room "$n" 2
  tree_files "$n"
  sync
  peak=$(peak_kib "$tree" data)
  all_converted expected.im
  peak_again=$(peak_kib "$tree" data)
  again=
  for round in $(seq 0 "$rounds"); do
    start=$(date +%s%N)
    "$tree" data 2>/dev/null
    end=$(date +%s%N)
    [ "$round" -eq 0 ] || again+="$(( (end - start) / 1000 )) "
  done
  read -r a b < <(stats "$again")
  printf '%s files of 10 KiB in folders of 100, %s processors, %s\n' "$n" "$(nproc)" "$where"
  printf 'mmconv-tree, converting them all: peak memory %s KiB\n' "$peak"
  printf 'mmconv-tree again, nothing to do: peak memory %s KiB\n' "$peak_again"
  awk -v a="$a" -v b="$b" -v r="$rounds" \
    'BEGIN {printf "mmconv-tree again, nothing to do: min %.3f s, median %.3f s (%d rounds)\n", a/1e6, b/1e6, r}'
  exit 0
fi

if [ "$mode" = noop ]; then
  n=${2:-100000}
  need_room "$n" 3
  tree_files "$n"
  "$tree" data 2>/dev/null
  all_converted expected.im
  cp -a data copy  # rsync's up-to-date copy: the same sizes and times
  [ -z "$(rsync -a --dry-run -i data/ copy/)" ] ||
    { echo "bench: rsync finds the copy out of date" >&2; exit 1; }
  sync
  printf '%s files of 10 KiB in folders of 100, all converted, %s rounds, medians in seconds, %s\n' \
    "$n" "$rounds" "$where"
  printf '%-11s %12s %12s %12s %9s %9s\n' processors mmconv-tree "rsync -n" "find" "/rsync" "/find"
  for cpus in all "$two"; do
    pin_to "$cpus"
    declare -A med=()
    while read -r m _ b; do med[$m]=$b; done < <(time_tree again rsync find)
    awk -v c="$(processors "$cpus")" -v t="${med[again]}" \
      -v r="${med[rsync]}" -v f="${med[find]}" \
      'BEGIN {printf "%-11s %12.3f %12.3f %12.3f %9.3f %9.3f\n", c, t/1e6, r/1e6, f/1e6, t/r, t/f}'
  done
  echo "rsync -n: rsync -a --dry-run data/ copy/; find: find data -type f"
  exit 0
fi

if [ "$mode" = syscalls ]; then
  sizes=("${@:2}")
  [ ${#sizes[@]} -gt 0 ] || sizes=(1000 10000)
  # The calls of one strace -c -f table: "name count" a line, and "total".
  calls() { awk '$4 ~ /^[0-9]+$/ && $NF != "syscall" {print $NF, $4}' "$1"; }
  for n in "${sizes[@]}"; do
    rm -rf data SUN_data copy one.im expected.im
    tree_files "$n"
    cat data/*/* >/dev/null 2>&1 || true  # into the page cache
    sync
    strace -f -c -o tree-calls.txt "$tree" data 2>/dev/null
    all_converted expected.im
    strace -f -c -o cp-calls.txt cp -r --reflink=never data copy
    printf '%s files of 10 KiB in folders of 100, system calls a file (strace -c -f), %s processors, %s\n' \
      "$n" "$(nproc)" "$where"
    printf '%-20s %12s %12s\n' call mmconv-tree "cp -r"
    # The calls either makes most, mmconv-tree's first.
    top() { calls "$1" | awk '$1 != "total"' | sort -k2,2gr | head -"$2" | cut -d' ' -f1; }
    { top tree-calls.txt 12; top cp-calls.txt 8; } | awk '!seen[$1]++' | while read -r name; do
      awk -v c="$name" -v n="$n" -v t="$(calls tree-calls.txt | awk -v c="$name" '$1 == c {print $2}')" \
        -v p="$(calls cp-calls.txt | awk -v c="$name" '$1 == c {print $2}')" \
        'BEGIN {printf "%-20s %12.2f %12.2f\n", c, t / n, p / n}'
    done
    awk -v n="$n" -v t="$(calls tree-calls.txt | awk '$1 == "total" {print $2}')" \
      -v p="$(calls cp-calls.txt | awk '$1 == "total" {print $2}')" \
      'BEGIN {printf "%-20s %12.2f %12.2f\n", "total", t / n, p / n}'
  done
  exit 0
fi

if [ "$mode" = watch ]; then
  n=${2:-20000}
  "$make_fixture" small one.im
  "$mmconv" one.im >/dev/null || true
  mv SUN_one.im expected.im
  mkdir data
  "$tree" --watch --report data >reports.txt 2>watch.txt &
  watcher=$!
  trap 'kill "$watcher" 2>/dev/null; cleanup' EXIT
  until [ -s watch.txt ]; do sleep 0.05; done  # the first sweep's summary
  start=$(date +%s%N)
  "$make_fixture" tree "$n" data
  written=$(date +%s%N)
  until [ "$(grep -c '^data/' reports.txt)" -ge "$n" ]; do
    sleep 0.05
    kill -0 "$watcher" || { echo "bench: the watch ended: $(cat watch.txt)" >&2; exit 1; }
  done
  end=$(date +%s%N)
  sleep 2  # time for a second conversion of any file to show
  kill -TERM "$watcher"
  wait "$watcher" 2>/dev/null || true
  all_converted expected.im
  reported=$(grep -c '^data/' reports.txt)
  once=$(grep '^data/' reports.txt | sort -u | wc -l)
  printf '%s files of 10 KiB written at once into a watched folder, %s\n' "$n" "$where"
  awk -v w=$((written - start)) -v e=$((end - start)) \
    'BEGIN {printf "written in %.2f s, the last converted %.2f s after the first was begun\n", w/1e9, e/1e9}'
  echo "converted: $once different files, $reported conversions"
  grep -v '^mmconv-tree: 0 converted' watch.txt || true
  [ "$once" -eq "$n" ] && [ "$reported" -eq "$n" ]
  exit 0
fi

if [ "$mode" = progress ]; then
  tree_files 30000
  mkdir data/a-large
  for i in 1 2 3 4; do "$make_fixture" pixels 512 "data/a-large/p$i.im"; done
  cat data/*/* >/dev/null 2>&1 || true  # into the page cache
  # The processors as ranges and lists ("2-14", "2,3") turned into one list.
  cpu_list() { tr ',' '\n' <<<"$1" | awk -F- '{for (i = $1; i <= ($2 == "" ? $1 : $2); i++) print i}' | paste -sd, -; }
  # And back: "2,3,4,5" as "2-5".
  compact() { tr ',' '\n' <<<"$1" | awk 'NR == 1 {a = b = $1; next} $1 == b + 1 {b = $1; next} {printf "%s%s,", a, (a == b ? "" : "-" b); a = b = $1} END {printf "%s%s\n", a, (a == b ? "" : "-" b)}'; }
  cpus=$(cpu_list "${BENCH_CPUS:-$(taskset -pc $$ | sed 's/.*: //')}")
  load_cpus=$(cpu_list "${BENCH_LOAD_CPUS:-$cpus}")
  two=${BENCH_TWO:-$(cut -d, -f1-2 <<<"$cpus")}
  runs=${BENCH_RUNS:-2}
  # One run on a pseudo-terminal of 40 columns: each redraw's time since
  # the start and the time left it shows (-1 for --:--), then "end" and the
  # run's length; and the worst factor of the redraws that count.
  cat >on_terminal.py <<'PY'
import fcntl, os, pty, re, struct, sys, termios, time
columns, trace, argv = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
start = time.monotonic()
pid, fd = pty.fork()
if pid == 0:
    fcntl.ioctl(2, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    os.execvp(argv[0], argv)
raw, redraws, widest = b"", [], 0
drawn = re.compile(rb"\r([^\r\n]*?)\x1b\[K")
while True:
    try:
        chunk = os.read(fd, 65536)
    except OSError:  # EIO: no process holds the terminal
        break
    if not chunk:
        break
    now = time.monotonic() - start
    raw += chunk
    at = 0
    for m in drawn.finditer(raw):
        at = m.end()
        line = m.group(1).decode()
        widest = max(widest, len(line))
        left = re.search(r"(?:(\d+):)?(\d+):(\d\d) left", line)
        if left:
            redraws.append((now, int(left[1] or 0) * 3600 + int(left[2]) * 60 + int(left[3]), line))
        elif "--:-- left" in line:
            redraws.append((now, -1, line))
    raw = raw[at:]
status = os.waitpid(pid, 0)[1]
end = time.monotonic() - start
with open(trace, "w") as out:
    for t, left, line in redraws:
        out.write("%.3f %d %.3f %s\n" % (t, left, end - t, line))
    out.write("end %.3f\n" % end)
# The redraws that count: from 20% of the run on, with at least 1 s truly
# left (the time is shown in whole seconds, rounded up, so below that any
# figure is off by more than 2). "--:--" among them counts as infinite.
worst, worst_at, tail = 1.0, None, 1.0
for t, left, _ in redraws:
    true_left = end - t
    if t < 0.2 * end:
        continue
    factor = float("inf") if left <= 0 else max(left / true_left, true_left / left)
    if true_left < 1:
        tail = max(tail, factor)
        continue
    if factor > worst:
        worst, worst_at = factor, (t, left, true_left)
where = "" if worst_at is None else "at %.1f s: %d s shown, %.1f s true" % worst_at
print("%.1f %d %d %.2f %.2f %s" % (end, len(redraws), widest, worst, tail,
                                   "exit %d" % os.waitstatus_to_exitcode(status) if status else where))
PY
  printf '4 files of 512 MiB among 30000 of 10 KiB, 40 columns, %s processors, %s\n' "$(nproc)" \
    "$(uname -srm)"
  printf '%-6s %-5s %-10s %6s %6s %6s %6s %6s %6s  %s\n' large run processors load "run s" \
    draws widest worst "<1 s" "the worst redraw"
  for round in $(seq 1 "$runs"); do
    for where in first last; do
      # The walk takes names in byte order: a-large before d000, z-large after.
      if [ "$where" = first ]; then
        [ -d data/a-large ] || mv data/z-large data/a-large
      else
        [ -d data/z-large ] || mv data/a-large data/z-large
      fi
      for kind in idle load two; do
        rm -rf SUN_data
        sync
        stress=
        if [ "$kind" = load ]; then
          taskset -c "$load_cpus" stress-ng --cpu 8 --quiet &
          stress=$!
          sleep 1
        fi
        on=$cpus
        [ "$kind" = two ] && on=$two
        read -r seconds redraws widest worst tail rest < <(python3 on_terminal.py 40 \
          "${BENCH_TRACE:-.}/progress-$where-$kind-$round.txt" taskset -c "$on" "$tree" data)
        load=$(cut -d' ' -f1 /proc/loadavg)
        [ -z "$stress" ] || { kill "$stress"; wait "$stress" 2>/dev/null || true; }
        converted=$(find SUN_data -name '*.im' | wc -l)
        [ "$converted" -eq 30004 ] || { echo "bench: $converted of 30004 files converted" >&2; exit 1; }
        printf '%-6s %-5s %-10s %6s %6s %6s %6s %6s %6s  %s\n' "$where" "$kind" \
          "$(compact "$on")" "$load" "$seconds" "$redraws" "$widest" "$worst" "$tail" "$rest"
      done
    done
  done
  echo "worst: of the redraws from 20% of the run on with 1 s or more left, the largest factor"
  echo "between the time left shown and the truth; <1 s: the same for the redraws after those;"
  echo "load: the load average (1 minute) as the run ended; load runs: stress-ng --cpu 8 on $(compact "$load_cpus")"
  exit 0
fi

mib=$mode
header=2048  # the fixture's header size
"$make_fixture" pixels "$mib" in.im
cat in.im >/dev/null  # into the page cache

methods=(mmconv copy durable swab cp)
declare -A out=([mmconv]=SUN_in.im [copy]=copy.im [durable]=durable.im [swab]=swab.im [cp]=cp.im)
# Runs method $1 under GNU time, its peak memory and times into rss.txt.
timed() {
  case $1 in
    mmconv) set -- "$mmconv" in.im ;;
    copy) set -- dd if=in.im of=copy.im bs=1M status=none ;;
    durable) set -- dd if=in.im of=durable.im bs=1M conv=fdatasync status=none ;;
    swab) set -- dd if=in.im of=swab.im bs=1M conv=swab status=none ;;
    cp) set -- cp in.im cp.im ;;
  esac
  /usr/bin/time -f '%M %U %S' -o rss.txt "$@"
}
declare -A times rss cpu

for round in $(seq 0 "$rounds"); do  # round 0 is the warm-up
  for m in "${methods[@]}"; do
    rm -f "${out[$m]}"
    sync -f . 2>/dev/null || true
    start=$(date +%s%N)
    status=0
    timed "$m" >/dev/null || status=$?
    end=$(date +%s%N)
    expected=0
    [ "$m" = mmconv ] && expected=1  # mmconv's exit status for a completed conversion
    [ "$status" -eq "$expected" ] || { echo "bench: $m exited $status" >&2; exit 1; }
    if [ "$round" -gt 0 ]; then
      times[$m]+="$(( (end - start) / 1000 )) "
      read -r "rss[$m]" user sys < <(grep -E '^[0-9]+ ' rss.txt)
      cpu[$m]+="$(awk -v u="$user" -v s="$sys" 'BEGIN {printf "%d", (u + s) * 1e6}') "
    fi
  done
done

if ! cmp -s -i "$header:$header" SUN_in.im swab.im; then
  echo "bench: mmconv's pixel block differs from dd conv=swab's" >&2
  exit 1
fi

declare -A min med cpu_min cpu_med
printf '%s MiB of pixels, %s rounds, %s\n' "$mib" "$rounds" "$where"
printf '%-8s %10s %10s %10s %12s %12s %12s\n' method "min s" "median s" "MiB/s" "peak KiB" \
  "cpu min s" "cpu median s"
for m in "${methods[@]}"; do
  read -r "min[$m]" "med[$m]" < <(stats "${times[$m]}")
  read -r "cpu_min[$m]" "cpu_med[$m]" < <(stats "${cpu[$m]}")
  awk -v n="$m" -v a="${min[$m]}" -v b="${med[$m]}" -v mib="$mib" -v r="${rss[$m]}" \
    -v c="${cpu_min[$m]}" -v d="${cpu_med[$m]}" \
    'BEGIN {printf "%-8s %10.4f %10.4f %10.0f %12s %12.2f %12.2f\n", n, a/1e6, b/1e6, mib/(a/1e6), r, c/1e6, d/1e6}'
done
awk -v a="${min[mmconv]}" -v c="${min[copy]}" -v d="${min[durable]}" -v s="${min[swab]}" \
  'BEGIN {printf "mmconv / copy: %.3f   mmconv / durable: %.3f   conv=swab / mmconv: %.3f   (from the minimums)\n", a/c, a/d, s/a}'
awk -v a="${med[mmconv]}" -v c="${med[copy]}" -v d="${med[durable]}" \
  'BEGIN {printf "mmconv / copy: %.3f   mmconv / durable: %.3f   (from the medians)\n", a/c, a/d}'
