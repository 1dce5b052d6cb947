#!/bin/bash
# Boots the i686 test guest once to run a job, and waits for it to end.
#
#   boot.sh IMAGE_FOLDER SHARE SECONDS [writable]
#
# IMAGE_FOLDER holds vmlinuz, initrd.img and disk.img (tools/guest/image.sh).
# SHARE is a host folder the guest mounts at /share; it must hold job.sh. The
# guest's init runs it and writes its exit code to SHARE/job.rc and its output
# to SHARE/job.log. The disk is used as a snapshot (nothing written stays),
# unless "writable" is given. The machine is stopped after SECONDS.
#
# ORVELLO_GUEST_CPU chooses the processor model (default max,-smap: without
# -smap the guest kernel faults on each 32-bit iret and Wine's processes die).
# Exit code: the job's, or 125 when the guest did not run it to its end; the
# guest's console is kept in SHARE/console.log.
set -euo pipefail
IMAGE="$1" SHARE="$2" LIMIT="$3" MODE="${4:-snapshot}"
CPU="${ORVELLO_GUEST_CPU:-max,-smap}"

die() { echo "guest: $*" >&2; exit 125; }

command -v qemu-system-x86_64 >/dev/null || die "qemu-system-x86_64 is missing (package qemu-system-x86; bash tools/build.sh test installs it)"
for f in vmlinuz initrd.img disk.img; do
  [ -f "$IMAGE/$f" ] || die "$IMAGE/$f is missing"
done
[ -f "$SHARE/job.sh" ] || die "$SHARE/job.sh is missing"
rm -f "$SHARE/job.rc" "$SHARE/job.log"

snapshot=(-snapshot)
[ "$MODE" = writable ] && snapshot=()
# Boot to the init takes under a minute, a few on a busy machine. Now and then
# the guest stops early in its boot and never reaches the init (seen once in
# dozens of boots, the emulator idle); a boot that does not get there in time
# is stopped and, on a snapshot that nothing was written to, started again.
START_LIMIT="${ORVELLO_GUEST_START_LIMIT:-600}"
STARTED_MARK="orvello-guest: "

boot_once() {  # -> the emulator's exit code; 200 when the init was not reached
  rm -f "$SHARE/console.log"
  # The emulator takes both cores; it yields to the builds around it.
  nice -n 5 timeout -k 10 "$LIMIT" qemu-system-x86_64 \
    -accel tcg,thread=multi -cpu "$CPU" -smp 2 -m 4G \
    -nographic -no-reboot -serial "file:$SHARE/console.log" -monitor none \
    -kernel "$IMAGE/vmlinuz" -initrd "$IMAGE/initrd.img" \
    -append "root=/dev/vda rw console=ttyS0 init=/orvello-init panic=-1 quiet" \
    -drive "file=$IMAGE/disk.img,if=virtio,format=raw,cache=unsafe" "${snapshot[@]}" \
    -virtfs "local,path=$SHARE,mount_tag=orvello,security_model=none" \
    -nic none </dev/null >"$SHARE/qemu.log" 2>&1 &
  local emulator=$! waited=0
  while kill -0 "$emulator" 2>/dev/null && ! grep -qa "$STARTED_MARK" "$SHARE/console.log" 2>/dev/null; do
    if [ "$waited" -ge "$START_LIMIT" ]; then
      kill "$emulator" 2>/dev/null
      wait "$emulator" 2>/dev/null
      return 200
    fi
    sleep 2
    waited=$((waited + 2))
  done
  wait "$emulator"
}

set +e
boot_once
status=$?
if [ "$status" -eq 200 ] && [ "$MODE" != writable ]; then
  echo "guest: the guest did not reach its init within $START_LIMIT s; starting it again" >&2
  mv "$SHARE/console.log" "$SHARE/console.1.log" 2>/dev/null
  boot_once
  status=$?
fi
set -e
[ "$status" -ne 200 ] || die "the guest did not reach its init within $START_LIMIT s (console: $SHARE/console.log)"
[ "$status" -ne 124 ] || die "the guest did not end within $LIMIT s (console: $SHARE/console.log)"
[ "$status" -eq 0 ] || die "the emulator failed with exit code $status (see $SHARE/qemu.log)"
[ -s "$SHARE/job.rc" ] || die "the guest did not run its job (console: $SHARE/console.log)"
exit "$(cat "$SHARE/job.rc")"
