#!/usr/bin/env bash
# Installs the R packages that building, testing and benchmarking kavri need,
# from Debian's archive when running as root on Debian, otherwise from CRAN.
# Usage: tools/install-deps.sh [PKG ...]   (R package names; default: the build,
# test and vignette set). The vignettes also need pandoc, a Debian package of
# its own, installed with them.
set -euo pipefail

pkgs=("$@")
[ ${#pkgs[@]} -gt 0 ] || pkgs=(Rcpp RcppArmadillo cli Matrix testthat withr igraph data.table future future.apply parallelly processx progressr knitr rmarkdown)

# R Markdown renders through pandoc, which is no R package: it counts as
# missing while the vignette packages are asked for and pandoc is not there.
wants_pandoc=false
for p in "${pkgs[@]}"; do [ "$p" = rmarkdown ] && wants_pandoc=true; done
missing=()
$wants_pandoc && ! command -v pandoc >/dev/null 2>&1 && missing+=(pandoc)
for p in "${pkgs[@]}"; do
  Rscript -e "quit(status = !requireNamespace('$p', quietly = TRUE))" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"

if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  debs=()
  for p in "${missing[@]}"; do
    case "$p" in
      pandoc) debs+=(pandoc) ;;
      *) debs+=("r-cran-$(echo "$p" | tr '[:upper:]' '[:lower:]')") ;;
    esac
  done
  apt-get update -qq >/dev/null
  if DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${debs[@]}" >/dev/null; then
    exit 0
  fi
  echo "apt-get could not install all of ${debs[*]}; trying CRAN" >&2
fi

still=()
for p in "${missing[@]}"; do
  if [ "$p" = pandoc ]; then
    command -v pandoc >/dev/null 2>&1 || echo "pandoc is missing: install it (e.g. apt-get install pandoc) to build the vignettes" >&2
    continue
  fi
  Rscript -e "quit(status = !requireNamespace('$p', quietly = TRUE))" >/dev/null 2>&1 || still+=("$p")
done
[ ${#still[@]} -eq 0 ] && exit 0
lib=$(Rscript -e 'cat(.libPaths()[1])')
Rscript -e "install.packages(commandArgs(TRUE), lib = '$lib', repos = 'https://cloud.r-project.org')" "${still[@]}"
