#!/usr/bin/env bash
# Loading a photo's original (about 7.5 MB) in the real main page through the
# image scheme, beside the same bytes served from memory by a scheme of the
# test build: bench/page/image_bench.mjs. bench/page/run.sh runs it too.
#
#   bench/page/images.sh [build-dir]        (default: build-test, a test build)
#
# BENCH_IMAGE_RUNS (default 15) is the number of loads of each source.
set -euo pipefail
source "$(dirname "$0")/build.sh"
echo "machine: $(nproc) cores, $(uname -r); load $(cut -d' ' -f1-3 /proc/loadavg)"
VELLOX_BENCH_PHOTO="$photo" VELLOX_E2E_SCRIPT="$repo/bench/page/image_bench.mjs" "$repo/e2e/run.sh" "$build"
