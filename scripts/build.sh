#!/usr/bin/env bash
# Builds the front end and the back end into build/ (or the folder given).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
shift || true

if [ -f ui/package.json ]; then
  (cd ui && npm run build --silent)
fi
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build_dir" --parallel
