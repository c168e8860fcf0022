#!/usr/bin/env bash
# The local demo: the whole road on one machine. Installs what is missing and builds (as scripts/run.sh does), then
# starts Dovecot, the SMTP server and Radicale on loopback, seeds a sample mailbox, calendars, tasks and contacts,
# starts the fake backend (a test fake, also Google's APIs) and the program, signs in (mail and Gmail) and prints
# `brimlet call` lines to try. Ctrl-C stops everything it started.
# Usage: scripts/demo.sh [--fresh] [--check] [--dir DIR] [--no-setup]   (see scripts/demo.py)
#   --no-setup  skips installing and building (the program is build/brimlet, or --program PATH)
set -euo pipefail
cd "$(dirname "$0")/.."
args=()
setup=1
for arg in "$@"; do
  if [ "$arg" = --no-setup ]; then setup=0; else args+=("$arg"); fi
done
if [ "$setup" = 1 ]; then
  scripts/setup.sh
  scripts/build.sh release brimlet
fi
exec /usr/bin/python3 scripts/demo.py "${args[@]}"
