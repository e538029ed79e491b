#!/usr/bin/env bash
# Installs what is missing, builds, and starts Pelko Clips.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
exec "${PELKO_BUILD_DIR:-$root/build}/pelko-clips" "$@"
