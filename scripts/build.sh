#!/usr/bin/env bash
# Configures and builds one configuration. Usage: scripts/build.sh [release|asan|fuzz] [ninja targets...]
#   release  build/       RelWithDebInfo: the program, tests and benchmarks
#   asan     build-asan/  AddressSanitizer + UndefinedBehaviorSanitizer without optimisation or debug information
#                         (asserts on): the program, every test and every benchmark (what CI builds; the benchmarks
#                         are built, not run, so that every target links in CI as in the release build). -O1
#                         doubled the compile time of a unit and CI's time is the compiler's, not the tests'.
#   fuzz     build-fuzz/  clang with libFuzzer (fuzz targets only), -O1 with line tables for crash reports
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
shift || true
jobs=${BRIMLET_JOBS:-$(nproc)}
# ccache caches a unit that reads a precompiled header only when told that the header's macros and times may be
# trusted: without it every unit of the build was a miss.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}

case "$kind" in
  release) dir=build; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan) dir=build-asan; flags=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-O0 -DCMAKE_CXX_FLAGS_DEBUG=-O0
                               -DBRIMLET_SANITIZE=ON -DBRIMLET_UNITY=ON) ;;
  fuzz) dir=build-fuzz; [ $# -gt 0 ] || set -- fuzz_all; flags=(-DCMAKE_BUILD_TYPE=Release -DBRIMLET_FUZZ=ON -DBRIMLET_BENCH=OFF
                               "-DCMAKE_C_FLAGS_RELEASE=-O1 -gline-tables-only" "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -gline-tables-only"
                               -DBRIMLET_TESTS=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac

# BRIMLET_PEER_PORT_BASE moves the test mail servers to other loopback ports, so that two checkouts can run their
# tests side by side.
if [ -n "${BRIMLET_PEER_PORT_BASE:-}" ]; then
  flags+=(-DBRIMLET_PEER_PORT_BASE="$BRIMLET_PEER_PORT_BASE")
fi
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "${flags[@]}" < /dev/null
fi
ninja -C "$dir" -j "$jobs" "$@" < /dev/null
