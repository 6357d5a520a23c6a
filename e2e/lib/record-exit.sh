#!/bin/sh
# Starts the application for the driver and writes its exit status to a file
# when it ends: the driver is the parent that would see it, and it does not
# tell. The driver ends a session by killing this script; the application
# then gets the same signal through its parent-death signal, as if it had
# been killed itself.
#
#   record-exit.sh <status-file> <program> [arguments...]
status_file=$1
shift
setpriv --pdeathsig KILL -- "$@"
code=$?
printf '%s\n' "$code" >"$status_file.part" && mv "$status_file.part" "$status_file"
exit "$code"
