# Sourced by the page benchmarks: `repo` and `build` (a test build, made
# when missing), the pages and the app built, and `photo` (a JPEG of about
# 7.5 MB, as a camera writes one, made once).
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$repo/build-test}"
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac

if ! grep -qs '^VELLOX_AUTOMATION:BOOL=ON' "$build/CMakeCache.txt"; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLOX_AUTOMATION=ON >/dev/null
fi
(cd "$repo/ui" && npm run build --silent)
cmake --build "$build" --target vellox vellox-storage-gen vellox-image-bench
photo="$build/page-bench/photo.jpg"
if [ ! -f "$photo" ]; then
  mkdir -p "$(dirname "$photo")"
  "$build/bench/vellox-image-bench" camera "$photo"
fi
