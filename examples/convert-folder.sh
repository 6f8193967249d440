#!/bin/sh
# Converts each image file (*.im) of FOLDER (default: the current
# folder) that has no converted copy yet, beside it as SUN_<name>.
# Goes on past a failure; names the failed files, with their
# folder, at the end and exits 1 if any failed. Run it again to
# retry them.
folder=${1:-.}
cd "$folder" || exit 2
failed=
for f in *.im; do
    case $f in SUN_*) continue ;; esac   # a converted copy
    [ -f "$f" ] || continue              # no image file at all
    [ -e "SUN_$f" ] && continue          # converted already
    mmconv "$f" >/dev/null
    [ $? -eq 1 ] || failed="$failed  ${folder%/}/$f
"
done
if [ -n "$failed" ]; then
    printf 'failed:\n%s' "$failed" >&2
    exit 1
fi
