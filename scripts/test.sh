#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the back
# end's tests (also under AddressSanitizer and UndefinedBehaviorSanitizer),
# the front end's tests and the end-to-end tests of the real app.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --tests

jobs=$(nproc)

# Work that runs beside a phase is started in a process group of its own,
# so that it can be ended whole (the build's compilers too) when the script
# stops early; its output is shown when it has ended.
beside=()
vitest_log=$(mktemp)
end_beside() {
  for pid in "${beside[@]}"; do kill -- "-$pid" 2>/dev/null || true; done
  rm -f "$vitest_log"
}
trap end_beside EXIT
# wait_beside <pid> <name> <log>
wait_beside() {
  local status=0
  wait "$1" || status=$?
  cat "$3"
  if [ "$status" -ne 0 ]; then
    echo "$2 failed (exit $status)" >&2
    exit "$status"
  fi
}

# The test build carries the automation support that the end-to-end tests
# drive; the app that scripts/run.sh builds (in build/) never does. Both test
# trees precompile the headers that nearly every source reads.
echo "== back end"
scripts/build.sh build-test -DVELLOX_AUTOMATION=ON -DVELLOX_PRECOMPILE_HEADERS=ON

# The tests of the test tree and the end-to-end tests spend most of their
# time waiting: on disks, on other processes, on the app's windows. The
# sanitizer tree is built beside them at the lowest priority, so it takes
# the processor only when they leave it idle.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELLOX_SANITIZE=ON -DVELLOX_BUILD_SHELL=OFF \
  -DVELLOX_PRECOMPILE_HEADERS=ON >/dev/null
asan_log=build-asan/build.log
setsid nice -n 19 cmake --build build-asan --parallel "$jobs" >"$asan_log" 2>&1 &
asan_build=$!
beside+=("$asan_build")

ctest --test-dir build-test --output-on-failure -j "$jobs"

if [ -x e2e/run.sh ]; then
  echo "== end to end"
  e2e/run.sh build-test
  # The drives again, the app's platform layer answering as Linux 6.1
  # (Debian 12's kernel) does.
  echo "== end to end: drives as on Linux 6.1"
  VELLOX_KERNEL=6.1 e2e/run.sh build-test e2e/tests/storage_identity.test.mjs e2e/tests/storage_drive.test.mjs
fi

echo "== back end under AddressSanitizer and UndefinedBehaviorSanitizer"
wait_beside "$asan_build" "The sanitizer tree's build" "$asan_log"

# The front end's tests run beside the sanitizer tree's, which wait on
# disks and other processes as the test tree's do.
if [ -f ui/package.json ]; then
  (cd ui && exec setsid npx vitest run) >"$vitest_log" 2>&1 &
  vitest=$!
  beside+=("$vitest")
fi

ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

if [ -f ui/package.json ]; then
  echo "== front end"
  wait_beside "$vitest" "The front end's tests" "$vitest_log"
fi
echo "All tests passed."
