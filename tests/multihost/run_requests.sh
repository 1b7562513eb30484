#!/bin/sh
# Runs /rig/bin/PROBE ARGS... in the folder DIR of an NFS mount and prints
# the requests of each operation that the mount sent meanwhile, with their
# execute time (mountstats), on each rig client (same section).
#   run-on-clients.sh --fs nfs4 run_requests.sh {DIR} PROBE ARGS...
D=$1; P=$2; shift 2; MNT=$(dirname $D)
ops() { awk -v m="$MNT" '$1=="device"{on=($5==m)} on && /^[ \t]+[A-Z_]+: [0-9]/{sub(":","",$1); print $1, $2, $9}' /proc/self/mountstats | sort; }
ops > /tmp/w0; /rig/bin/$P $D "$@"; ops > /tmp/w1
join /tmp/w0 /tmp/w1 | awk '$4-$2>0{printf "%s=%d/%dms ", $1, $4-$2, $5-$3; n+=$4-$2} END{print "total=" n+0}'
