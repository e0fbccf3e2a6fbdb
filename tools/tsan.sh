#!/usr/bin/env bash
# Builds kavri with ThreadSanitizer into a library of its own and runs the
# tests of the threaded code (the engine, block mode, Kendall's tau,
# stability selection, sparse data, candidates, the workers' column store)
# with two threads in R with the TSan runtime preloaded. Any data race report
# fails the run.
#
# Usage: tools/tsan.sh [LIB]      (default: a temporary library)
#
# R on Debian is not built with TSan: only the package is instrumented, and
# TSan sees R's own memory accesses only through the functions it intercepts
# (malloc, pthread). tools/tsan-suppressions.txt lists what is left of R's
# internals, each with its reason.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=tools/instrumented-build.sh
. tools/instrumented-build.sh
scratch_library "${1:-}"

tsan_runtime=$(sanitizer_runtime libtsan.so ThreadSanitizer "package libtsan2") || exit 1

install_copy "$lib" "-g -O1 -fno-omit-frame-pointer -fsanitize=thread" "-fsanitize=thread"

# The threaded tests, each file with two threads by default (kavri.threads).
cat > "$scratch/run.R" <<'RUN'
lib <- commandArgs(TRUE)[[1]]
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(testthat))
Sys.setenv(NOT_CRAN = "true")
options(kavri.threads = 2, testthat.progress.max_fails = Inf)
# This process has the runtime; R processes it starts run without it, since
# R's shell scripts crash with it. Such processes (future's workers, children
# to interrupt) cannot load this build of kavri: their tests skip themselves
# under KAVRI_TSAN.
Sys.unsetenv("LD_PRELOAD")
# Every file runs whole: the slowest, block mode, takes about a minute here.
files <- c("test-engine.R", "test-blocks.R", "test-kavri-transform.R", "test-stability.R",
           "test-sparse.R", "test-candidates.R", "test-workers-store.R")
seconds <- numeric()
run_file <- function(f) {
  started <- proc.time()[["elapsed"]]
  result <- as.data.frame(test_file(
    file.path("tests/testthat", f), package = "kavri", load_package = "installed",
    reporter = ProgressReporter$new(show_praise = FALSE), stop_on_failure = FALSE))
  seconds[[f]] <<- proc.time()[["elapsed"]] - started
  result
}
results <- do.call(rbind, lapply(files, run_file))
cat("seconds per file:", sprintf("%s %.0f", sub("^test-(.*)[.]R$", "\\1", files), seconds),
    sep = "\n  ")
cat("\n")
failed <- sum(results$failed) + sum(results$error)
cat(sprintf("%d passed, %d failed, %d skipped\n", sum(results$passed), failed,
            sum(results$skipped)))
quit(status = if (failed > 0) 1 else 0)
RUN

# The runtime is preloaded into R's binary alone: the shell scripts of Rscript
# and R crash with it (a silent segmentation fault).
#
# The BLAS and LAPACK run on the R thread alone. An optimised BLAS that R
# uses (OpenBLAS through Debian's alternatives, MKL, BLIS) starts threads of
# its own and hands them work through spin-waits that TSan cannot see, as it
# is not instrumented: R freeing a matrix after solve() then shows as a race
# with OpenBLAS's worker (dgemm_oncopy in libopenblas.so), and kavri's
# threads reading a Gram matrix that the BLAS kernel wrote on OpenBLAS's
# threads as races in kavri's own code, whatever kavri does. kavri's worker
# threads never call the BLAS or LAPACK (src/tasks.h), so this takes nothing
# from the check of its own threads, which follow kavri.threads. A
# suppression would not do: TSan drops a report when any one frame matches,
# so one naming the BLAS would also hide a race between kavri's threads and
# a BLAS call.
r_home=$(R RHOME)
status=0
R_HOME=$r_home LD_LIBRARY_PATH=$r_home/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} \
LD_PRELOAD=$tsan_runtime \
TSAN_OPTIONS="suppressions=$PWD/tools/tsan-suppressions.txt:halt_on_error=0:exitcode=0:history_size=4" \
OPENBLAS_NUM_THREADS=1 GOTO_NUM_THREADS=1 OMP_NUM_THREADS=1 MKL_NUM_THREADS=1 \
BLIS_NUM_THREADS=1 \
KAVRI_SANITIZED=1 KAVRI_TSAN=1 \
  "$r_home/bin/exec/R" --no-echo --no-restore --no-save -f "$scratch/run.R" \
  --args "$lib" >"$scratch/tsan.log" 2>&1 || status=$?
tail -n 20 "$scratch/tsan.log"
if grep -q "WARNING: ThreadSanitizer" "$scratch/tsan.log"; then
  echo "ThreadSanitizer reports:" >&2
  grep -A40 "WARNING: ThreadSanitizer" "$scratch/tsan.log" | head -200 >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  cat "$scratch/tsan.log"
  echo "the threaded tests failed under ThreadSanitizer (exit status $status)" >&2
  exit 1
fi
echo "tsan: no ThreadSanitizer report"
