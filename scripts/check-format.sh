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
# The page's files, by the Prettier of ui/node_modules (scripts/install-deps.sh installs it).
cd "$root/ui"
if [[ ! -x node_modules/.bin/prettier ]]; then
  echo "check-format: ui/node_modules has no Prettier; run scripts/install-deps.sh first" >&2
  exit 1
fi
if [[ ${1:-} == --fix ]]; then
  node_modules/.bin/prettier --write --log-level warn .
else
  node_modules/.bin/prettier --check --log-level warn .
fi
