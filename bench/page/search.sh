#!/usr/bin/env bash
# The search box (10,000 and 100,000 memos) and the trash view (1,000
# entries), measured in the real app: bench/page/search_bench.mjs.
#
#   bench/page/search.sh [build-dir]        (default: build-test, a test build)
set -euo pipefail
source "$(dirname "$0")/build.sh"
echo "machine: $(nproc) cores, $(uname -r)"
for memos in 10000 100000; do
  storage="$build/page-bench/search-$memos"
  rm -rf "$storage"
  mkdir -p "$(dirname "$storage")"
  "$build/bench/vellox-storage-gen" "$storage" "$memos" --seed 1 --marker
  trash=0
  [ "$memos" = 10000 ] && trash=1
  VELLOX_BENCH_STORAGE="$storage" VELLOX_BENCH_MEMOS="$memos" VELLOX_BENCH_TRASH="$trash" \
    VELLOX_E2E_SCRIPT="$repo/bench/page/search_bench.mjs" "$repo/e2e/run.sh" "$build"
  rm -rf "$storage"
done
