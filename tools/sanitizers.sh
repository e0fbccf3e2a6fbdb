#!/usr/bin/env bash
# Builds kavri with AddressSanitizer and UndefinedBehaviorSanitizer into a
# library of its own, then runs the test suite and the fuzzing script in R with
# the ASan runtime preloaded. Any sanitizer report fails the run.
#
# Usage: tools/sanitizers.sh [LIB]      (default: a temporary library)
# Environment: FUZZ_CALLS (calls per seed, default 4000), FUZZ_ENGINE_CALLS
# (the engine's fuzzing script, default a fifth of FUZZ_CALLS), FUZZ_SEED
# (extra seed for the fuzzing scripts, default: a random one, printed).
#
# R on Debian is not built with ASan, so only the package is instrumented and
# the runtime is loaded first by LD_PRELOAD. Leak detection is off: R keeps
# memory until exit by design, and valgrind (tools/valgrind.sh) looks for the
# package's own leaks instead. An allocation too large for memory returns
# NULL as malloc does, so that exhausted memory is tested as R meets it.
# UBSan reports are fatal (-fno-sanitize-recover).
set -euo pipefail
cd "$(dirname "$0")/.."
calls=${FUZZ_CALLS:-4000}
# shellcheck source=tools/instrumented-build.sh
. tools/instrumented-build.sh
scratch_library "${1:-}"

asan_runtime=$(sanitizer_runtime libasan.so AddressSanitizer "packages libasan8, libubsan1") || exit 1

flags="-g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all"
install_copy "$lib" "$flags" "-fsanitize=address,undefined"

# Runs "$@" under the ASan runtime with its output in $scratch/$name.log;
# fails when the command fails or when the log holds a sanitizer report.
run_sanitized() {
  local name=$1; shift
  local status=0
  LD_PRELOAD=$asan_runtime \
  ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:exitcode=86 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=87 \
  KAVRI_SANITIZED=1 \
    "$@" >"$scratch/$name.log" 2>&1 || status=$?
  tail -n 15 "$scratch/$name.log"
  if grep -qE "ERROR: AddressSanitizer|runtime error:|SUMMARY: (Address|UndefinedBehavior)Sanitizer" \
      "$scratch/$name.log"; then
    echo "sanitizer report in $name:" >&2
    grep -A40 -m1 -E "ERROR: AddressSanitizer|runtime error:" "$scratch/$name.log" >&2
    return 1
  fi
  if [ "$status" -ne 0 ]; then
    cat "$scratch/$name.log"
    echo "$name failed under the sanitizers (exit status $status)" >&2
    return 1
  fi
  echo "$name: no sanitizer report"
}

status=0
run_sanitized tests Rscript tools/run-tests.R "$lib" || status=1
run_sanitized fuzz Rscript tools/fuzz.R --lib "$lib" --calls "$calls" \
  --seed 1 --seed "${FUZZ_SEED:-random}" || status=1
run_sanitized fuzz-engine Rscript tools/fuzz-engine.R --lib "$lib" \
  --calls "${FUZZ_ENGINE_CALLS:-$(( (calls + 4) / 5 ))}" \
  --seed 1 --seed "${FUZZ_SEED:-random}" || status=1
run_sanitized fuzz-entries Rscript tools/fuzz-entries.R --lib "$lib" \
  --calls "${FUZZ_ENGINE_CALLS:-$(( (calls + 4) / 5 ))}" \
  --seed 1 --seed "${FUZZ_SEED:-random}" || status=1
exit "$status"
