#!/usr/bin/env bash
# Runs every measurement of the project and prints ONE table of them (each
# beside its baseline of the same run, the ratio and the target), saved to
# <BENCH_BUILD>/measurements.txt and, as Markdown, measurements.md:
#
#   storage core and memory   save, scan, open, stats, trash,   (vellox-bench)
#                             memory
#   index                     build, search, event, memory,     (vellox-index-bench)
#                             removal
#   backup, restore, move     backup                            (vellox-bench-backup)
#   images                    images                            (bench/images.sh)
#   main page                 page                              (bench/page/run.sh)
#   cold start                coldstart                         (bench/coldstart.sh)
#
#   bench/run.sh [--only LIST] [other vellox-bench options]
#   bench/run.sh --backup [vellox-bench-backup options]   the backup rows alone
#
# LIST is a comma-separated subset of the names above; the table then holds
# that subset. The drivers' own output goes to <BENCH_BUILD>/measurements.log.
# BENCH_BUILD (default: build-bench in the repository) is the Release build
# folder; the storages live in its "storages" folder and are made again only
# when the generator, its seed or the count changed. BENCH_SEED (default 1)
# picks the storages. The main page and the cold start run the real app from
# BENCH_TEST_BUILD (default build-test, built with the automation support).
# The 30-minute soak run (bench/soak.sh) is not part of this table.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD:-$repo/build-bench}"
test_build="${BENCH_TEST_BUILD:-$repo/build-test}"
seed="${BENCH_SEED:-1}"

backup_only=0
backup_args=()
if [[ "${1:-}" == "--backup" ]]; then
  backup_only=1
  shift
  backup_args=("$@")
  set --
fi
only=""
for ((i = 1; i <= $#; i++)); do
  if [[ "${!i}" == "--only" ]]; then j=$((i + 1)); only="${!j:-}"; fi
done
if ((backup_only)); then only="backup"; fi
wants() { [[ -z "$only" || ",$only," == *",$1,"* ]]; }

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

# Each driver appends its rows here (see bench/rows.h); its own table and
# messages go to the log.
export BENCH_ROWS="$build/measurements.tsv"
log="$build/measurements.log"
: >"$BENCH_ROWS"
: >"$log"
load() { cut -d' ' -f1-3 /proc/loadavg; }
machine="machine: $(nproc) cores, $(uname -r), $(df -T "$storages" | awk 'NR==2 {print $2}') file system"
started="$(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)"
load_before="$(load)"
echo "$machine; load $load_before; the drivers' output: $log"

status=0
# Runs one driver; a failure is a row of the table and the run goes on.
run() {
  local name="$1"
  shift
  echo "running: $name ..."
  echo "==== $name: $*" >>"$log"
  if ! "$@" >>"$log" 2>&1; then
    printf '%s\tfailed (see %s)\t-\t-\t-\t-\tMISSED\n' "$name" "$log" >>"$BENCH_ROWS"
    echo "  $name failed; its output is in $log" >&2
    status=1
  fi
}

bench_args=("--work" "$build/work" "--storage-10k" "$storages/10000" "--storage-100k" "$storages/100000")
if wants save || wants scan || wants open || wants stats || wants trash || wants memory; then
  run "storage core" "$build/bench/vellox-bench" "${bench_args[@]}" "$@"
fi
if wants build || wants search || wants event || wants memory || wants removal; then
  index_only=""
  for item in build search event memory removal; do
    if wants "$item" && [[ -n "$only" ]]; then index_only="${index_only:+$index_only,}$item"; fi
  done
  run "index" "$build/bench/vellox-index-bench" "${bench_args[@]}" ${index_only:+--only "$index_only"}
fi
if wants backup; then
  run "backup, restore, move" "$build/bench/vellox-bench-backup" "${bench_args[@]}" "${backup_args[@]}"
fi
if wants images; then
  run "images" env BENCH_BUILD="$build" "$repo/bench/images.sh"
fi
if wants page; then
  run "main page" "$repo/bench/page/run.sh" "$test_build"
fi
if wants coldstart; then
  run "cold start" "$repo/bench/coldstart.sh" "$test_build"
fi

node "$repo/bench/table.mjs" "$BENCH_ROWS" "$build/measurements.txt" \
  "Taken $started. $machine; load average (1, 5, 15 min) $load_before at the start, $(load) at the end." \
  "Medians unless said otherwise; each driver's own table and details are in $log." \
  "The memory over a long run is the soak run's (bench/soak.sh, 30 minutes): its figures are in docs/measurements.md."
exit "$status"
