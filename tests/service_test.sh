#!/bin/sh
# The watch's systemd unit of examples/, as systemd reads it: an instance
# of it, with the built mmconv-tree in place of the installed one (the
# manual page it names is checked by the manual page's own test), must
# give systemd-analyze no complaint.
#   Usage: service_test.sh EXAMPLES_DIR BUILD_DIR
set -eu
examples=$1
build=$2
command -v systemd-analyze >/dev/null || { echo "skipped: no systemd-analyze (apt-get install systemd)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unit=mmconv-tree-watch@.service
sed -e "s|/usr/bin/mmconv-tree|$build/mmconv-tree|" -e '/^Documentation=/d' \
    "$examples/$unit" >"$work/$unit"
ln -s "$unit" "$work/mmconv-tree-watch@data-incoming.service"
if ! systemd-analyze verify "$work/mmconv-tree-watch@data-incoming.service" >"$work/said" 2>&1 ||
    [ -s "$work/said" ]; then
  echo "systemd-analyze verify, on $unit:"
  cat "$work/said"
  exit 1
fi
echo "$unit: systemd-analyze verify says nothing"
