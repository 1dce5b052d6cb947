#!/bin/sh
# Builds the decoder's libFuzzer target natively with clang and runs it for a
# bounded number of runs and seconds, from a fixed seed.
# Needs the Debian packages clang and libclang-rt-14-dev (the fuzzer runtime).
# Usage: tests/fuzz/run-native.sh [work folder] [runs] [seconds]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
codec="$here/../../tools/murlogdecode"
work=${1:-${TMPDIR:-/tmp}/orvello-fuzz}
runs=${2:-200000}
seconds=${3:-60}
mkdir -p "$work/corpus"
${CLANGXX:-clang++} -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -I "$codec" -o "$work/fuzz_decoder" "$here/fuzz_decoder.cpp" "$codec/LogLineCodec.cpp" \
  "$codec/LogReader.cpp" "$codec/LogRecord.cpp"
# Seeds: encoded lines as the file stream writes them, and a few near misses.
printf '!WhE0\r' > "$work/corpus/seed-short"
printf '!AAAA' > "$work/corpus/seed-zero"
printf '!QUJDRA==\r\n' > "$work/corpus/seed-padded"
printf 'plain text' > "$work/corpus/seed-plain"
printf '2024/01/31 09:05:02.031(+9) 12/34     INFO  App.A: m[F(1):f]' > "$work/corpus/seed-record"
cd "$work"
exec ./fuzz_decoder -seed=1 -runs="$runs" -max_total_time="$seconds" -max_len=4096 \
  -print_final_stats=1 corpus
