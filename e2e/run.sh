#!/usr/bin/env bash
# End-to-end tests of the real application: the vellox executable of a test
# build (automation compiled in) under Xvfb and its own D-Bus session, driven
# through WebKitWebDriver, with HOME and the XDG folders in a temporary folder.
#
#   e2e/run.sh [build-dir] [test-file ...]
#
# Without test files every tests/*.test.mjs runs. VELLOX_E2E_SCRIPT=<file>
# runs that one script in the same surroundings instead (the page benchmark).
# Each file runs within a limit of its own (below); one that runs past it is
# stopped with its processes and the app it started, named, and the run goes
# on to the next; the run fails when any file failed or was stopped.
#
# A build folder configured with -DVELLOX_AUTOMATION=ON is used as it is;
# for any other, the test build goes to <build-dir>-e2e. Screenshots and logs
# land in e2e/out/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

if [ "${1:-}" = "--inside" ]; then
  # Inside Xvfb and the D-Bus session: the driver, then the tests, each file
  # (or the script) within the limit of one file, VELLOX_E2E_LIMIT seconds.
  shift
  cd "$here"
  limit=$VELLOX_E2E_LIMIT
  # The driver, on a port of its own, once it answers: as long as it runs
  # (a loaded machine may take seconds to start it), within a file's limit.
  start_driver() {
    local from
    from=$(date +%s)
    port=$(node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
    WebKitWebDriver --port="$port" >>"$VELLOX_E2E_OUT/webdriver.log" 2>&1 &
    driver=$!
    export VELLOX_WEBDRIVER="http://127.0.0.1:$port"
    until node -e 'fetch(process.argv[1]).then(r=>process.exit(r.ok?0:1),()=>process.exit(1))' \
      "$VELLOX_WEBDRIVER/status"; do
      if ! kill -0 "$driver" 2>/dev/null || [ $(($(date +%s) - from)) -ge "$limit" ]; then
        echo "e2e: WebKitWebDriver did not answer on port $port (see e2e/out/webdriver.log)" >&2
        exit 1
      fi
      sleep 0.2
    done
  }
  : >"$VELLOX_E2E_OUT/webdriver.log"
  trap 'kill "$driver" 2>/dev/null || true' EXIT
  start_driver

  app_running() {
    ! gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner com.dorvanet.memo 2>/dev/null | grep -q false
  }
  # The copies of the app the driver started, ended (record-exit.sh, whose
  # end kills the app through its parent-death signal), and the bus name
  # given up: after a file that was stopped at its limit, or that failed
  # before it could stop the app, the next one finds no running instance.
  # Bounded: a name still held is said, not waited for. The driver still
  # counts the sessions of the apps ended and would refuse the next file's:
  # a new one takes its place.
  end_apps() {
    local pid waited=0
    for pid in $(cat /proc/"$driver"/task/*/children 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
    while app_running; do
      if [ "$waited" -ge 300 ]; then
        echo "e2e: a copy of the app still holds its name on the bus" >&2
        break
      fi
      sleep 0.2
      waited=$((waited + 1))
    done
    kill "$driver" 2>/dev/null || true
    wait "$driver" 2>/dev/null || true
    start_driver
  }

  # Each file runs in a process group of its own (timeout's), so that the
  # file's processes end with it should it run past the limit.
  # run_one <name> <command...>
  failed=()
  overran=()
  run_one() {
    local name=$1 status=0 from took
    shift
    from=$(date +%s)
    echo "e2e: $name (limit ${limit} s)"
    timeout -k 30 "$limit" "$@" </dev/null || status=$?
    took=$(($(date +%s) - from))
    if { [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; } && [ "$took" -ge "$limit" ]; then
      echo "e2e: $name ran past its limit of ${limit} s and was stopped" >&2
      overran+=("$name")
      end_apps
    elif [ "$status" -ne 0 ]; then
      echo "e2e: $name failed after $took s" >&2
      failed+=("$name")
    else
      echo "e2e: $name passed in $took s"
    fi
    if app_running; then
      echo "e2e: $name left the app running; it is ended" >&2
      end_apps
    fi
  }

  if [ -n "${VELLOX_E2E_SCRIPT:-}" ]; then
    run_one "$VELLOX_E2E_SCRIPT" node "$VELLOX_E2E_SCRIPT"
  else
    if [ $# -eq 0 ]; then set -- tests/*.test.mjs; fi
    for file in "$@"; do
      run_one "${file#"$here"/}" node --test --test-concurrency=1 "$file"
    done
  fi
  if [ ${#failed[@]} -eq 0 ] && [ ${#overran[@]} -eq 0 ]; then exit 0; fi
  [ ${#failed[@]} -eq 0 ] || echo "e2e: failed: ${failed[*]}" >&2
  [ ${#overran[@]} -eq 0 ] || echo "e2e: ran past the limit of ${limit} s and stopped: ${overran[*]}" >&2
  exit 1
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
# Whatever is still mounted in it is taken away first, never removed through:
# the document portal that the session bus starts mounts a file system in the
# runtime folder and may hold it for a moment after the bus is gone, and a
# test stopped at its limit may leave a drive mounted in HOME.
cleanup() {
  node "$here/lib/remove-tree.mjs" "$tmp"
}
trap cleanup EXIT

# The tests close windows the way a window manager's close button does and
# look at what windows ask of one; the test display has none, so a small X
# client does that.
mkdir "$tmp/bin"
cc -O2 -Wall -o "$tmp/bin/x11-window" "$here/lib/x11-window.c" $(pkg-config --cflags --libs x11)
export VELLOX_X11_WINDOW="$tmp/bin/x11-window"
cc -O2 -Wall -o "$tmp/bin/x11-shot" "$here/lib/x11-shot.c" $(pkg-config --cflags --libs gdk-3.0 x11)
export VELLOX_X11_SHOT="$tmp/bin/x11-shot"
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

# The limit of each test file: VELLOX_E2E_TIMEOUT seconds where it is set
# (the benchmarks that run one long script set theirs), else five minutes,
# as many times more as the machine is slower when the run starts
# (lib/machine.mjs: the processes waiting to run per core, 12 at the most).
# It is there to end a file that hangs and name it; the longest file takes
# about a minute on a quiet machine.
export VELLOX_E2E_LIMIT=${VELLOX_E2E_TIMEOUT:-$(node --input-type=module \
  -e "import { scaled } from '$here/lib/machine.mjs'; console.log(Math.round(scaled(300000) / 1000))")}
echo "e2e: each file within ${VELLOX_E2E_LIMIT} s ($(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg))"

# Xvfb outside, so that services the bus starts find the display too.
xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$here/run.sh" --inside "${tests[@]}"
