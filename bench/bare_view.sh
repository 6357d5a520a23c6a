#!/usr/bin/env bash
# A bare WebKitGTK view (the driver's MiniBrowser) driven through
# WebKitWebDriver under Xvfb: the web process's memory over N steps of one
# kind (bareview/bare_view.mjs lists them). It tells the web view's own
# growth from the page's. Not part of the tests.
#
#   bench/bare_view.sh KIND [STEPS]     # STEPS: 1000 by default
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" = "--inside" ]; then
  shift
  port=$(node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
  WebKitWebDriver --port="$port" >/dev/null 2>&1 &
  driver=$!
  trap 'kill "$driver" 2>/dev/null || true' EXIT
  export VELLOX_WEBDRIVER="http://127.0.0.1:$port" BARE_VIEW_DRIVER_PID=$driver
  for _ in $(seq 100); do
    node -e 'fetch(process.argv[1]).then(r=>process.exit(r.ok?0:1),()=>process.exit(1))' "$VELLOX_WEBDRIVER/status" && break
    sleep 0.1
  done
  node "$here/bareview/bare_view.mjs" "$@"
  exit $?
fi
[ $# -ge 1 ] || { sed -n '2,8p' "$0"; exit 2; }
browser=$(ls /usr/lib/*/webkit2gtk-4.1/MiniBrowser 2>/dev/null | head -1)
[ -n "$browser" ] || { echo "bare_view: no MiniBrowser (webkit2gtk-driver brings it)" >&2; exit 1; }
export BARE_VIEW_BROWSER=$browser NO_AT_BRIDGE=1 GTK_USE_PORTAL=0 GDK_BACKEND=x11
exec timeout 1800 xvfb-run -a -s "-screen 0 1280x900x24" dbus-run-session -- "$0" --inside "$@"
