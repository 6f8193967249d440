#!/bin/sh
# The manual pages as man shows them at 80 columns: rendered with tbl,
# each must give no warning and no line wider than 80, and one of them
# must show each batch script of examples/ verbatim.
#   Usage: manual_test.sh EXAMPLES_DIR PAGE...
set -eu
examples=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LC_ALL=C.UTF-8
strip() { sed 's/^ *//; s/ *$//' "$1"; }
for page; do
  groff -ww -man -t -Tutf8 -rLL=80n -P-cbou "$page" >"$work/page.txt" 2>"$work/warnings.txt"
  if [ -s "$work/warnings.txt" ]; then
    echo "$page:"
    cat "$work/warnings.txt"
    exit 1
  fi
  width=$(wc -L <"$work/page.txt")
  [ "$width" -le 80 ] || { echo "$page: a line of $width columns"; exit 1; }
  strip "$work/page.txt" >>"$work/pages.stripped"
  echo >>"$work/pages.stripped"
done
for script in "$examples"/*.sh "$examples"/*.service; do
  strip "$script" >"$work/script.stripped"
  awk 'NR == FNR { want[++n] = $0; next }
       { line[++m] = $0 }
       END {
         for (i = 1; i + n - 1 <= m; i++) {
           for (j = 1; j <= n && line[i + j - 1] == want[j]; j++) {}
           if (j > n) exit 0
         }
         exit 1
       }' "$work/script.stripped" "$work/pages.stripped" ||
    { echo "no manual page shows $script as it is"; exit 1; }
done
echo "manual pages: no warnings, 80 columns, every example shown as it is"
