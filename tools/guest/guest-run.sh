#!/bin/sh
# In the guest (the host puts it on the share as job.sh): unpacks the programs
# onto the guest's own disk (a large program run straight from the share can
# read a zero-filled page), starts a display, and runs each job of
# /share/jobs/jobs.list within its time limit, leaving its output, exit code
# and seconds in /share/results/NNN.{out,rc,time}.
set -u
export HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8
tar -xf /share/payload.tar -C / || { echo "the programs could not be unpacked"; exit 125; }
# Message boxes need a display; it is the guest's only one.
Xvfb :1 -nolisten tcp -screen 0 1024x768x24 >/tmp/xvfb.log 2>&1 &
i=0
while [ ! -S /tmp/.X11-unix/X1 ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
[ -S /tmp/.X11-unix/X1 ] || { echo "Xvfb did not start"; cat /tmp/xvfb.log; exit 125; }
export DISPLAY=:1
mkdir -p /share/results
tab=$(printf '\t')
while IFS="$tab" read -r number seconds expect name; do
  echo "running $name"
  started=$(date +%s)
  timeout -k 10 "$seconds" sh "/share/jobs/$number.sh" >"/share/results/$number.out" 2>&1 </dev/null
  echo $? >"/share/results/$number.rc"
  echo $(($(date +%s) - started)) >"/share/results/$number.time"
  sync
done </share/jobs/jobs.list
for prefix in /opt/orvello/wineprefix*; do
  WINEPREFIX=$prefix wineserver -k 2>/dev/null
done
exit 0
