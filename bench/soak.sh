#!/usr/bin/env bash
# The soak run: the real app under Xvfb for a long while (30 minutes by
# default), driven through its page while another process changes memos on
# disk and backups run; then every memo written is checked, and the files
# beside the storage, the temporary files and the app's memory. Not part of
# the tests. The figures are printed and kept in <build>/soak.txt.
#
#   bench/soak.sh [--minutes N] [--seed N] [--only KINDS] [--warm-up N] [build-dir]
#
# --only takes a list of the kinds of work to do, such as "type,outside"
# (create, type, rename, move, trash, open, backup, outside; all by default),
# to tell which of them the memory follows. --warm-up does each kind N times
# before the clock starts (none by default), a backup from the settings
# among them, to tell what the web view keeps of what it paints up to a
# level from what grows with the work.
#
# The environment reaches the app and its web process. The app's pages draw
# without composited layers: on a machine with no graphics card WebKit would
# composite them through software GL, whose textures and caches grew with
# the work (docs/measurements.md, "The pages without composited layers").
#
# The build folder (default build-test) is built with the automation
# support the driver needs, as e2e/run.sh does.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

minutes=30
seed=1
only=
warmup=0
build=build-test
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --warm-up) warmup=$2; shift 2 ;;
    -h|--help) sed -n '2,23p' "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) build=$1; shift ;;
  esac
done
case "$build" in /*) ;; *) build="$root/$build" ;; esac

report="$build/soak.txt"
rm -f "$report"
export SOAK_MINUTES=$minutes SOAK_SEED=$seed SOAK_ONLY=$only SOAK_WARMUP=$warmup SOAK_REPORT=$report
export VELLOX_E2E_TIMEOUT=$(((minutes + 15 + warmup) * 60))
status=0
"$root/e2e/run.sh" "$build" "$here/soak/soak.test.mjs" || status=$?
echo
if [ -f "$report" ]; then cat "$report"; else echo "no report: the run ended before its checks"; fi
exit "$status"
