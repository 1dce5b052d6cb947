#!/bin/bash
# Runs every benchmark program of an x86_64 build under Wine; each prints its figures.
set -euo pipefail
BUILD="${1:?usage: bench.sh BUILD_DIR}"
for exe in "$BUILD"/bench/bench_*.exe; do
  [ -e "$exe" ] || continue
  echo "== $(basename "$exe")"
  "$BUILD/wine-run" "$exe"
done
