# Reads short_lease_wait.sh's output: how long after c1's give-up c2 got in,
# by c2's clock less the clocks' difference at the barrier.
import sys,re
t={}
for l in sys.stdin:
    m=re.search(r'\] (c\d) (\S+) (\d+\.\d+)',l)
    if m: t[(m.group(1),m.group(2))]=float(m.group(3))
off=t[('c2','start')]-t[('c1','start')]
print("clock offset c2-c1 at the barrier: %.3f s"%off)
for k in ('mox','bare'):
    if ('c1',k+'-released') in t and ('c2',k+'-got') in t:
        print("%s: c2 got it %.3f s after c1's release"%(k, t[('c2',k+'-got')]-off-t[('c1',k+'-released')]))
