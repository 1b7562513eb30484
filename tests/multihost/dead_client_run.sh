#!/bin/bash
# The dead-client run on the netfs rig (see docs/network-folders.md, "When a
# host dies"): on an SMB mount, c1 holds a key, c2 waits for it, and c1's VM
# is killed (as a crash) 35 s in; prints when c2 got the key. Set the
# server's settings under test first (rig-exec.sh server ...); moxlock built
# static in /tmp, as for the hammer. c1 must be started again afterwards
# (rig-up.sh --only c1).
set -u
here=$(cd "$(dirname "$0")" && pwd)
RIG=${RIG:-$here/../../../shared/netfs-rig}
source "$RIG/common.sh"
mkdir -p "$RIG_SHARE/bin"
cp /tmp/moxlock "$RIG_SHARE/bin/"
sub=dead-$(date +%s)
"$RIG/run-on-clients.sh" --keep --fs smb --clients c1 --subdir "$sub" --timeout 60 \
  "$here/dead_client_guest.sh" {DIR} {HOST} > /dev/null 2>&1 &
sleep 3
"$RIG/run-on-clients.sh" --keep --fs smb --clients c2 --subdir "$sub" --timeout 1600 \
  "$here/dead_client_guest.sh" {DIR} {HOST} &
waiter=$!
sleep 35
echo "host: c1 killed at $(date +%s.%N)"
"$RIG/rig-down.sh" c1 --hard
wait $waiter
echo "host: done at $(date +%s.%N)"
