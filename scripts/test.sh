#!/usr/bin/env bash
# Installs what is missing, builds and runs every test (the command CI runs):
#   1. the sanitizer build (ASan + UBSan, no optimisation, no debug information): the program, the benchmarks (built so
#      they keep compiling, never run) and every test, unit and integration, against the sanitized program,
#   2. the fuzz build (clang + libFuzzer): every fuzz target replays its seed corpus.
# BRIMLET_QUICK=1 builds the release configuration instead (the one scripts/run.sh and the benchmarks use) and runs
# every test there, for a quick local round.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

ctest_args=(--output-on-failure --no-tests=error -j "${BRIMLET_JOBS:-$(nproc)}")

if [ "${BRIMLET_QUICK:-0}" = "1" ]; then
  echo "== release build"
  scripts/build.sh release
  (cd build && ctest "${ctest_args[@]}" < /dev/null)
  exit 0
fi

echo "== sanitizer build"
scripts/build.sh asan
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest "${ctest_args[@]}" < /dev/null)

if [ -f fuzz/CMakeLists.txt ]; then
  echo "== fuzz corpus replay"
  scripts/build.sh fuzz
  scripts/fuzz.sh replay
fi
echo "== all tests passed"
