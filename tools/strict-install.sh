#!/usr/bin/env bash
# Installs kavri into the library $1 (default ./lib) with -O2 -Wall -Wextra
# -pedantic. The headers of Rcpp and RcppArmadillo are included as system
# headers, so that only warnings from kavri's own sources count; any such
# warning fails the install. No -g: the debug information of Armadillo's
# templates made most of the compile time's output and of the installed
# library (the sanitizer and valgrind builds keep -g). The units compile on
# as many jobs as the machine has cores, unless MAKEFLAGS says otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/instrumented-build.sh
lib=${1:-lib}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
export MAKEFLAGS=${MAKEFLAGS:--j$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 1)}
install_copy "$lib" "-O2 -Wall -Wextra -pedantic" "" "$log"
if grep -n "warning:" "$log"; then
  echo "compiler warnings in kavri's sources" >&2; exit 1
fi
