#!/usr/bin/env bash
# Installs what is missing, builds every configuration and runs every test:
#   1. the release build: unit and integration tests (the test peers are started by the tests' own scripts),
#   2. the sanitizer build (ASan + UBSan): the unit tests but those labelled slow (they ran in step 1),
#   3. the fuzz build (clang + libFuzzer): every fuzz target replays its seed corpus.
# BRIMLET_QUICK=1 runs only step 1, for a quick local round.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

ctest_args=(--output-on-failure --no-tests=error -j "${BRIMLET_JOBS:-$(nproc)}")

echo "== release build"
scripts/build.sh release
(cd build && ctest "${ctest_args[@]}" < /dev/null)

if [ "${BRIMLET_QUICK:-0}" = "1" ]; then
  exit 0
fi

echo "== sanitizer build"
scripts/build.sh asan
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest "${ctest_args[@]}" -L unit -LE slow < /dev/null)

if [ -f fuzz/CMakeLists.txt ]; then
  echo "== fuzz corpus replay"
  scripts/build.sh fuzz
  scripts/fuzz.sh replay
fi
echo "== all tests passed"
