#!/usr/bin/env bash
# Installs what is missing, builds everything and starts Vellox.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh build -DVELLOX_AUTOMATION=OFF -DVELLOX_TEST_HOOKS=OFF

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "Vellox needs a graphical desktop: no DISPLAY is set on this machine." >&2
  echo "Start it from a desktop session, or under a virtual display: xvfb-run -a build/vellox" >&2
  exit 1
fi
exec build/vellox "$@"
