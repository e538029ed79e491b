#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: unit, end-to-end and the page's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PELKO_BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
(cd "$root/ui" && npx vitest run --reporter=dot --passWithNoTests)
(cd "$root/ui" && export PELKO_UI_ARTIFACTS="$build/artifacts/ui" PELKO_BINARY="$build/pelko-clips" && node tests/browser/run.mjs && node tests/window/walk.mjs)
cd "$build"
ctest --output-on-failure -j"$(nproc)" -L unit
# End-to-end: one serial process (X server, driver and window of its own).
ctest --output-on-failure --no-tests=error -L e2e
