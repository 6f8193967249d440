#!/bin/sh
# Runs the power-loss test on mmconv broken in each way that the test must
# catch, one patch of this folder each, applied to a copy of the source:
#   no-fdatasync      the files' data is never flushed before they are
#                     named: neither fdatasync nor a batch's syncfs
#   no-folder-fsync   a name counts as durable once it is made: neither
#                     its folder's sync nor a later syncfs is waited for
#   in-place          the converted file is truncated and rewritten, then
#                     flushed, with no rename
# Each variant must fail the test; prints each one's counts.
#   variants.sh BUILD_DIR KERNEL_DIR [CUTS]
# BUILD_DIR is a build of the project as it stands (the fixture writer and
# the model come from there). Exits 1 if a variant passes.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
kernel=$(cd "$2" && pwd)
cuts=${3:-30}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
for patch in "$here"/*.patch; do
  name=$(basename "$patch" .patch)
  source=$scratch/$name
  mkdir -p "$source"
  (cd "$top" && git ls-files -z | xargs -0 cp --parents -t "$source")
  (cd "$source" && git apply "$patch")
  cmake -S "$source" -B "$source/build" -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$source/build" --target mmconv mmconv-tree -j "$(nproc)" >/dev/null
  if MMCONV_BINARY=$source/build/mmconv MMCONV_TREE_BINARY=$source/build/mmconv-tree \
    bash "$top/tests/powerloss_test.sh" "$build" "$kernel" "$cuts" >"$scratch/$name.txt" 2>&1; then
    echo "$name: passed, but must fail"
    status=1
  else
    echo "$name: failed, as it must"
  fi
  grep ' cuts: ' "$scratch/$name.txt" | sed 's/^/  /'
done
exit $status
