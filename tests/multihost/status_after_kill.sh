#!/bin/sh
# Run on both rig clients of an SMB mount (docs/network-folders.md, "A short
# server lease, requests per waited take, --status after a holder's death"):
# c1 holds key k with /rig/bin/moxlock-NAME and is killed with SIGKILL; c2
# asks --status before and after the kill, then takes the key.
#   run-on-clients.sh --fs smb status_after_kill.sh {DIR} {HOST} NAME
D=$1; H=$2; M=/rig/bin/moxlock-$3
if [ "$H" = c1 ]; then
  $M -o -d $D/ k -- sleep 30 >/dev/null 2>&1 &
  P=$!
  sleep 3; $M -d $D/ --status
  sleep 6; kill -9 $P; echo "c1: holder $P killed"
  sleep 10
else
  sleep 6; echo "c2: status while c1 holds:"; $M -d $D/ --status
  sleep 6; echo "c2: status after the kill:"; $M -d $D/ --status
  $M -n -d $D/ k -- true; echo "c2: take rc=$?"
fi
