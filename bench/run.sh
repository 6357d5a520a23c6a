#!/usr/bin/env bash
# Builds the benchmarks (Release), generates the 10k and 100k storages once
# and prints the table of ratios.
#
#   bench/run.sh [--only save,scan,open,stats,trash,memory] [other vellox-bench options]
#   bench/run.sh --backup      backups, restores and moves beside zip, unzip and cp -a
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
cmake --build "$build" --target vellox-storage-gen vellox-bench vellox-index-bench vellox-bench-backup

# The search is measured beside ripgrep.
if ! command -v rg >/dev/null 2>&1; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends ripgrep
fi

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
if [[ "${1:-}" == "--backup" ]]; then
  shift
  exec "$build/bench/vellox-bench-backup" --work "$build/work" \
    --storage-10k "$storages/10000" --storage-100k "$storages/100000" "$@"
fi
# --only picks measurements of both drivers: save, scan, open, stats, memory
# of the storage core; build, search, event (and memory) of the index.
only=""
for ((i = 1; i <= $#; i++)); do
  if [[ "${!i}" == "--only" ]]; then j=$((i + 1)); only="${!j}"; fi
done
wants() { [[ -z "$only" || ",$only," == *",$1,"* ]]; }

if wants save || wants scan || wants open || wants stats || wants memory; then
  "$build/bench/vellox-bench" --work "$build/work" \
    --storage-10k "$storages/10000" --storage-100k "$storages/100000" "$@"
fi
if wants build || wants search || wants event || wants memory; then
  index_only=""
  for item in build search event memory; do
    if wants "$item" && [[ -n "$only" ]]; then index_only="${index_only:+$index_only,}$item"; fi
  done
  "$build/bench/vellox-index-bench" --work "$build/work" \
    --storage-10k "$storages/10000" --storage-100k "$storages/100000" ${index_only:+--only "$index_only"}
fi
