#!/bin/bash
# The main job: Orvello.exe under 64-bit Wine.
#   1. with the test stand-in for the .NET runtime in the Wine prefix's system
#      folder (the program loads its runtime from there only; the library
#      override mscoree=n makes Wine take that file instead of its own), so
#      the whole road runs: launcher, runtime, checker, IsRunningOnVM
#      callback, verdict;
#   2. the same with the emulation switch file, so the verdict is "true";
#   3. without the stand-in, as on a machine without a .NET runtime: the
#      launcher shows its message box and ends with the binding's HRESULT.
# The log lines appear on the console (standard error) and in demo.log,
# which is decoded at the end. Each case states what it expects (message
# boxes, exit code); the demo fails with a message when a case does not.
set -Eeuo pipefail
BUILD="$(realpath "${1:?usage: demo.sh X86_64_BUILD_DIR}")"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
RUN="$BUILD/wine-run"
DEMO="$BUILD/demo"
BOXRUN="$BUILD/tests/e2e/boxrun.exe"

CASE="building the programs"
trap 'echo "demo: FAILED: $CASE (see the lines above)" >&2' ERR

ninja -C "$BUILD" Orvello boxrun murlogdecode orvello_standin_mscoree >/dev/null

rm -rf "$DEMO"
mkdir -p "$DEMO/with-runtime" "$DEMO/without-runtime"
cp "$BUILD/launcher/Orvello.exe" "$BUILD/launcher/Orvello.pdb" "$DEMO/with-runtime/"
cp "$ROOT/samples/demo/MurLog.conf" "$DEMO/with-runtime/"
cp "$BUILD/launcher/Orvello.exe" "$BUILD/launcher/Orvello.pdb" "$ROOT/samples/demo/MurLog.conf" "$DEMO/without-runtime/"

winpath() { echo "Z:${1//\//\\}"; }

# The stand-in goes into the prefix's system folder for the first two cases;
# Wine's own file is put back for the third and when the demo ends.
"$RUN" cmd /c exit 0 >/dev/null 2>&1 || true
SYSTEM_RUNTIME="${ORVELLO_WINEPREFIX:-$BUILD/wineprefix}/drive_c/windows/system32/mscoree.dll"
# Wine's own file is kept beside it the first time it is seen (the tests do
# the same): a run killed while the stand-in was in place must not make the
# next one take the stand-in for Wine's file.
PLATFORM_RUNTIME="$SYSTEM_RUNTIME.platform"
if [ ! -f "$PLATFORM_RUNTIME" ]; then
  if ! grep -q "Wine builtin DLL" "$SYSTEM_RUNTIME"; then
    echo "demo: $SYSTEM_RUNTIME is not Wine's own runtime library; remove the prefix to make it anew" >&2
    exit 3
  fi
  cp "$SYSTEM_RUNTIME" "$PLATFORM_RUNTIME"
fi
restore_runtime() { cp "$PLATFORM_RUNTIME" "$SYSTEM_RUNTIME"; }
trap 'restore_runtime' EXIT
cp "$BUILD/tests/standin/full/mscoree.dll" "$SYSTEM_RUNTIME"

run_with_runtime() {  # title expectations...
  CASE="$1"
  shift
  echo
  echo "== $CASE"
  (cd "$DEMO/with-runtime" &&
   "$RUN" "$BOXRUN" --cd "$(winpath "$DEMO/with-runtime")" \
     --env WINEDLLOVERRIDES=mscoree=n \
     --env ORVELLO_STANDIN_ASK_VM=1 --env ORVELLO_STANDIN_RESULT=vm "$@" \
     -- cmd /c "Orvello.exe --check all 2> console.txt")
  echo "-- console (standard error of Orvello.exe):"
  cat "$DEMO/with-runtime/console.txt"
}

echo "Orvello demo in $DEMO"
echo "The stand-in runtime's checker asks IsRunningOnVM from two threads and"
echo "returns the verdict (1 = virtual machine) as its result, the exit code."
# The verdict of this machine: 0 or 1, whichever it is; no message box.
run_with_runtime "Orvello.exe with the test runtime stand-in" \
  --expect-boxes 0 --expect-exit 0 --expect-exit 1

touch "$DEMO/with-runtime/EmulateVirtualMachine"
run_with_runtime "the same with the switch file EmulateVirtualMachine beside it" \
  --expect-boxes 0 --expect-exit 1

CASE="the decoded log file demo.log of both runs"
echo
echo "== $CASE"
"$RUN" "$BUILD/tools/murlogdecode.exe" "$(winpath "$DEMO/with-runtime/demo.log")"

CASE="Orvello.exe without a .NET runtime (Wine has none): one message box, exit code 0x80131700"
# Wine takes a native mscoree.dll of the system folder even when asked for its own.
restore_runtime
echo
echo "== $CASE"
(cd "$DEMO/without-runtime" &&
 "$RUN" "$BOXRUN" --cd "$(winpath "$DEMO/without-runtime")" \
   --expect-boxes 1 --expect-exit 0x80131700 -- Orvello.exe)
echo "-- its decoded demo.log:"
"$RUN" "$BUILD/tools/murlogdecode.exe" "$(winpath "$DEMO/without-runtime/demo.log")"

echo
echo "demo: every case ended as expected"
