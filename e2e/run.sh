#!/usr/bin/env bash
# End-to-end tests of the real application: the vellox executable of a test
# build (automation compiled in) under Xvfb and its own D-Bus session, driven
# through WebKitWebDriver, with HOME and the XDG folders in a temporary folder.
#
#   e2e/run.sh [build-dir] [test-file ...]
#
# Without test files every tests/*.test.mjs runs. VELLOX_E2E_SCRIPT=<file>
# runs that one script in the same surroundings instead (the page benchmark).
#
# A build folder configured with -DVELLOX_AUTOMATION=ON is used as it is;
# for any other, the test build goes to <build-dir>-e2e. Screenshots and logs
# land in e2e/out/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

if [ "${1:-}" = "--inside" ]; then
  # Inside Xvfb and the D-Bus session: the driver, then the tests.
  port=$(node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
  WebKitWebDriver --port="$port" >"$VELLOX_E2E_OUT/webdriver.log" 2>&1 &
  driver=$!
  trap 'kill "$driver" 2>/dev/null || true' EXIT
  export VELLOX_WEBDRIVER="http://127.0.0.1:$port"
  for _ in $(seq 100); do
    node -e 'fetch(process.argv[1]).then(r=>process.exit(r.ok?0:1),()=>process.exit(1))' \
      "$VELLOX_WEBDRIVER/status" && break
    sleep 0.1
  done
  cd "$here"
  shift
  if [ -n "${VELLOX_E2E_SCRIPT:-}" ]; then
    node "$VELLOX_E2E_SCRIPT"
    exit $?
  fi
  if [ $# -eq 0 ]; then set -- tests/*.test.mjs; fi
  node --test --test-concurrency=1 "$@"
  exit $?
fi

build=${1:-build}
shift || true
tests=()
for t in "$@"; do
  case "$t" in /*) tests+=("$t") ;; *) tests+=("$(cd "$(dirname "$t")" && pwd)/$(basename "$t")") ;; esac
done
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac

if grep -qs '^VELLOX_AUTOMATION:BOOL=ON' "$build/CMakeCache.txt"; then
  test_build=$build
else
  test_build="$build-e2e"
  # Unoptimised: it compiles in a fraction of the time, and the tests drive
  # the windows, not the speed.
  cmake -S "$root" -B "$test_build" -G Ninja -DCMAKE_BUILD_TYPE= \
    -DVELLOX_AUTOMATION=ON -DVELLOX_BUILD_SHELL=ON >/dev/null
fi
# vellox-invoke too: a test runs it as another copy of the program.
cmake --build "$test_build" --target vellox vellox-invoke

for tool in xvfb-run dbus-run-session WebKitWebDriver gdbus node setpriv cc pkg-config; do
  command -v "$tool" >/dev/null || { echo "e2e: $tool is missing (scripts/deps.sh installs it)" >&2; exit 1; }
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vellox-e2e.XXXXXX")
# The document portal that the session bus starts mounts a file system in the
# runtime folder and may still hold it for a moment after the bus is gone.
cleanup() {
  for _ in $(seq 20); do
    rm -rf "$tmp" 2>/dev/null && return
    sleep 0.25
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

# The tests close windows the way a window manager's close button does and
# look at what windows ask of one; the test display has none, so a small X
# client does that.
mkdir "$tmp/bin"
cc -O2 -Wall -o "$tmp/bin/x11-window" "$here/lib/x11-window.c" $(pkg-config --cflags --libs x11)
export VELLOX_X11_WINDOW="$tmp/bin/x11-window"
# Closing to the tray needs a desktop that shows tray icons; the tests that
# close to the tray run this stand-in for one.
cc -O2 -Wall -o "$tmp/bin/tray-host" "$here/lib/tray-host.c" $(pkg-config --cflags --libs gio-2.0 gio-unix-2.0)
export VELLOX_TRAY_HOST="$tmp/bin/tray-host"
export VELLOX_EXIT_DIR="$tmp/exit"
mkdir "$VELLOX_EXIT_DIR"
mkdir -p "$tmp/home/.config" "$tmp/home/.cache" "$tmp/home/.local/share" "$tmp/home/.local/state" "$tmp/home/Documents"
mkdir -m 700 "$tmp/run"
export HOME="$tmp/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache" XDG_DATA_HOME="$HOME/.local/share"
export XDG_STATE_HOME="$HOME/.local/state" XDG_DOCUMENTS_DIR="$HOME/Documents" XDG_RUNTIME_DIR="$tmp/run"
# No accessibility bus and no desktop portals: neither exists on a test
# display, and looking for them only adds noise and delay.
export NO_AT_BRIDGE=1 GTK_USE_PORTAL=0 GDK_BACKEND=x11
export VELLOX_BIN="$test_build/vellox"
export VELLOX_E2E_OUT="$here/out"
mkdir -p "$VELLOX_E2E_OUT"

# Xvfb outside, so that services the bus starts find the display too.
timeout "${VELLOX_E2E_TIMEOUT:-600}" xvfb-run -a -s "-screen 0 1600x1000x24" \
  dbus-run-session -- "$here/run.sh" --inside "${tests[@]}"
