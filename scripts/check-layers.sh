#!/usr/bin/env bash
# Fails when a lower layer includes a higher one: the passes and stores know no command (src/commands is the IPC
# layer on top of them), and the database, the configuration and the synced settings know no mail subsystem.
# Usage: scripts/check-layers.sh [source root, default src]. Prints each offending include as file:line.
set -euo pipefail
root=${1:-"$(dirname "$0")/../src"}
cd "$root"

# A store: a folder or file named storage or store, or a *_store file, anywhere under the source root.
stores() {
  find . -type f \( -name '*.h' -o -name '*.cpp' \) \
    \( -path '*/storage/*' -o -path '*/store/*' -o -name 'storage.*' -o -name 'store.*' -o -name '*_store.*' \) \
    -not -path './commands/*' -printf '%P\n'
}

# Prints the includes of the given files that name a header under the given folder.
includes_into() {
  local folder=$1
  shift
  [ $# -gt 0 ] || return 0
  grep -HnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]${folder}/" "$@" || true
}

sources_in() {
  for d in "$@"; do
    [ -d "$d" ] && find "$d" -type f \( -name '*.h' -o -name '*.cpp' \)
  done
  return 0
}

mapfile -t below_commands < <({ sources_in calendar caldav contacts db; stores; } | sed 's|^\./||' | sort -u)
mapfile -t below_mail < <(sources_in db config settings | sort -u)

found=$( { includes_into commands "${below_commands[@]}"; includes_into mail "${below_mail[@]}"; } )
if [ -n "$found" ]; then
  echo "includes that reach a higher layer:" >&2
  echo "$found" >&2
  exit 1
fi
echo "layers: no include reaches a higher layer"
