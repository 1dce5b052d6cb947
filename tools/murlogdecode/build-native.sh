#!/bin/sh
# Builds murlogdecode for the host with its C++17 compiler (no CMake needed).
# Usage: tools/murlogdecode/build-native.sh [output]   (default: ./murlogdecode)
set -e
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-./murlogdecode}
${CXX:-g++} -std=c++17 -O2 -Wall -Wextra -o "$out" \
  "$here/main.cpp" "$here/LogLineCodec.cpp" "$here/FileAccess.cpp" "$here/Follower.cpp" \
  "$here/LogReader.cpp" "$here/Printer.cpp" "$here/RotationSet.cpp" "$here/TextEscape.cpp"
echo "built $out"
