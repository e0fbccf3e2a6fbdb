#!/usr/bin/env bash
# Installs kavri into the library $1 with -Wall -Wextra -pedantic. The headers
# of Rcpp and RcppArmadillo are included as system headers, so that only
# warnings from kavri's own sources count; any such warning fails the install.
set -euo pipefail
lib=${1:-lib}
mkdir -p "$lib"
rcpp=$(Rscript -e 'cat(system.file("include", package = "Rcpp"))')
arma=$(Rscript -e 'cat(system.file("include", package = "RcppArmadillo"))')
makevars=$(mktemp)
log=$(mktemp)
trap 'rm -f "$makevars" "$log"' EXIT
flags="-g -O2 -Wall -Wextra -pedantic"
cat > "$makevars" <<MK
CPPFLAGS = -isystem $rcpp -isystem $arma
CXXFLAGS = $flags
CXX11FLAGS = $flags
CXX14FLAGS = $flags
CXX17FLAGS = $flags
MK
rm -f src/*.o src/*.so
if ! R_MAKEVARS_USER="$makevars" R CMD INSTALL --no-test-load --library="$lib" . >"$log" 2>&1; then
  cat "$log"; exit 1
fi
rm -f src/*.o src/*.so
if grep -n "warning:" "$log"; then
  echo "compiler warnings in kavri's sources" >&2; exit 1
fi
echo "kavri installed into $lib"
