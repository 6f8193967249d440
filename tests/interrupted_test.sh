#!/bin/sh
# Interrupts each system call of a run of mmconv in turn, at the system call
# level: strace makes that one call fail with EINTR, as a signal whose
# handler returns would. The run must go on as if nothing had happened:
# exit status 1, the same report and the same converted file, nothing left
# beside it. Once with an older converted file to replace, once without.
#   interrupted_test.sh BUILD_DIR
# Exits 77 (skipped) where strace is missing or cannot trace here.
set -eu
build=$1
skip() { echo "interrupted system calls skipped: $*"; exit 77; }
fail() { echo "interrupted system calls: $*" >&2; exit 1; }
command -v strace >/dev/null || skip "strace is not installed (apt-get install strace)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$build/tests/make_fixture" sample x.im
"$build/tests/model_convert" x.im expected.im
printf 'older' >older.im

# Puts x.im's converted file as it is before a run: an older one, or none.
before() {
  rm -f SUN_x.im
  [ "$1" = none ] || cp older.im SUN_x.im
}

count=0
for target in older none; do
  # The calls that may be interrupted, and which of the calls of that name
  # each is: strace counts from the first call of the process, the
  # loader's included, and mmconv's own begin where it checks its standard
  # streams.
  before "$target"
  status=0
  strace -qq -o trace.txt "$build/mmconv" x.im >clean.txt || status=$?
  [ "$status" -eq 1 ] || skip "mmconv does not run under strace here (status $status)"
  calls=$(awk -F'(' '
    { name = $1; seen[name]++ }
    name == "fcntl" && !started { started = 1 }
    started && name !~ /^(exit_group|rt_sigaction|rt_sigprocmask|getpid|fcntl|brk|mmap|munmap|mprotect|fadvise64|getrandom|[+][+][+].*)$/ {
      print name ":" seen[name]
    }' trace.txt)
  [ -n "$calls" ] || fail "no system call found in the trace"
  for call in $calls; do
    name=${call%%:*} k=${call#*:}
    before "$target"
    status=0
    strace -qq -o /dev/null -e trace="$name" -e inject="$name:error=EINTR:when=$k" \
      "$build/mmconv" x.im >out.txt 2>err.txt || status=$?
    what="EINTR in $name, call $k, $target converted file before"
    [ "$status" -eq 1 ] || fail "$what: exit status $status: $(cat err.txt)"
    [ ! -s err.txt ] || fail "$what: $(cat err.txt)"
    cmp -s out.txt clean.txt || fail "$what: the report differs"
    cmp -s SUN_x.im expected.im || fail "$what: SUN_x.im is not x.im converted"
    left=$(find . -name '.mmconv-*')
    [ -z "$left" ] || fail "$what: left $left"
    count=$((count + 1))
  done
done
echo "interrupted system calls: $count runs, each interrupted once, each as a clean run"
