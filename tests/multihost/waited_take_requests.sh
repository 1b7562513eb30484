#!/bin/sh
# Run on both rig clients of an NFS mount (same section): the requests that
# c2's mount sends for a waited take and for a free take, with moxlock-NAME
# and with flock(1), read from /proc/self/mountstats before and after each.
#   run-on-clients.sh --fs nfs4 waited_take_requests.sh {DIR} {HOST} NAME
D=$1; H=$2; M=/rig/bin/moxlock-$3; MNT=$(dirname $D)
ops() { awk -v m="$MNT" '$1=="device"{on=($5==m)} on && /^[ \t]+[A-Z_]+: [0-9]/{sub(":","",$1); print $1, $2}' /proc/self/mountstats | sort; }
diffops() { join -a2 -e0 -o 0,1.2,2.2 "$1" "$2" | awk '$3-$2>0{printf "%s=%d ", $1, $3-$2; n+=$3-$2} END{print "total=" n+0}'; }
if [ "$H" = c1 ]; then
  $M -d $D/ k -- sleep 4
  flock $D/bare.lck -c "sleep 4"
  $M -d $D/ k2 -- true
else
  sleep 1.5
  ops > /tmp/o0; $M -w 30 -d $D/ k -- true; ops > /tmp/o1
  echo "c2 moxlock -w (waited take+give-up): $(diffops /tmp/o0 /tmp/o1)"
  sleep 1
  ops > /tmp/o2; flock -w 30 $D/bare.lck true; ops > /tmp/o3
  echo "c2 flock -w (waited take+close): $(diffops /tmp/o2 /tmp/o3)"
  sleep 2
  ops > /tmp/o4; $M -n -d $D/ k2 -- true; ops > /tmp/o5
  echo "c2 moxlock -n (free key, take+give-up): $(diffops /tmp/o4 /tmp/o5)"
  ops > /tmp/o6; flock -n $D/bare2.lck true; ops > /tmp/o7
  echo "c2 flock -n (free file, new): $(diffops /tmp/o6 /tmp/o7)"
fi
