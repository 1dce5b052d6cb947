#!/bin/bash
# Makes (or finds) the disk image of the i686 test guest and prints its folder.
#
#   image.sh
#
# The guest is Debian 12 (amd64 kernel, whose 32-bit layer the build machines'
# kernels lack) with 32-bit Wine, Xvfb and the ja_JP.UTF-8 locale, and two
# finished 32-bit Wine prefixes. The image is kept in a cache outside the
# repository ($ORVELLO_GUEST_CACHE, else $XDG_CACHE_HOME/orvello-guest, else
# /var/cache/orvello-guest), in a folder named after a hash of this recipe
# (this script, the guest's init and its prefix set-up): a changed recipe makes
# a new image, an unchanged one is reused. It is made in a working folder and
# renamed into place only when finished, so an interrupted build is never
# reused. Needs root (debootstrap, chroot, mounts); the Debian mirror is this
# machine's. Takes about 20 minutes on a 2-core machine.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
REPO="$(cd "$HERE/../.." && pwd)"
SUITE=bookworm
CACHE="${ORVELLO_GUEST_CACHE:-${XDG_CACHE_HOME:-/var/cache}/orvello-guest}"
KEY="$(cat "$HERE/image.sh" "$HERE/init" "$HERE/prefix.sh" | sha256sum | cut -c1-16)"
FINAL="$CACHE/$KEY"
GUEST_PACKAGES=(wine wine32 xvfb xauth locales fonts-dejavu-core)

say() { echo "guest image: $*" >&2; }
die() { echo "guest image: $*" >&2; exit 1; }

if [ "${1:-}" = --inside-namespace ]; then
  # Runs in a mount namespace of its own, and unmounts what it mounted also
  # where that namespace shares its mounts with the one that made it.
  ROOTFS="$2"
  trap 'for t in dev/pts dev sys proc; do umount -l "$ROOTFS/$t" 2>/dev/null; done' EXIT
  for m in proc:proc sysfs:sys; do
    mount -t "${m%%:*}" "${m%%:*}" "$ROOTFS/${m#*:}"
  done
  mount --bind /dev "$ROOTFS/dev"
  mount --bind /dev/pts "$ROOTFS/dev/pts"
  chroot "$ROOTFS" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 /bin/sh -ec "
      dpkg --add-architecture i386
      apt-get update -qq
      apt-get install -y -qq --no-install-recommends ${GUEST_PACKAGES[*]} >/dev/null
      sed -i 's/^# *ja_JP.UTF-8 UTF-8/ja_JP.UTF-8 UTF-8/' /etc/locale.gen
      grep -q '^ja_JP.UTF-8 UTF-8' /etc/locale.gen || echo 'ja_JP.UTF-8 UTF-8' >>/etc/locale.gen
      locale-gen >/dev/null
      apt-get clean
      rm -rf /var/lib/apt/lists/*"
  exit 0
fi

if [ -f "$FINAL/ready" ]; then
  echo "$FINAL"
  exit 0
fi
[ "$(id -u)" -eq 0 ] || die "making the guest image needs root (debootstrap, chroot, mounts)"
for tool in debootstrap mkfs.ext4 qemu-system-x86_64; do
  command -v "$tool" >/dev/null || die "$tool is missing (bash tools/build.sh test installs it)"
done
mkdir -p "$CACHE"
exec 9>"$CACHE/.lock"
flock 9
if [ -f "$FINAL/ready" ]; then  # made by another run while this one waited
  echo "$FINAL"
  exit 0
fi
# Only this run, holding the lock, works in the cache now: whatever half
# image an interrupted run left is removed.
rm -rf "$CACHE"/*.part
# shellcheck source=tools/debian-mirror.sh
. "$REPO/tools/debian-mirror.sh"
MIRROR="$(debian_mirror "$SUITE" | head -n 1)"
[ -n "$MIRROR" ] || die "no live Debian source for $SUITE in /etc/apt/sources.list*"

WORK="$FINAL.part"
ROOTFS="$WORK/root"
mkdir -p "$ROOTFS"
started=$SECONDS
say "making the guest's root from $MIRROR (log: $WORK/build.log)"
nice -n 5 debootstrap --variant=minbase \
  --include=linux-image-amd64,initramfs-tools,systemd-sysv,procps,kmod,iproute2 \
  "$SUITE" "$ROOTFS" "$MIRROR" >"$WORK/build.log" 2>&1 ||
  die "debootstrap failed (see $WORK/build.log)"
cp /etc/resolv.conf "$ROOTFS/etc/resolv.conf"
say "installing 32-bit Wine in the guest's root"
# Private mounts need "/" to be a mount point; inside a chroot (the clean-room
# check runs this in one, in a namespace that is already private) it is not.
propagation=private
unshare --mount --propagation private true 2>/dev/null || propagation=unchanged
nice -n 5 unshare --mount --propagation "$propagation" "$BASH" "$HERE/image.sh" --inside-namespace "$ROOTFS" \
  >>"$WORK/build.log" 2>&1 || die "the guest's packages could not be installed (see $WORK/build.log)"
install -m 0755 "$HERE/init" "$ROOTFS/orvello-init"
mkdir -p "$ROOTFS/opt/orvello"
cp -L "$ROOTFS/vmlinuz" "$WORK/vmlinuz"
cp -L "$ROOTFS/initrd.img" "$WORK/initrd.img"
say "root made in $((SECONDS - started)) s; writing the disk image"
# Room for the prefixes and the tests' files; the file is sparse.
nice -n 5 mkfs.ext4 -q -L orvello-guest -d "$ROOTFS" "$WORK/disk.img" 8G >>"$WORK/build.log" 2>&1 ||
  die "mkfs.ext4 failed (see $WORK/build.log)"
rm -rf "$ROOTFS"

say "making the 32-bit Wine prefixes in the guest"
SHARE="$WORK/share"
mkdir -p "$SHARE"
cp "$HERE/prefix.sh" "$SHARE/job.sh"
"$HERE/boot.sh" "$WORK" "$SHARE" 1800 writable ||
  die "the guest could not make its Wine prefixes (see $SHARE/job.log and $SHARE/console.log)"
rm -rf "$SHARE"
touch "$WORK/ready"
mv "$WORK" "$FINAL"
# Images of older recipes are not used again.
for old in "$CACHE"/*; do
  [ "$old" = "$FINAL" ] || rm -rf "$old"
done
say "made in $((SECONDS - started)) s: $FINAL"
echo "$FINAL"
