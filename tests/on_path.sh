# Sourced by the shell tests: puts the built mmconv on the PATH, as an
# installed one would be, through a wrapper in $work/bin that runs
# $build/mmconv (through $emulator in a cross build).
mkdir "$work/bin"
printf '#!/bin/sh\nexec %s "%s" "$@"\n' "$emulator" "$build/mmconv" >"$work/bin/mmconv"
chmod +x "$work/bin/mmconv"
PATH=$work/bin:$PATH
export PATH
