#!/usr/bin/env bash
# The main page's speed, measured in the real app through WebKitWebDriver:
# typing in a memo of 5,000 lines, opening a memo of 1 MB, the first paint of
# the tree of a 10,000-memo storage (and the page's own part of it, from
# load_tree's answer on), the saves during a minute of typing, typing
# beside a folder of 10,000 memos, and loading a photo's original through
# the image scheme (bench/page/image_bench.mjs, also alone: images.sh).
#
#   bench/page/run.sh [build-dir]        (default: build-test, a test build)
#
# BENCH_TYPING_SECONDS (default 60) is the length of the typing run.
set -euo pipefail
source "$(dirname "$0")/build.sh"

storage="$build/page-bench/storage-10000"
if [ ! -f "$storage/.vellox-storage" ]; then
  rm -rf "$storage"
  mkdir -p "$(dirname "$storage")"
  "$build/bench/vellox-storage-gen" "$storage" 10000 --seed 1 --marker
fi
export VELLOX_BENCH_STORAGE="$storage"
# A folder of 10,000 memos and nothing else: every memo a row of the tree.
flat="$build/page-bench/flat-10000"
if [ ! -f "$flat/.vellox-storage" ]; then
  rm -rf "$flat"
  "$build/bench/vellox-storage-gen" "$flat" 10000 --seed 2 --shape 0x0x0 --marker
fi
export VELLOX_BENCH_FLAT_STORAGE="$flat"
export BENCH_TYPING_SECONDS="${BENCH_TYPING_SECONDS:-60}"
echo "machine: $(nproc) cores, $(uname -r)"
VELLOX_E2E_SCRIPT="$repo/bench/page/page_bench.mjs" "$repo/e2e/run.sh" "$build"
VELLOX_BENCH_PHOTO="$photo" VELLOX_E2E_SCRIPT="$repo/bench/page/image_bench.mjs" "$repo/e2e/run.sh" "$build"
