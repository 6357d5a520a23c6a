#!/usr/bin/env bash
# Another program that takes loop devices, as snapd, a container runtime or
# a second test run does: until it is stopped, it attaches small images of
# its own to whichever loop devices are free and detaches them again, so
# that a slot a test frees is soon taken by someone else. Run it beside the
# drive tests to see that they hold whichever device they get:
#
#   tests/loop_churn.sh [held-at-once] [pause-seconds] &
#   ctest --test-dir build-test -R 'DriveStorage|Drives' --repeat until-fail:20
#   kill %1
#
# At most held-at-once (3) devices are its own at a time; it waits
# pause-seconds (0.02) between two steps. Stopped (Ctrl-C, kill), it lets go
# of every device it attached, and of no other, and removes its images.
# Needs root; never run by CI.
set -uo pipefail

held_max=${1:-3}
pause=${2:-0.02}
if [ "$(id -u)" -ne 0 ]; then
  echo "loop_churn.sh: attaching loop devices needs root" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/loop-churn.XXXXXX")
# One image for each device it may hold, so that the backing file tells
# which of its images a device holds.
for ((i = 0; i < held_max; i++)); do truncate -s 1M "$work/$i.img"; done

declare -A held=() # image index -> device
attaches=0

# The device holds the image still: a device it attached and detached
# (or that the kernel let go of) may be another program's now.
holds() { [ "$(cat "/sys/block/${1#/dev/}/loop/backing_file" 2>/dev/null)" = "$2" ]; }

# losetup -d may answer EBUSY a moment after a device's last user closed it.
let_go() {
  local device=$1 image=$2
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    holds "$device" "$image" || return 0
    losetup -d "$device" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "loop_churn.sh: could not detach $device" >&2
}

stop() {
  trap - EXIT INT TERM
  # Every device one of its images is in, also one attached just as it was
  # stopped, before the list above had it.
  for file in /sys/block/loop*/loop/backing_file; do
    image=$(cat "$file" 2>/dev/null) || continue
    case "$image" in "$work"/*.img) device=${file#/sys/block/} && let_go "/dev/${device%%/*}" "$image" ;; esac
  done
  rm -rf "$work"
  echo "loop_churn.sh: $attaches attaches; let go of everything it held" >&2
  exit 0
}
trap stop EXIT INT TERM

while :; do
  # Attach while it holds fewer than its most, else let go of one: the one
  # let go of is picked at random, so the slots it frees move about.
  free=()
  for ((i = 0; i < held_max; i++)); do [ -z "${held[$i]:-}" ] && free+=("$i"); done
  if [ ${#free[@]} -gt 0 ] && { [ ${#free[@]} -eq "$held_max" ] || [ $((RANDOM % 2)) -eq 0 ]; }; then
    i=${free[RANDOM % ${#free[@]}]}
    if device=$(losetup -f --show "$work/$i.img" 2>/dev/null) && [ -n "$device" ]; then
      held[$i]=$device
      attaches=$((attaches + 1))
    fi
  elif [ ${#held[@]} -gt 0 ]; then
    keys=("${!held[@]}")
    i=${keys[RANDOM % ${#keys[@]}]}
    let_go "${held[$i]}" "$work/$i.img"
    unset "held[$i]"
  fi
  sleep "$pause"
done
