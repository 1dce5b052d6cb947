#!/bin/sh
# murlogcheck on Linux: runs the Windows build (x86_64) under 64-bit Wine.
# The configuration code is the framework's own Windows code, so the check
# runs exactly as the program would read its files.
#
# Usage: murlogcheck.sh [--output FILE] FOLDER EXENAME
#
# Environment:
#   MURLOGCHECK_EXE  the x86_64 murlogcheck.exe (default: beside this script,
#                    then build/x64/tools/murlogcheck.exe of the source tree)
#   WINE             the 64-bit Wine loader (default: wine64 on the PATH, then
#                    /usr/lib/wine/wine64); WINEPREFIX is passed through.
# Paths are handed to Wine through its Z: drive, which maps the root folder.
# Exit code: that of murlogcheck (0 clean, 1 problems, 2 usage error).
set -u

usage() {
  [ -n "${1:-}" ] && echo "murlogcheck.sh: $1" >&2
  echo "usage: murlogcheck.sh [--output FILE] FOLDER EXENAME" >&2
  exit 2
}

here=$(cd "$(dirname "$0")" && pwd)
exe=${MURLOGCHECK_EXE:-}
if [ -z "$exe" ]; then
  for candidate in "$here/murlogcheck.exe" "$here/../../build/x64/tools/murlogcheck.exe"; do
    if [ -f "$candidate" ]; then exe=$candidate; break; fi
  done
fi
[ -n "$exe" ] && [ -f "$exe" ] || usage "murlogcheck.exe not found (set MURLOGCHECK_EXE)"

wine=${WINE:-}
if [ -z "$wine" ]; then
  if command -v wine64 >/dev/null 2>&1; then wine=wine64; else wine=/usr/lib/wine/wine64; fi
fi

# Z:\ followed by the absolute path with backslashes.
to_windows() {
  printf 'Z:%s' "$1" | tr '/' '\\'
}

output=
while [ $# -gt 0 ]; do
  case "$1" in
    --output) [ $# -ge 2 ] || usage; output=$2; shift 2 ;;
    *) break ;;
  esac
done
[ $# -eq 2 ] || usage
[ -d "$1" ] || usage "not a folder: $1"
folder=$(cd "$1" && pwd)
exename=$2

# The report always goes through a file: Wine's helper processes may keep a
# pipe on standard output open after the program has ended.
report=$(mktemp)
trap 'rm -f "$report"' EXIT
WINEDEBUG=${WINEDEBUG:--all} "$wine" "$exe" --output "$(to_windows "$report")" \
  "$(to_windows "$folder")" "$exename" </dev/null >/dev/null
status=$?
if [ -n "$output" ]; then
  cp "$report" "$output" || usage "cannot write the report to: $output"
else
  cat "$report"
fi
exit $status
