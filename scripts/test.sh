#!/usr/bin/env bash
# Installs what is missing, builds and runs every test (the command CI runs): the sanitizer build (ASan + UBSan, no
# optimisation, no debug information; the tests' own sources UBSan only) builds the program, every test, unit and
# integration, and every benchmark (built only, so that a target that cannot link fails here as in the release
# build, whose optimised code the benchmarks measure), and runs the tests against the sanitized program; among them
# every fuzz target replays its seed corpus (fuzz_replay_*). The libFuzzer build itself (scripts/build.sh fuzz) is for fuzzing runs.
# BRIMLET_QUICK=1 builds the release configuration instead (the one scripts/run.sh and the benchmarks use) and runs
# every test there, for a quick local round.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

# Most of a test's time is waiting on a server, a child process or a time limit: on two cores, six tests at a time
# took half the wall time of two at a time for the same CPU. The waiting share does not grow with the cores, though:
# on eight cores 24 at a time kept the machine no busier than 12 and only made each test take twice as long, past
# the wall-clock limits of some. So four run beside one per core (BRIMLET_TEST_JOBS overrides).
cores=${BRIMLET_JOBS:-$(nproc)}
test_jobs=${BRIMLET_TEST_JOBS:-$(( cores + 4 ))}
ctest_args=(--output-on-failure --no-tests=error -j "$test_jobs")

# Unit tests keep a core busy from start to end: each takes one of the cores' "cpus" slots, so at most one runs per
# core and the other tests (waiting on servers, with wall-clock limits) get their share of the processor.
# ctest 3.25 takes the file as the option's next argument: written as --resource-spec-file=FILE the option is
# ignored without a word, and no slot is counted.
cpu_slots() {
  cat > "$1/cpu_slots.json" <<EOF
{"version": {"major": 1, "minor": 0}, "local": [{"cpus": [{"id": "all", "slots": $cores}]}]}
EOF
  echo "$PWD/$1/cpu_slots.json"
}

# A fresh build's ctest knows no test's duration and starts tests in the order they were declared, so the few that
# take minutes could start late and run on alone at the end: their durations on two cores (tests/ctest_costs.txt,
# in ctest's own format) seed its cost data, so they start first. ctest records real durations from then on.
seed_test_costs() {
  local dir="$1/Testing/Temporary"
  if [ ! -f "$dir/CTestCostData.txt" ]; then
    mkdir -p "$dir"
    cp tests/ctest_costs.txt "$dir/CTestCostData.txt"
  fi
}

if [ "${BRIMLET_QUICK:-0}" = "1" ]; then
  echo "== release build"
  scripts/build.sh release
  seed_test_costs build
  slots=$(cpu_slots build)
  (cd build && ctest "${ctest_args[@]}" --resource-spec-file "$slots" < /dev/null)
  exit 0
fi

# Every process of the run is sanitized, and by default the allocator's bookkeeping took a tenth of a program
# start's CPU and more: each allocation recorded a 30-frame stack, freed memory waited in a 256 MB quarantine (so
# allocations kept touching fresh pages) and each new block was filled with a pattern. Ten frames still name the
# code that made a block, a use after free is still caught within the last 16 MB freed, and the fill only made an
# uninitialised read recognisable in a report.
asan_options=detect_leaks=1:malloc_context_size=10:quarantine_size_mb=16:max_malloc_fill_size=0

echo "== sanitizer build"
scripts/build.sh asan
seed_test_costs build-asan
slots=$(cpu_slots build-asan)
(cd build-asan && ASAN_OPTIONS=$asan_options UBSAN_OPTIONS=print_stacktrace=1 \
  ctest "${ctest_args[@]}" --resource-spec-file "$slots" < /dev/null)
echo "== all tests passed"
