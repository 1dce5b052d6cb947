#!/bin/bash
# Clean-room check: the README's two set-up commands on a new, minimal
# Debian 12 system, as a new developer would run them.
#
#   tools/fresh-check.sh [ROOT_FOLDER]
#
# Makes a minimal Debian 12 root with debootstrap in ROOT_FOLDER (default:
# build/fresh-check/root; whatever was there is removed first), copies a clean
# clone of this repository's committed state (HEAD) into it, and runs inside
# it, in a chroot with /proc, /sys, /dev, /dev/pts and /dev/shm mounted:
#
#   bash tools/build.sh demo
#   bash tools/build.sh test
#
# Each command's result and wall time are printed, with the end of its
# output; the whole output is kept in the logs folder beside the root. The
# mounts live in a mount namespace of their own and are also unmounted on
# every exit path. Needs root; installs debootstrap when it is missing.
# Exit code: 0 when both commands passed.
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
WORK="${ORVELLO_BUILD_DIR:-$REPO/build}/fresh-check"
if [ "${1:-}" = --inside-namespace ]; then
  NEWROOT="$2"
else
  NEWROOT="$(realpath -m -- "${1:-$WORK/root}")"
fi
LOGS="$(dirname "$NEWROOT")/logs"
CACHE="$WORK/debootstrap-bookworm.tgz"
SUITE=bookworm
MARKER=.orvello-fresh-root
COMMANDS=("bash tools/build.sh demo" "bash tools/build.sh test")

say() { echo "fresh-check: $*"; }
die() { echo "fresh-check: $*" >&2; exit 1; }


# shellcheck source=tools/debian-mirror.sh
. "$REPO/tools/debian-mirror.sh"

prepare() {
  [ "$(id -u)" -eq 0 ] || die "run as root (debootstrap, chroot and mounts need it)"
  # The root is removed and made again: never a folder that holds the
  # repository, and never one that an earlier run did not make.
  [ "$NEWROOT" != / ] || die "refusing to use / as the new root"
  case "$REPO/" in
    "$NEWROOT"/*) die "refusing to use $NEWROOT as the new root: it holds the repository" ;;
  esac
  if [ -d "$NEWROOT" ] && [ -n "$(ls -A "$NEWROOT")" ] && [ ! -f "$NEWROOT/$MARKER" ]; then
    die "refusing to use $NEWROOT as the new root: it exists and was not made by this check"
  fi
  MIRROR="$(debian_mirror "$SUITE" | head -n 1)"
  [ -n "$MIRROR" ] || die "no live Debian source for $SUITE in /etc/apt/sources.list*"
  if ! command -v debootstrap >/dev/null 2>&1; then
    say "installing debootstrap"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
  fi
}

# ---------------------------------------------------------------- mounts

MOUNTED=()
unmount_all() {
  local i
  for ((i = ${#MOUNTED[@]} - 1; i >= 0; i--)); do
    umount -l "${MOUNTED[$i]}" 2>/dev/null || true
  done
  MOUNTED=()
}

mount_into_root() {  # type-or---bind source target
  mkdir -p "$3"
  if [ "$1" = --bind ]; then mount --bind "$2" "$3"; else mount -t "$1" "$2" "$3"; fi
  MOUNTED+=("$3")
}

# ---------------------------------------------------------------- the root

make_root() {
  say "making a minimal Debian 12 root in $NEWROOT from $MIRROR"
  if [ -d "$NEWROOT" ]; then
    # Nothing of an earlier run may stay mounted inside what is removed.
    if grep -q " $NEWROOT/" /proc/self/mounts; then
      die "something is still mounted below $NEWROOT; unmount it first"
    fi
    rm -rf "$NEWROOT"
  fi
  mkdir -p "$NEWROOT" "$WORK" "$LOGS"
  touch "$NEWROOT/$MARKER"
  local started=$SECONDS
  if [ ! -s "$CACHE" ]; then
    debootstrap --variant=minbase --make-tarball="$CACHE.part" "$SUITE" "$NEWROOT.download" "$MIRROR" \
      >"$LOGS/debootstrap-download.log" 2>&1 || die "debootstrap could not download (see $LOGS/debootstrap-download.log)"
    rm -rf "$NEWROOT.download"
    mv "$CACHE.part" "$CACHE"
  fi
  debootstrap --variant=minbase --unpack-tarball="$CACHE" "$SUITE" "$NEWROOT" "$MIRROR" \
    >"$LOGS/debootstrap.log" 2>&1 || die "debootstrap failed (see $LOGS/debootstrap.log)"
  # The same package sources as this machine, and its name service.
  rm -f "$NEWROOT/etc/apt/sources.list"
  local file
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] && cp "$file" "$NEWROOT$file"
  done
  cp /etc/resolv.conf "$NEWROOT/etc/resolv.conf"
  say "root made in $((SECONDS - started)) s"
}

copy_clone() {
  local target="$NEWROOT/root/orvello"
  git -C "$REPO" diff --quiet HEAD -- 2>/dev/null ||
    say "note: the work tree has uncommitted changes; only the committed state (HEAD) is checked"
  git clone -q --no-hardlinks "$REPO" "$target"
  git -C "$target" log -1 --format='fresh-check: clone of %h (%s)'
}

# Runs inside the mount namespace: mounts, both commands, unmounts.
run_commands() {
  trap unmount_all EXIT INT TERM
  mount_into_root proc proc "$NEWROOT/proc"
  mount_into_root sysfs sysfs "$NEWROOT/sys"
  mount_into_root --bind /dev "$NEWROOT/dev"
  mount_into_root --bind /dev/pts "$NEWROOT/dev/pts"
  mount_into_root tmpfs tmpfs "$NEWROOT/dev/shm"
  local failed=0 number=0 command started status seconds log
  for command in "${COMMANDS[@]}"; do
    number=$((number + 1))
    log="$LOGS/command-$number.log"
    say "running '$command' in the new root (output: $log)"
    started=$SECONDS
    set +e
    chroot "$NEWROOT" /usr/bin/env -i HOME=/root TERM=dumb PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      LANG=C.UTF-8 /bin/bash -c "cd /root/orvello && $command" >"$log" 2>&1
    status=$?
    set -e
    seconds=$((SECONDS - started))
    echo "---- the last lines of '$command':"
    tail -n 25 "$log"
    echo "----"
    say "'$command': exit code $status, wall time $((seconds / 60)) min $((seconds % 60)) s"
    [ "$status" -eq 0 ] || failed=1
  done
  unmount_all
  return $failed
}

if [ "${1:-}" = --inside-namespace ]; then
  run_commands
  exit $?
fi

prepare
make_root
copy_clone
say "machine: $(nproc) cores, $(free -g | awk '/^Mem:/ { print $2 }') GiB memory"
# A private mount namespace: whatever happens to this script, nothing it
# mounts outlives it.
set +e
unshare --mount --propagation private "$BASH" "${BASH_SOURCE[0]}" --inside-namespace "$NEWROOT"
status=$?
set -e
if [ "$status" -eq 0 ]; then say "PASSED: both README commands in a new Debian 12 root"; else say "FAILED"; fi
exit "$status"
