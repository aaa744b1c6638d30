#!/usr/bin/env bash
# The checks beyond the test suite, short forms for CI (called by scripts/run-tests.sh):
#   1. every libFuzzer target (tests/fuzz/fuzz_*.cpp), built with clang, ASan and UBSan, runs
#      FUZZ_SECONDS seconds (default 30) on a copy of its seed corpus; a finding fails the run
#      and leaves the input in build-fuzz/findings/<target>/;
#   2. the concurrency tests (tests/integration/concurrency) and kelsim, built under
#      ThreadSanitizer, run clean.
#
# Long fuzzing of one target, for example ten minutes:
#   FUZZ_SECONDS=600 FUZZ_TARGETS=fuzz_answer_parsers SKIP_TSAN=1 scripts/run-extra-checks.sh
# Environment: FUZZ_SECONDS, FUZZ_TARGETS (blank-separated names, default all), SKIP_FUZZ=1,
# SKIP_TSAN=1, JOBS (build jobs, default nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-30}

if [ "${SKIP_FUZZ:-0}" != 1 ]; then
  echo "== fuzz targets (clang, libFuzzer, ASan + UBSan), ${FUZZ_SECONDS} s each"
  # Only the fuzz targets and the library archives they link: no tests, simulator, examples.
  CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DQX_BUILD_FUZZ=ON -DQX_BUILD_TESTS=OFF -DQX_BUILD_SIM=OFF -DQX_BUILD_EXAMPLES=OFF \
      -DQX_BUILD_BENCH=OFF >/dev/null
  targets=${FUZZ_TARGETS:-$(cd tests/fuzz && ls fuzz_*.cpp | sed 's/\.cpp$//')}
  # shellcheck disable=SC2086
  cmake --build build-fuzz -j"$JOBS" --target $targets
  failed=()
  for t in $targets; do
    work=build-fuzz/run/$t
    findings=build-fuzz/findings/$t
    rm -rf "$work"
    mkdir -p "$work" "$findings"
    cp tests/fuzz/corpus/"$t"/* "$work"/
    echo "-- $t"
    if ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 \
       build-fuzz/tests/fuzz/"$t" -max_total_time="$FUZZ_SECONDS" -print_final_stats=1 \
         -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$ROOT/$findings/" "$work" \
         >"build-fuzz/run/$t.log" 2>&1; then
      grep -E '^stat::number_of_executed_units|^Done ' "build-fuzz/run/$t.log" || true
    else
      tail -n 60 "build-fuzz/run/$t.log"
      failed+=("$t")
    fi
  done
  if ((${#failed[@]})); then
    echo "fuzz findings in: ${failed[*]} (inputs in build-fuzz/findings/)" >&2
    exit 1
  fi
fi

if [ "${SKIP_TSAN:-0}" != 1 ]; then
  echo "== concurrency tests under ThreadSanitizer"
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_SANITIZE=thread \
      -DQX_BUILD_BENCH=OFF -DQX_BUILD_EXAMPLES=OFF >/dev/null
  cmake --build build-tsan -j"$JOBS" --target integration_concurrency kelsim
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    build-tsan/tests/integration_concurrency --gtest_color=no
fi
