#!/usr/bin/env bash
# Installs kavri into the library $1 (default ./lib) with -Wall -Wextra
# -pedantic. The headers of Rcpp and RcppArmadillo are included as system
# headers, so that only warnings from kavri's own sources count; any such
# warning fails the install.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/instrumented-build.sh
lib=${1:-lib}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
install_copy "$lib" "-g -O2 -Wall -Wextra -pedantic" "" "$log"
if grep -n "warning:" "$log"; then
  echo "compiler warnings in kavri's sources" >&2; exit 1
fi
