#!/bin/bash
# The i686 test stage: runs the i686 build's test programs under 32-bit Wine
# in an emulated machine (Debian 12's amd64 kernel runs 32-bit code, the
# build machines' kernels do not).
#
#   run-tests.sh I686_BUILD_DIR [PROGRAM...]
#
# Every test ctest knows for the programs (default: those the build lists in
# guest-test-programs.txt, from ORVELLO_GUEST_TEST_PROGRAMS in
# tests/CMakeLists.txt) runs in one boot of the guest, with its arguments,
# environment and working folder. The programs, with any .pdb beside them,
# and the source tree (the tests' fixtures) are copied onto the guest's disk
# at the paths they have here. ORVELLO_GUEST_CPU chooses the processor model
# (see boot.sh). Prints each test's result, the output of each that failed,
# and "N passed, N failed" (a case expected to fail, see jobs.py, passes by
# failing); exits non-zero when a test failed or the guest could not run them. Needs root the first time (the image; image.sh).
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
REPO="$(cd "$HERE/../.." && pwd)"
BUILD="$(cd "$1" && pwd)"
shift
PROGRAMS=("$@")
if [ ${#PROGRAMS[@]} -eq 0 ]; then
  [ -f "$BUILD/guest-test-programs.txt" ] || { echo "guest: $BUILD is not an i686 build with test programs" >&2; exit 1; }
  IFS=';' read -r -a PROGRAMS <"$BUILD/guest-test-programs.txt" || true  # one line, no end
fi
CPU="${ORVELLO_GUEST_CPU:-max,-smap}"
# The whole boot is bounded: a hang fails the stage instead of waiting.
LIMIT="${ORVELLO_GUEST_LIMIT:-2700}"

IMAGE="$("$HERE/image.sh")"
SHARE="$BUILD/guest-share"
rm -rf "$SHARE"
mkdir -p "$SHARE/jobs"
python3 "$HERE/jobs.py" "$BUILD" "$SHARE/jobs" "${PROGRAMS[@]}"
cp "$HERE/guest-run.sh" "$SHARE/job.sh"
cp "$HERE/wine-run" "$SHARE/wine-run"

# The source tree (the tests' fixtures), without version control, builds and
# the distribution; a tree that is not a clone has the same files.
source_files() {
  local prune=(-path "${REPO#/}/.git" -o -path "${REPO#/}/build" -o -path "${REPO#/}/dist" -o -path "${BUILD#/}")
  local builds
  builds="$(dirname "$BUILD")"
  [ "$builds" = "$REPO" ] || prune+=(-o -path "${builds#/}")
  (cd / && find "${REPO#/}" \( "${prune[@]}" \) -prune -o -type f -print0)
}

# What the tests read and run, at the same absolute paths in the guest.
{
  source_files
  (cd / && find "${BUILD#/}" \( -path "${SHARE#/}" -o -name CMakeFiles \) -prune -o -type f \
     \( -iname '*.exe' -o -iname '*.dll' -o -iname '*.pdb' \) -print0)
} >"$SHARE/payload.files"
tar -C / --null -T "$SHARE/payload.files" -cf "$SHARE/payload.tar" --ignore-failed-read 2>/dev/null ||
  { echo "guest: the programs could not be packed" >&2; exit 1; }

echo "== i686 under 32-bit Wine in the guest (cpu $CPU): ${PROGRAMS[*]}"
started=$SECONDS
set +e
ORVELLO_GUEST_CPU="$CPU" "$HERE/boot.sh" "$IMAGE" "$SHARE" "$LIMIT"
status=$?
set -e
passed=0 failed=0 skipped=0
while IFS=$'\t' read -r number seconds expect name; do
  out="$SHARE/results/$number.out"
  if [ ! -f "$SHARE/results/$number.rc" ]; then
    result="NOT RUN"
  else
    rc="$(cat "$SHARE/results/$number.rc")"
    case "$expect:$rc" in
      pass:0) result=passed ;;
      fail:0) result="FAILED (passed, expected to fail)" ;;
      fail:*) result="passed (an expected failure, exit code $rc)" ;;
      skip=$rc:*) result="skipped (exit code $rc)" ;;
      *:124) result="FAILED (no end within $seconds s)" ;;
      *) result="FAILED (exit code $rc)" ;;
    esac
  fi
  echo "   $name: $result${rc:+, $(cat "$SHARE/results/$number.time" 2>/dev/null || echo ?) s}"
  case "$result" in
    passed*) passed=$((passed + 1)) ;;
    skipped*) skipped=$((skipped + 1)); tail -n 5 "$out" ;;
    *) failed=$((failed + 1))
       if [ -f "$out" ]; then echo "---- output of $name:"; tail -n 150 "$out"; echo "----"; fi ;;
  esac
  rc=
done <"$SHARE/jobs/jobs.list"
echo "   guest stage: $((SECONDS - started)) s"
if [ "$status" -ne 0 ]; then
  echo "guest: the guest did not run the tests to their end (exit code $status)" >&2
  tail -n 20 "$SHARE/console.log" >&2 || true
  failed=$((failed + 1))
fi
echo "i686: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
