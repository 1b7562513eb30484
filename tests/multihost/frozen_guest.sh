#!/bin/sh
# The frozen-holder run, in the rig's guests (frozen_run.sh starts it):
# c1 holds three keys (two lost_probe holders, one moxlock running a
# command), c2 waits for them all.
DIR=$1 HOST=$2
B=/rig/bin
if [ "$HOST" = c1 ]; then
  $B/lost_probe "$DIR" hold k1 300 &
  $B/lost_probe "$DIR" hold k2 300 &
  (
    $B/moxlock --lost-grace 2 -d "$DIR/" k3 -- sh -c 'echo "k3 command: token $MOXLOCK_TOKEN at $(date +%s.%N)"; trap "echo k3 command: TERM at \$(date +%s.%N); exit 143" TERM; while :; do sleep 0.2; done'
    echo "k3 moxlock: exit $? at $(date +%s.%N)"
  ) &
  wait
else
  sleep 25
  echo "c2: trying from $(date +%s.%N)"
  $B/lost_probe "$DIR" take k1 240 &
  $B/lost_probe "$DIR" take k2 240 &
  $B/lost_probe "$DIR" take k3 240 &
  wait
fi
