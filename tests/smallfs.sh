#!/bin/sh
# Runs a command with two small file systems of its own, for the file
# stream's failure tests: a 4 MiB one that the tests fill up, and a read-only
# one that holds an empty app.log. Their host paths are handed over in
# ORVELLO_FULL_FS and ORVELLO_READONLY_FS (Wine reaches them through Z:).
# Both are unmounted on every way out.
#
# Usage: smallfs.sh <command> [<argument>...]
# Exit code: the command's, or 77 (skipped) where nothing can be mounted.
set -u

base=$(mktemp -d "${TMPDIR:-/tmp}/orvello_fs.XXXXXX") || exit 1
full="$base/full"
readonly_fs="$base/readonly"
mkdir "$full" "$readonly_fs" || exit 1

unmount() {
  # Wine's server may still hold a handle for a moment: detach lazily then.
  if mountpoint -q "$1"; then umount "$1" 2>/dev/null || umount -l "$1"; fi
}
cleanup() {
  unmount "$full"
  unmount "$readonly_fs"
  rm -f "$base/reason"
  rmdir "$full" "$readonly_fs" "$base" 2>/dev/null
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

if ! mount -t tmpfs -o size=4m,mode=1777 orvello_full "$full" 2>"$base/reason"; then
  echo "SKIPPED: the full-disk and read-only tests need a small file system, and this account cannot mount one: $(cat "$base/reason")"
  exit 77
fi
if ! mount -t tmpfs -o size=64k,mode=1777 orvello_readonly "$readonly_fs" 2>"$base/reason" ||
   ! : >"$readonly_fs/app.log" ||
   ! mount -o remount,ro "$readonly_fs" 2>"$base/reason"; then
  echo "SKIPPED: cannot make a read-only file system here: $(cat "$base/reason")"
  exit 77
fi

ORVELLO_FULL_FS="$full" ORVELLO_READONLY_FS="$readonly_fs" "$@"
status=$?
exit $status
