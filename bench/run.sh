#!/usr/bin/env bash
# Builds the benchmarks (Release), generates the 10k and 100k storages once
# and prints the table of ratios.
#
#   bench/run.sh [--only save,scan,open,stats,memory] [other vellox-bench options]
#
# BENCH_BUILD (default: build-bench in the repository) is the build folder;
# the storages live in its "storages" folder and are made again only when the
# generator, its seed or the count changed. BENCH_SEED (default 1) picks the
# storages.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD:-$repo/build-bench}"
seed="${BENCH_SEED:-1}"

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLOX_BUILD_SHELL=OFF >/dev/null
cmake --build "$build" --target vellox-storage-gen vellox-bench

gen="$build/bench/vellox-storage-gen"
storages="$build/storages"
mkdir -p "$storages"

# One storage per count; the stamp names the generator build and the seed,
# so a changed generator makes the storage again.
make_storage() {
  local count="$1" dir="$storages/$1"
  local stamp
  stamp="$(sha256sum "$repo/bench/storage_gen.cpp" | cut -c1-16) seed=$seed count=$count"
  if [[ -f "$dir.stamp" && "$(cat "$dir.stamp")" == "$stamp" && -d "$dir" ]]; then
    return
  fi
  rm -rf "$dir" "$dir.stamp"
  echo "generating $count memos in $dir ..."
  "$gen" "$dir" "$count" --seed "$seed"
  echo "$stamp" >"$dir.stamp"
}
make_storage 10000
make_storage 100000

echo "machine: $(nproc) cores, $(uname -r), $(df -T "$storages" | awk 'NR==2 {print $2}') file system"
"$build/bench/vellox-bench" --work "$build/work" \
  --storage-10k "$storages/10000" --storage-100k "$storages/100000" "$@"
