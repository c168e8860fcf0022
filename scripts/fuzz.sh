#!/usr/bin/env bash
# Runs the fuzz targets of build-fuzz/ (scripts/build.sh fuzz builds them).
#   scripts/fuzz.sh replay               every target replays its seed corpus once (what CI runs)
#   scripts/fuzz.sh run NAME [SECONDS] [FLAGS...]   fuzzes one target (default 300 s), new inputs kept in
#                                        build-fuzz/corpus/NAME; further libFuzzer flags (-rss_limit_mb=512, ...) pass on
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-replay}
dir=build-fuzz/fuzz

seeds_of() { grep -v '^$' "$dir/fuzz_$1.corpus" 2>/dev/null || true; }

case "$mode" in
  replay)
    shopt -s nullglob
    found=0
    for target in "$dir"/fuzz_*; do
      [ -x "$target" ] && [ -f "$target" ] || continue
      name=${target##*/fuzz_}
      found=1
      mapfile -t seeds < <(seeds_of "$name")
      echo "replaying $name over ${#seeds[@]} seed folder(s)"
      "$target" -runs=0 "${seeds[@]}" < /dev/null
    done
    [ "$found" = 1 ] || echo "no fuzz targets built"
    ;;
  run)
    name=${2:?usage: scripts/fuzz.sh run NAME [SECONDS]}
    seconds=${3:-300}
    shift $(( $# < 3 ? $# : 3 ))
    mkdir -p "build-fuzz/corpus/$name"
    mapfile -t seeds < <(seeds_of "$name")
    "$dir/fuzz_$name" -max_total_time="$seconds" "$@" "build-fuzz/corpus/$name" "${seeds[@]}"
    ;;
  *) echo "usage: scripts/fuzz.sh replay | run NAME [SECONDS]" >&2; exit 2 ;;
esac
