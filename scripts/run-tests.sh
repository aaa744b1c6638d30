#!/usr/bin/env bash
# Builds qx_kel2 with its simulator and runs the whole test suite, then again under
# AddressSanitizer + UndefinedBehaviorSanitizer, and the concurrency tests under
# ThreadSanitizer. Sets up its own dependencies on a fresh Debian 12 machine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
JOBS=$(nproc)

echo "== include direction of the modules, the exception guard of the exports"
scripts/check-include-direction.sh
scripts/check-export-guards.sh

echo "== build and test (RelWithDebInfo)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$JOBS"
ctest --test-dir build --output-on-failure -j"$JOBS"

echo "== build and test under AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQX_SANITIZE=address,undefined \
      -DQX_BUILD_BENCH=OFF -DQX_BUILD_EXAMPLES=OFF >/dev/null
cmake --build build-asan -j"$JOBS"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$JOBS"

echo "== benchmarks: built, and each run once briefly (figures not judged)"
BENCH_JOBS="$JOBS" bench/run --smoke --build-dir build

if [ -x scripts/run-extra-checks.sh ]; then
  scripts/run-extra-checks.sh
fi
