#!/bin/sh
# Installs the build into a DESTDIR and converts the sample with the
# installed binary.  Usage: install_test.sh BUILD_DIR SAMPLE [EMULATOR...]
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
test -s "$dest/usr/local/share/doc/mmconv/examples/convert-watch.sh" || { echo "no watch recipe installed"; exit 1; }
test -s "$dest/usr/local/share/doc/mmconv/examples/convert-folder.sh" || { echo "no examples installed"; exit 1; }
cd "$dest"
cp "$sample" sample.im
status=0
"$@" "$dest/usr/local/bin/mmconv" sample.im >report.txt || status=$?
[ "$status" -eq 1 ] || { echo "installed mmconv exited $status"; exit 1; }
[ "$(head -n 1 report.txt)" = sample.im ] || { echo "unexpected report"; exit 1; }
[ "$(wc -c <SUN_sample.im)" -eq 2528 ] || { echo "unexpected converted size"; exit 1; }
echo "installed and converted the sample"
