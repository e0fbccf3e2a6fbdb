#!/usr/bin/env bash
# Installs the R packages that building, testing and benchmarking kavri need,
# from Debian's archive when running as root on Debian, otherwise from CRAN.
# Usage: tools/install-deps.sh [PKG ...]   (R package names; default: the build
# and test set)
set -euo pipefail

pkgs=("$@")
[ ${#pkgs[@]} -gt 0 ] || pkgs=(Rcpp RcppArmadillo cli Matrix testthat withr igraph future future.apply parallelly progressr)

missing=()
for p in "${pkgs[@]}"; do
  Rscript -e "quit(status = !requireNamespace('$p', quietly = TRUE))" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"

if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  debs=()
  for p in "${missing[@]}"; do debs+=("r-cran-$(echo "$p" | tr '[:upper:]' '[:lower:]')"); done
  apt-get update -qq >/dev/null
  if DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${debs[@]}" >/dev/null; then
    exit 0
  fi
  echo "apt-get could not install all of ${debs[*]}; trying CRAN" >&2
fi

still=()
for p in "${missing[@]}"; do
  Rscript -e "quit(status = !requireNamespace('$p', quietly = TRUE))" >/dev/null 2>&1 || still+=("$p")
done
[ ${#still[@]} -eq 0 ] && exit 0
lib=$(Rscript -e 'cat(.libPaths()[1])')
Rscript -e "install.packages(commandArgs(TRUE), lib = '$lib', repos = 'https://cloud.r-project.org')" "${still[@]}"
