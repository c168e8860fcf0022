#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program headless. Its data goes to the XDG folders
# ($XDG_DATA_HOME/brimlet, $XDG_STATE_HOME/brimlet/logs, $XDG_RUNTIME_DIR/brimlet).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release brimlet
exec build/brimlet "$@"
