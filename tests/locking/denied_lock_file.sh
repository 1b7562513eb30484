#!/bin/sh
# Runs the Windows suite's case of a lock file that the file system denies,
# under wine (which keeps no ACLs): the file is made immutable on the host,
# so that opening it to write fails (EPERM, which wine answers as access
# denied) while its attributes still say plain and writable.
#   denied_lock_file.sh EMULATOR... TEST_PROGRAM
# Exit 77 (skipped) where no file can be made immutable here.
set -eu
folder=$(mktemp -d)
trap 'chattr -i "$folder/denied.lck" 2>/dev/null || true; rm -rf "$folder"' EXIT
: >"$folder/denied.lck"
if ! chattr +i "$folder/denied.lck" 2>/dev/null; then
  echo "cannot make a file immutable here (chattr +i needs root and a file system that keeps the flag): skipped"
  exit 77
fi
case=LockFileWindows.ADeniedOpenIsHeldOnlyWhileADeleteIsPending
status=0
output=$(MOXLOCKER_DENIED_FOLDER="Z:$folder/" "$@" --gtest_filter="$case" 2>&1) || status=$?
printf '%s\n' "$output"
# Run and passed: not skipped, not filtered away.
[ "$status" -eq 0 ] && printf '%s\n' "$output" | grep -q "^\[       OK \] $case"
