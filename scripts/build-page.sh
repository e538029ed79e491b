#!/usr/bin/env bash
# Builds the page into the folder given as $1 (run from ui/).
set -euo pipefail
out=${1:?output folder}
cd "$(dirname "$0")/../ui"
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
npx vite build --outDir "$out" --emptyOutDir --logLevel warn
