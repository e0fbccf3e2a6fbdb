#!/usr/bin/env bash
# Unpacks Debian's OpenBLAS (libopenblas0-pthread) into a private directory,
# without installing it: the system's BLAS stays as it is. The benchmark loads
# this OpenBLAS into its own measurement processes only, with LD_PRELOAD.
# apt-get download checks the package against the signed archive index.
#
# Usage: bench/fetch-openblas.sh [DIR]   (default: bench/cache/openblas)
# Prints the path of the unpacked libblas.so.3.
set -euo pipefail
dir=${1:-bench/cache/openblas}
lib="$dir/usr/lib/x86_64-linux-gnu/openblas-pthread/libblas.so.3"
if [ -e "$lib" ]; then
  echo "$lib"; exit 0
fi
mkdir -p "$dir"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get download -qq libopenblas0-pthread >/dev/null 2>&1) || {
  echo "could not download libopenblas0-pthread (run apt-get update first?)" >&2
  exit 1
}
dpkg-deb -x "$work"/libopenblas0-pthread_*.deb "$dir"
[ -e "$lib" ] || { echo "no libblas.so.3 in the OpenBLAS package" >&2; exit 1; }
echo "$lib"
