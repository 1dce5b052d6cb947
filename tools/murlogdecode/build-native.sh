#!/bin/sh
# Builds murlogdecode for the host with its C++17 compiler (no CMake needed),
# and beside it bench_decoder_rate, its speed beside cat of the same file, and
# bench_growth_decoder, its speed and peak memory against the size of the log.
# Usage: tools/murlogdecode/build-native.sh [output]   (default: ./murlogdecode)
# Needs the header-only JSON and command-line libraries (nlohmann-json3-dev,
# libcli11-dev) where the compiler finds them.
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${1:-./murlogdecode}
${CXX:-g++} -std=c++17 -O2 -Wall -Wextra -I"$root" -o "$out" \
  "$here/main.cpp" "$here/LogLineCodec.cpp" "$here/FileAccess.cpp" "$here/Follower.cpp" \
  "$here/LogReader.cpp" "$here/LogRecord.cpp" "$here/Printer.cpp" "$here/RecordFilter.cpp" \
  "$here/RecordOutput.cpp" "$here/RotationSet.cpp" "$here/TextEscape.cpp" "$root/murlog/FacilityMatcher.cpp"
${CXX:-g++} -std=c++17 -O2 -Wall -Wextra -I"$root" -o "$(dirname "$out")/bench_decoder_rate" \
  "$root/bench/bench_decoder_rate.cpp" "$here/LogLineCodec.cpp"
${CXX:-g++} -std=c++17 -O2 -Wall -Wextra -I"$root" -o "$(dirname "$out")/bench_growth_decoder" \
  "$root/bench/bench_growth_decoder.cpp" "$here/LogLineCodec.cpp"
echo "built $out, $(dirname "$out")/bench_decoder_rate and $(dirname "$out")/bench_growth_decoder"
