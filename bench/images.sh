#!/usr/bin/env bash
# Storing and previewing a 12-megapixel JPEG and a 4000-pixel PNG beside
# vipsthumbnail making the same 1600-pixel lossless WebP, as medians, their
# ratio and peak memory; and the HTML export of a memo with twenty images
# beside its floor (reading the images, writing a file of the same size).
#
#   bench/images.sh        BENCH_BUILD (default build-bench), BENCH_REPS (5)
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD:-$repo/build-bench}"
reps="${BENCH_REPS:-5}"

if ! command -v vipsthumbnail >/dev/null 2>&1; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends libvips-tools
fi

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLOX_BUILD_SHELL=OFF >/dev/null
cmake --build "$build" --target vellox-image-bench vellox-rss-probe >/dev/null

bench="$build/bench/vellox-image-bench"
probe="$build/bench/vellox-rss-probe"
work="$build/images"
stamp="$(sha256sum "$repo/bench/image_bench.cpp" | cut -c1-16)"
if [[ ! -f "$work/stamp" || "$(cat "$work/stamp")" != "$stamp" ]]; then
  rm -rf "$work"
  mkdir -p "$work"
  echo "making the sample images in $work ..."
  "$bench" prepare "$work"
  echo "$stamp" >"$work/stamp"
fi

# Runs a command through the probe: "<milliseconds> <peak KiB>".
timed() {
  local start end out
  start=$(date +%s%N)
  out=$("$probe" "$@" 2>&1 >/dev/null | tail -n 1)
  end=$(date +%s%N)
  local kb status
  read -r kb status <<<"$out"
  if [[ "$status" != "0" ]]; then echo "failed: $*" >&2; exit 1; fi
  echo "$(( (end - start) / 1000 )) $kb"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# A row of bench/run.sh's one table, when it gathers them (see bench/rows.h).
row() { if [[ -n "${BENCH_ROWS:-}" ]]; then (IFS=$'\t'; echo "$*") >>"$BENCH_ROWS"; fi; }

echo "machine: $(nproc) cores, $(uname -r); $(vips --version); $reps runs each"
printf "\n%-28s %10s %9s   %-12s %10s %9s  %7s\n" "store and preview" "median" "peak" "vipsthumbnail" "median" "peak" "ratio"
for image in photo-12mp.jpg wide-4000.png; do
  ours_t=() ours_m=() vips_t=() vips_m=()
  for ((i = 0; i < reps; i++)); do
    rm -rf "$work/root" "$work/cache" "$work/vips"
    read -r t m < <(timed "$bench" preview "$work/root" "$work/$image" "$work/cache")
    ours_t+=("$t") ours_m+=("$m")
    mkdir -p "$work/vips"
    read -r t m < <(timed vipsthumbnail "$work/$image" -s 1600x -o "$work/vips/%s.webp[lossless]")
    vips_t+=("$t") vips_m+=("$m")
  done
  ot=$(printf "%s\n" "${ours_t[@]}" | median); om=$(printf "%s\n" "${ours_m[@]}" | sort -n | tail -1)
  vt=$(printf "%s\n" "${vips_t[@]}" | median); vm=$(printf "%s\n" "${vips_m[@]}" | sort -n | tail -1)
  awk -v name="$image" -v ot="$ot" -v om="$om" -v vt="$vt" -v vm="$vm" 'BEGIN {
    printf "%-28s %7.1f ms %6.1f MB   %-12s %7.1f ms %6.1f MB  %6.2fx\n", name, ot / 1000, om / 1024, "", vt / 1000, vm / 1024, ot / vt }'
  read -r measured baseline ratio verdict < <(awk -v ot="$ot" -v om="$om" -v vt="$vt" -v vm="$vm" 'BEGIN {
    r = ot / vt; printf "%.1f|%.1f|%.2f|%s\n", ot / 1000, vt / 1000, r, (r <= 2 ? "met" : "MISSED") }' | tr '|' ' ')
  row "store and preview $image (peak $(awk -v m="$om" 'BEGIN { printf "%.1f", m / 1024 }') MB)" "$measured ms" \
    "vipsthumbnail to a 1600 px lossless WebP (peak $(awk -v m="$vm" 'BEGIN { printf "%.1f", m / 1024 }') MB)" \
    "$baseline ms" "${ratio}x" "<= 2x" "$verdict"
done
# Both made a 1600-pixel-wide picture.
vipsheader "$work"/vips/*.webp | sed 's/^/  vips: /'

export XDG_CONFIG_HOME="$work/config"
read -r ours floor size < <("$bench" export "$work/export-storage" memo.md "$work/export.html" "$reps")
awk -v ours="$ours" -v floor="$floor" -v size="$size" 'BEGIN {
  printf "\n%-28s %7.1f ms   %-26s %7.1f ms  %6.2fx  (%d bytes)\n", "export_memo_html, 20 images", ours,
    "floor: read images, write", floor, ours / floor, size }'
row "export_memo_html, 20 images ($size bytes)" "$(awk -v v="$ours" 'BEGIN { printf "%.1f ms", v }')" \
  "read the images, write a file of that size" "$(awk -v v="$floor" 'BEGIN { printf "%.1f ms", v }')" \
  "$(awk -v a="$ours" -v b="$floor" 'BEGIN { printf "%.2fx", a / b }')" "-" ""
