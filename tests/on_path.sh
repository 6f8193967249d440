# shellcheck shell=sh disable=SC2154
# (work, build and emulator are the sourcing test's.)
# Sourced by the shell tests: puts the built mmconv and mmconv-tree on the
# PATH, as installed ones would be, through wrappers in $work/bin that run
# them from $build (through $emulator in a cross build).
mkdir "$work/bin"
for program in mmconv mmconv-tree; do
  printf '#!/bin/sh\nexec %s "%s" "$@"\n' "$emulator" "$build/$program" >"$work/bin/$program"
  chmod +x "$work/bin/$program"
done
PATH=$work/bin:$PATH
export PATH
