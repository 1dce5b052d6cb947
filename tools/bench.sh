#!/bin/bash
# Benchmark figures of an x86_64 build, every program under Wine.
#
#   tools/bench.sh BUILD_DIR             every bench/bench_*.exe; each prints its figures
#   tools/bench.sh --charts BUILD_DIR    the growth benchmarks (bench_growth_*, under Wine,
#                                        and natively where a native build sits beside the
#                                        build folder), their figures kept in
#                                        BUILD_DIR/bench-growth.txt, then a chart per curve
#                                        in docs/perf/ and the tables in docs/performance.md
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CHARTS=0
if [ "${1:-}" = --charts ]; then CHARTS=1; shift; fi
BUILD="${1:?usage: bench.sh [--charts] BUILD_DIR}"

run_all() {
  for exe in "$BUILD"/bench/bench_*.exe; do
    [ -e "$exe" ] || continue
    echo "== $(basename "$exe")"
    "$BUILD/wine-run" "$exe"
  done
}

need_gnuplot() {
  command -v gnuplot >/dev/null 2>&1 ||
    { echo "bench.sh: gnuplot is missing (package gnuplot-nox; bash tools/build.sh charts installs it)" >&2; exit 1; }
}

machine_facts() {
  echo "run: date: $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "run: machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)," \
       "$(free -g | awk '/^Mem:/ { print $2 }') GiB memory"
  echo "run: build: $(git -C "$ROOT" log -1 --format=%h 2>/dev/null || echo unknown), x86_64 under 64-bit Wine" \
       "($(/usr/lib/wine/wine64 --version 2>/dev/null || echo wine)), native programs built by the host's g++"
}

load_average() {
  cut -d' ' -f1-3 /proc/loadavg
}

run_growth() {
  local native program
  native="$(dirname "$BUILD")/native"
  machine_facts
  echo "run: load average before: $(load_average)"
  for program in "$BUILD"/bench/bench_growth_*.exe; do
    [ -e "$program" ] || continue
    echo "== $(basename "$program")"
    "$BUILD/wine-run" "$program"
  done
  for program in "$native"/bench_growth_*; do
    [ -x "$program" ] || continue
    echo "== $(basename "$program") (native)"
    "$program"
  done
  echo "run: load average after: $(load_average)"
}

if [ "$CHARTS" -eq 0 ]; then
  run_all
  exit 0
fi
need_gnuplot
figures="$BUILD/bench-growth.txt"
run_growth | tee "$figures"
python3 "$ROOT/tools/bench-charts.py" "$figures" --out "$ROOT/docs/perf" --doc "$ROOT/docs/performance.md"
