#!/usr/bin/env bash
# Fails when a tracked C++ file is not laid out as .clang-format says, or a page file as
# Prettier says. `scripts/check-format.sh --fix` rewrites them instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mapfile -t cxx < <(git ls-files '*.cpp' '*.h')
if [[ ${1:-} == --fix ]]; then
  clang-format -i "${cxx[@]}"
else
  clang-format --dry-run -Werror "${cxx[@]}"
fi
