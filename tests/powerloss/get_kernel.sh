#!/bin/sh
# Puts a Debian kernel for the power-loss test in FOLDER (default: kernel,
# beside this project's build folders): the package that Debian's
# linux-image-cloud-amd64 depends on today, downloaded and unpacked, never
# installed. Needs apt-get and dpkg-deb; run `apt-get update` first on a
# new machine.
#   get_kernel.sh [FOLDER]
set -eu
folder=${1:-kernel}
package=$(apt-cache depends linux-image-cloud-amd64 | awk '/Depends: linux-image-/ {print $2; exit}')
[ -n "$package" ] || { echo "get_kernel.sh: no linux-image-cloud-amd64 in apt's lists" >&2; exit 2; }
rm -rf "$folder"
mkdir -p "$folder"
download=$(mktemp -d)
trap 'rm -rf "$download"' EXIT
# apt's own user cannot write to a folder of mktemp's; the download is
# checked against the archive's signed lists all the same.
(
  cd "$download"
  apt-get download "$package" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true
)
deb=$(ls "$download"/*.deb)
dpkg-deb -x "$deb" "$folder"
echo "get_kernel.sh: $package in $folder"
