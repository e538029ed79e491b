#!/usr/bin/env bash
# Configures and builds everything into build/ (or $PELKO_BUILD_DIR), optimised without debug
# information unless PELKO_BUILD_TYPE says otherwise (RelWithDebInfo, Debug).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PELKO_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${PELKO_BUILD_TYPE:-Release}" >/dev/null
cmake --build "$build" -j"$(nproc)"
