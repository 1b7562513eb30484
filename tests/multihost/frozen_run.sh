#!/bin/bash
# The frozen-holder run on the netfs rig (see docs/network-folders.md): runs
# frozen_guest.sh on both clients of an NFSv4.2 mount, freezes c1's VM for
# 45 s once c1 holds its keys and c2 waits for them, and resumes it.
# Start the rig with a short lease first (rig-up.sh --lease 15) and build
# lost_probe and moxlock static (as for the hammer), in /tmp.
set -u
here=$(cd "$(dirname "$0")" && pwd)
RIG=${RIG:-$here/../../../shared/netfs-rig}
source "$RIG/common.sh"
mkdir -p "$RIG_SHARE/bin"
cp /tmp/lost_probe /tmp/moxlock "$RIG_SHARE/bin/"
"$RIG/run-on-clients.sh" --keep --fs nfs4 --timeout 600 "$here/frozen_guest.sh" {DIR} {HOST} &
runner=$!
sleep 35
pid=$(cat "$RIG_RUN/c1.pid")
echo "host: SIGSTOP c1 (qemu $pid) at $(date +%s.%N)"
kill -STOP "$pid"
sleep 45
echo "host: SIGCONT c1 at $(date +%s.%N)"
kill -CONT "$pid"
wait $runner
echo "host: run ended with $? at $(date +%s.%N)"
