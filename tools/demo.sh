#!/bin/bash
# The main job: Orvello.exe under 64-bit Wine.
#   1. with the test stand-in for the .NET runtime beside it, so the whole road
#      runs: launcher, runtime, checker, IsRunningOnVM callback, verdict;
#   2. the same with the emulation switch file, so the verdict is "true";
#   3. without the stand-in, as on a machine without a .NET runtime: the
#      launcher shows its message box and ends with the binding's HRESULT.
# The log lines appear on the console (standard error) and in demo.log,
# which is decoded at the end.
set -euo pipefail
BUILD="${1:?usage: demo.sh X86_64_BUILD_DIR}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
RUN="$BUILD/wine-run"
DEMO="$BUILD/demo"
BOXRUN="$BUILD/tests/e2e/boxrun.exe"

ninja -C "$BUILD" Orvello boxrun murlogdecode orvello_standin_mscoree >/dev/null

rm -rf "$DEMO"
mkdir -p "$DEMO/with-runtime" "$DEMO/without-runtime"
cp "$BUILD/launcher/Orvello.exe" "$DEMO/with-runtime/"
cp "$BUILD/tests/standin/full/mscoree.dll" "$DEMO/with-runtime/"
cp "$ROOT/samples/demo/MurLog.conf" "$DEMO/with-runtime/"
cp "$BUILD/launcher/Orvello.exe" "$ROOT/samples/demo/MurLog.conf" "$DEMO/without-runtime/"

winpath() { echo "Z:${1//\//\\}"; }

run_with_runtime() {  # title
  echo
  echo "== $1"
  (cd "$DEMO/with-runtime" &&
   "$RUN" "$BOXRUN" --cd "$(winpath "$DEMO/with-runtime")" \
     --env ORVELLO_STANDIN_ASK_VM=1 --env ORVELLO_STANDIN_RESULT=vm \
     -- cmd /c "Orvello.exe --check all 2> console.txt")
  echo "-- console (standard error of Orvello.exe):"
  cat "$DEMO/with-runtime/console.txt"
}

echo "Orvello demo in $DEMO"
echo "The stand-in runtime's checker asks IsRunningOnVM from two threads and"
echo "returns the verdict (1 = virtual machine) as its result, the exit code."
run_with_runtime "Orvello.exe with the test runtime stand-in"

touch "$DEMO/with-runtime/EmulateVirtualMachine"
run_with_runtime "the same with the switch file EmulateVirtualMachine beside it"

echo
echo "== the decoded log file demo.log of both runs"
"$RUN" "$BUILD/tools/murlogdecode.exe" "$(winpath "$DEMO/with-runtime/demo.log")"

echo
echo "== Orvello.exe without a .NET runtime (Wine has none): message box and exit code"
(cd "$DEMO/without-runtime" &&
 "$RUN" "$BOXRUN" --cd "$(winpath "$DEMO/without-runtime")" -- Orvello.exe)
echo "-- its decoded demo.log:"
"$RUN" "$BUILD/tools/murlogdecode.exe" "$(winpath "$DEMO/without-runtime/demo.log")"
