#!/bin/sh
# The manual page as man shows it at 80 columns: rendered with tbl, it must
# give no warning and no line wider than 80, and show every batch script of
# examples/ verbatim.  Usage: manual_test.sh PAGE EXAMPLES_DIR
set -eu
page=$1 examples=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LC_ALL=C.UTF-8
groff -ww -man -t -Tutf8 -rLL=80n -P-cbou "$page" >"$work/page.txt" 2>"$work/warnings.txt"
if [ -s "$work/warnings.txt" ]; then
  cat "$work/warnings.txt"
  exit 1
fi
width=$(wc -L <"$work/page.txt")
[ "$width" -le 80 ] || { echo "a line of $width columns"; exit 1; }
strip() { sed 's/^ *//; s/ *$//' "$1"; }
strip "$work/page.txt" >"$work/page.stripped"
for script in "$examples"/*.sh; do
  strip "$script" >"$work/script.stripped"
  awk 'NR == FNR { want[++n] = $0; next }
       { line[++m] = $0 }
       END {
         for (i = 1; i + n - 1 <= m; i++) {
           for (j = 1; j <= n && line[i + j - 1] == want[j]; j++) {}
           if (j > n) exit 0
         }
         exit 1
       }' "$work/script.stripped" "$work/page.stripped" ||
    { echo "the manual page does not show $script as it is"; exit 1; }
done
echo "manual page: no warnings, 80 columns, every example shown as it is"
