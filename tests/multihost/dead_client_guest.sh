#!/bin/sh
# The dead-client run, in the rig's guests (dead_client_run.sh starts it on
# each client alone): c1 holds a key with moxlock until its VM is killed; c2
# waits for the key and says when it got it.
DIR=$1 HOST=$2
B=/rig/bin
if [ "$HOST" = c1 ]; then
  $B/moxlock -d "$DIR/" deadkey -- sh -c 'echo "c1: held at $(date +%s.%N)"; sleep 100000'
else
  sleep 20
  echo "c2: waiting from $(date +%s.%N)"
  $B/moxlock -w 1500 -d "$DIR/" deadkey -- sh -c 'echo "c2: took the key at $(date +%s.%N)"'
  echo "c2: moxlock exit $?"
fi
