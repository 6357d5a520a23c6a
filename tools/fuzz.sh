#!/usr/bin/env bash
# Fuzzes the readers of outside bytes with libFuzzer (clang, AddressSanitizer,
# UndefinedBehaviorSanitizer): each target, or the ones named, for a set time.
# New inputs that the fuzzer finds interesting go to a working corpus in the
# build folder; an input that crashes, leaks, hangs or runs out of memory is
# kept in fuzz/corpus/<target>/ (crash-..., leak-..., timeout-..., oom-...),
# where the corpus replay of ctest runs it from then on.
#
#   tools/fuzz.sh [--time SECONDS] [--jobs N] [--list] [target...]
#
# --time: seconds per target (default 600); --jobs: targets fuzzed at once
# (default 1), one core each. FUZZ_BUILD names the build folder (default
# build-fuzz); FUZZ_ARGS adds libFuzzer options.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=600
jobs=1
list=0
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --time) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --list) list=1; shift ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done

all_targets=$(sed -n 's/^vellox_fuzz_target(\([a-z0-9_]*\)).*/\1/p' fuzz/CMakeLists.txt)
if [ "$list" = 1 ]; then echo "$all_targets"; exit 0; fi
if [ ${#targets[@]} -eq 0 ]; then mapfile -t targets <<<"$all_targets"; fi
for t in "${targets[@]}"; do
  if ! grep -qx "$t" <<<"$all_targets"; then echo "no fuzz target $t (see --list)" >&2; exit 2; fi
done

scripts/deps.sh
# The fuzzing compiler and its runtime are needed here only, not by the
# normal build or its tests.
clang_packages=(clang-14 libclang-rt-14-dev lld-14)
missing=()
for p in "${clang_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
fi

build=${FUZZ_BUILD:-build-fuzz}
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLOX_FUZZ=ON \
  -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld-14 >/dev/null
cmake --build "$build" --parallel "$jobs" --target $(printf 'fuzz_%s ' "${targets[@]}")

run_one() {
  local t=$1 work="$build/corpus/$1" seeds="fuzz/corpus/$1" log="$build/logs/$1.log"
  mkdir -p "$work" "$(dirname "$log")"
  echo "fuzzing $t for ${seconds}s (log: $log)"
  # Crashing inputs go straight into the replayed corpus; the ones of the
  # working corpus are only interesting.
  # shellcheck disable=SC2086
  if ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
     "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 -print_final_stats=1 \
       -artifact_prefix="$seeds/" ${FUZZ_ARGS:-} "$work" "$seeds" >"$log" 2>&1; then
    echo "$t: no crash ($(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs)"
  else
    echo "$t: FAILED, see $log; kept: $(grep -o "Test unit written to [^ ]*" "$log" | sed 's/.* //' | tr '\n' ' ')"
    return 1
  fi
}
export -f run_one
export build seconds

printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {}
