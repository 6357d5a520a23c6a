#!/usr/bin/env bash
# Cold start of the real app beside a bare GTK window with a WebKitGTK view,
# under Xvfb (see bench/coldstart/coldstart.test.mjs). Not part of the tests.
# The figures are printed and kept in <build>/coldstart.txt.
#
#   bench/coldstart.sh [--runs N] [build-dir]
#
# The build folder (default build-test) is built with the automation support
# that starting the app through the driver needs; the 10,000-memo storage is
# generated once into <build>/storages/10000.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

runs=7
build=build-test
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) build=$1; shift ;;
  esac
done
case "$build" in /*) ;; *) build="$root/$build" ;; esac

cmake --build "$build" --target vellox-storage-gen >/dev/null
storage="$build/storages/10000"
if [ ! -d "$storage" ]; then
  mkdir -p "$build/storages"
  "$build/bench/vellox-storage-gen" "$storage" 10000 --seed 1
fi
cc -O2 -Wall -o "$build/coldstart-floor" "$here/coldstart/floor.c" $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)

report="$build/coldstart.txt"
rm -f "$report"
export COLD_RUNS=$runs COLD_STORAGE=$storage COLD_FLOOR="$build/coldstart-floor" COLD_REPORT=$report
export VELLOX_E2E_TIMEOUT=1800
status=0
"$root/e2e/run.sh" "$build" "$here/coldstart/coldstart.test.mjs" || status=$?
echo
if [ -f "$report" ]; then cat "$report"; else echo "no report: the run ended before its figures"; fi
exit "$status"
