#!/usr/bin/env bash
# Runs the test suite and a short fuzzing run in R under valgrind memcheck,
# against kavri built with debugging information into a library of its own.
# Fails on any invalid read, write or free, and on any use of uninitialised
# memory or definite leak whose stack passes through kavri's code.
#
# Usage: tools/valgrind.sh [LIB]      (default: a temporary library)
# Environment: FUZZ_CALLS (fuzzing cases, default 300), FUZZ_SEED (default 1).
#
# Memory checks of R objects stop at R's own allocator: small vectors live in
# R's pages, so only overruns of vectors above 128 bytes are seen; the
# fuzzing script draws such sizes too.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=tools/instrumented-build.sh
. tools/instrumented-build.sh
scratch_library "${1:-}"

ensure_tool valgrind valgrind
install_copy "$lib" "-g -O1 -fno-omit-frame-pointer"

memcheck="valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite \
--num-callers=40 --track-origins=no"

# The memcheck reports of a log that count as faults, one block each. A frame
# of kavri shows as its library or one of its source files.
faults() {
  awk -v kavri_frame='kavri\.so|(registration|selection|forward_bic|forward_pvalue|gram|gram_kernel_portable|gram_kernel_avx2)\.cpp|gram_kernel\.h' '
    /^==[0-9]+== *$/ { flush(); next }
    /^==[0-9]+== [A-Z0-9]/ && !block { block = $0 "\n"; next }
    block { block = block $0 "\n" }
    END { flush() }
    function flush() {
      if (block ~ /Invalid (read|write|free)|Mismatched free/ ||
          (block ~ /uninitialised|definitely lost/ && block ~ kavri_frame)) {
        printf "%s\n", block
      }
      block = ""
    }
  ' "$1"
}

# Runs R under memcheck on a script with arguments; fails on a fault in the
# log or a failing exit status.
run_memcheck() {
  local name=$1 script=$2; shift 2
  local status=0
  KAVRI_VALGRIND=1 R -d "$memcheck --log-file=$scratch/$name.vg" --vanilla --slave \
    -f "$script" --args "$@" >"$scratch/$name.log" 2>&1 || status=$?
  tail -n 12 "$scratch/$name.log"
  faults "$scratch/$name.vg" >"$scratch/$name.faults"
  if [ -s "$scratch/$name.faults" ]; then
    echo "memcheck found faults in $name:" >&2
    head -n 200 "$scratch/$name.faults" >&2
    return 1
  fi
  if [ "$status" -ne 0 ]; then
    echo "$name failed under valgrind (exit status $status)" >&2
    return 1
  fi
  grep -E "ERROR SUMMARY|definitely lost" "$scratch/$name.vg" | sed "s/^==[0-9]*==/$name:/"
  echo "$name: no invalid access and no definite leak from kavri"
}

status=0
run_memcheck tests tools/run-tests.R "$lib" || status=1
run_memcheck fuzz tools/fuzz.R --lib "$lib" --calls "${FUZZ_CALLS:-300}" \
  --seed "${FUZZ_SEED:-1}" || status=1
exit "$status"
