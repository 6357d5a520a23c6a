#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the back
# end's tests (also under AddressSanitizer and UndefinedBehaviorSanitizer),
# the front end's tests and the end-to-end tests of the real app.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --tests

jobs=$(nproc)

# The test build carries the automation support that the end-to-end tests
# drive; the app that scripts/run.sh builds (in build/) never does.
echo "== back end"
scripts/build.sh build-test -DVELLOX_AUTOMATION=ON
ctest --test-dir build-test --output-on-failure -j "$jobs"

echo "== back end under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELLOX_SANITIZE=ON -DVELLOX_BUILD_SHELL=OFF >/dev/null
cmake --build build-asan --parallel
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

if [ -f ui/package.json ]; then
  echo "== front end"
  (cd ui && npx vitest run)
fi

if [ -x e2e/run.sh ]; then
  echo "== end to end"
  e2e/run.sh build-test
  # The drives again, the app's platform layer answering as Linux 6.1
  # (Debian 12's kernel) does.
  echo "== end to end: drives as on Linux 6.1"
  VELLOX_KERNEL=6.1 e2e/run.sh build-test e2e/tests/storage_identity.test.mjs e2e/tests/storage_drive.test.mjs
fi
echo "All tests passed."
