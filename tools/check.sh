#!/usr/bin/env bash
# R CMD build (which builds the vignettes) and R CMD check --no-manual in
# ./check; fails on any ERROR or WARNING that the check reports.
set -euo pipefail
rm -rf check && mkdir check && cd check
R CMD build .. >build.log 2>&1 || { cat build.log; exit 1; }
tarball=$(ls kavri_*.tar.gz)
_R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual "$tarball" >check.log 2>&1 || true
cat check.log
if grep -E "^Status: .*(ERROR|WARNING)" check.log || ! grep -q "^Status:" check.log; then
  echo "R CMD check reported errors or warnings" >&2; exit 1
fi
