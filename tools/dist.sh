#!/bin/bash
# Makes the distribution folder from the i686 build: the product, the user
# tools for Windows, the commented configuration samples and the documents.
set -euo pipefail
BUILD="${1:?usage: dist.sh BUILD_ROOT DIST_DIR}"
DIST="${2:?usage: dist.sh BUILD_ROOT DIST_DIR}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

rm -rf "$DIST"
mkdir -p "$DIST/tools" "$DIST/samples" "$DIST/docs"
# Each program with its PDB beside it: the symbols of its call stacks
# (docs/call-stacks.md).
cp "$BUILD/i686/launcher/Orvello.exe" "$BUILD/i686/launcher/Orvello.pdb" "$DIST/"
shipped=()
for tool in murlogdecode murloglisten murlogcheck vmreport; do
  if [ -f "$BUILD/i686/tools/$tool.exe" ]; then
    cp "$BUILD/i686/tools/$tool.exe" "$BUILD/i686/tools/$tool.pdb" "$DIST/tools/"
    shipped+=("$DIST/tools/$tool.exe")
  fi
  if [ -f "$BUILD/native/$tool" ]; then cp "$BUILD/native/$tool" "$DIST/tools/$tool-linux"; fi
done
cp "$ROOT"/samples/*.sample "$DIST/samples/" 2>/dev/null || true
cp "$ROOT"/docs/*.md "$DIST/docs/"
cp "$ROOT/README.md" "$DIST/"
python3 "$ROOT/tests/check_pe.py" --machine i386 "$DIST/Orvello.exe" --shipped "${shipped[@]}"
echo "distribution in $DIST:"
(cd "$DIST" && find . -type f | sort)
