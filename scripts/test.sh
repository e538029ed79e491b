#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: unit, end-to-end and the page's,
# then the pure-logic unit tests again in a build with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PELKO_BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
"$root/scripts/check-format.sh"
# The page's types and lint rules (import zones of its folders), before the long C++ build.
(cd "$root/ui" && npm run --silent lint)
"$root/scripts/build.sh"
# The Wayland suites' screen-cast portal backend, built once into the build folder.
"$root/scripts/build-portal-wlr.sh" "$build/portal-wlr"
(cd "$root/ui" && npx vitest run --reporter=dot --passWithNoTests)
(cd "$root/ui" && export PELKO_UI_ARTIFACTS="$build/artifacts/ui" PELKO_BINARY="$build/pelko-clips" && node tests/browser/run.mjs && node tests/window/walk.mjs)
cd "$build"
ctest --output-on-failure -j"$(nproc)" -L unit
# End-to-end: one serial process (X server, driver and window of its own).
ctest --output-on-failure --no-tests=error -L e2e
# The pure-logic unit tests and the fuzz targets' seed inputs again under ASan and
# UBSan, in a build folder of their own ($PELKO_SANITIZE_BUILD_DIR, else beside the
# main one). The other unit binaries (capture, encoders, audio server, session) are
# left out to keep the run within CI's time; ctest skips what is not built. Debug (-O0):
# half the compile time of an optimised sanitized build, and the tests take milliseconds.
sanitized=${PELKO_SANITIZE_BUILD_DIR:-$build-sanitize}
logic_tests=(pelko_base_tests pelko_features_settings_tests pelko_features_profiles_tests pelko_features_clips_tests
             pelko_features_editor_tests pelko_features_hotkeys_tests pelko_rpc_tests pelko_layer_check pelko_fuzz_seeds)
cmake -S "$root" -B "$sanitized" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELKO_SANITIZE=ON >/dev/null
cmake --build "$sanitized" -j"$(nproc)" --target "${logic_tests[@]}"
cd "$sanitized"
ctest --output-on-failure -j"$(nproc)" -L unit
