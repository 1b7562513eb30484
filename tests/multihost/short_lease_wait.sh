#!/bin/sh
# Run on both rig clients of an NFSv4 mount (same section): c1 holds key k
# (moxlock-NAME) and bare.lck (flock(1)) HOLD s, c2 queues for both at 3 s;
# every step prints its time, short_lease_late.py tells how late c2 got in.
#   run-on-clients.sh --fs nfs4 short_lease_wait.sh {DIR} {HOST} NAME HOLD | python3 short_lease_late.py
D=$1; H=$2; M=/rig/bin/moxlock-$3; HOLD=${4:-25}
echo "$H start $(date +%s.%N)"
if [ "$H" = c1 ]; then
  ( $M -d $D/ k -- sleep $HOLD; echo "c1 mox-released $(date +%s.%N)" ) &
  ( flock $D/bare.lck -c "sleep $HOLD"; echo "c1 bare-released $(date +%s.%N)" ) &
  wait
else
  sleep 3
  ( $M -w 90 -d $D/ k -- sh -c 'echo "c2 mox-got $(date +%s.%N)"' ) &
  ( flock -w 90 $D/bare.lck -c 'echo "c2 bare-got $(date +%s.%N)"' ) &
  wait
fi
