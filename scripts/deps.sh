#!/usr/bin/env bash
# Installs what building, running and testing Vellox needs on Debian 12, and
# only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git ccache lld
  nlohmann-json3-dev libicu-dev libglib2.0-dev libssl-dev zlib1g-dev libbrotli-dev brotli
  libpng-dev libjpeg-dev libgif-dev libwebp-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  xvfb xauth dbus dbus-x11 webkit2gtk-driver fonts-noto-cjk poppler-utils
  zip unzip python3
)

# What only the tests use (scripts/test.sh asks with --tests): the file
# systems their drives hold (btrfs, exFAT through FUSE, xfs, FAT), and rsync,
# with which a user copies a storage onto a new disk.
if [ "${1:-}" = "--tests" ]; then
  packages+=(btrfs-progs exfatprogs exfat-fuse xfsprogs dosfstools rsync)
fi

# Node.js: the one already on the machine when there is one (the front-end
# tools need version 20 or later), else Debian's.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
fi

node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
if [ "$node_major" -lt 20 ]; then
  echo "The front end needs Node.js 20 or later; this machine has $(node --version 2>/dev/null || echo none)." >&2
  exit 1
fi

# The front end: npm ci when the lock file changed since the last install.
if [ -f ui/package-lock.json ]; then
  stamp=ui/node_modules/.vellox-lock
  if [ ! -f "$stamp" ] || ! cmp -s ui/package-lock.json "$stamp"; then
    (cd ui && npm ci --no-audit --no-fund)
    cp ui/package-lock.json "$stamp"
  fi
fi
