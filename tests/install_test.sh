#!/bin/sh
# Installs the build into a DESTDIR and converts the sample with the
# installed binary, and with mmconv-tree where the build has it (it needs
# CLI11).  Usage: install_test.sh BUILD_DIR SAMPLE [EMULATOR...]
set -eu
build=$1
sample=$2
shift 2
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
DESTDIR=$dest cmake --install "$build" --prefix /usr/local >/dev/null
test -x "$dest/usr/local/bin/mmconv" || { echo "no bin/mmconv installed"; exit 1; }
gzip -t "$dest/usr/local/share/man/man1/mmconv.1.gz" || { echo "no compressed manual page installed"; exit 1; }
test -s "$dest/usr/local/share/doc/mmconv/copyright" || { echo "no copyright file installed"; exit 1; }
gzip -t "$dest/usr/local/share/doc/mmconv/changelog.gz" || { echo "no compressed changelog installed"; exit 1; }
tree=false
[ ! -e "$build/mmconv-tree" ] || tree=true
if $tree; then
  test -x "$dest/usr/local/bin/mmconv-tree" || { echo "no bin/mmconv-tree installed"; exit 1; }
  gzip -t "$dest/usr/local/share/man/man1/mmconv-tree.1.gz" || { echo "no compressed manual page of mmconv-tree installed"; exit 1; }
else
  test ! -e "$dest/usr/local/share/man/man1/mmconv-tree.1.gz" || { echo "the manual page of mmconv-tree, not built, installed"; exit 1; }
fi
for recipe in folder hosts slurm; do
  test -s "$dest/usr/local/share/doc/mmconv/examples/convert-$recipe.sh" || { echo "no $recipe recipe installed"; exit 1; }
done
cd "$dest"
cp "$sample" sample.im
status=0
"$@" "$dest/usr/local/bin/mmconv" sample.im >report.txt || status=$?
[ "$status" -eq 1 ] || { echo "installed mmconv exited $status"; exit 1; }
[ "$(head -n 1 report.txt)" = sample.im ] || { echo "unexpected report"; exit 1; }
[ "$(wc -c <SUN_sample.im)" -eq 2528 ] || { echo "unexpected converted size"; exit 1; }
if ! $tree; then
  echo "installed, and converted the sample with mmconv (mmconv-tree is not built)"
  exit 0
fi
mkdir data
cp sample.im data/
"$@" "$dest/usr/local/bin/mmconv-tree" data 2>/dev/null || { echo "installed mmconv-tree failed"; exit 1; }
cmp -s SUN_sample.im SUN_data/sample.im || { echo "mmconv-tree's copy is not mmconv's"; exit 1; }
echo "installed, and converted the sample with mmconv and with mmconv-tree"
