#!/bin/bash
# Orvello's one entry for a fresh Debian 12 machine: installs what it needs,
# builds, and runs the tests, the demo, the benchmarks or the distribution.
#
#   tools/build.sh test    both builds (i686 product, x86_64 for Wine), all tests:
#                          the x86_64 build under 64-bit Wine, the i686 build
#                          under 32-bit Wine in an emulated machine
#   tools/build.sh demo    the main job: Orvello.exe under 64-bit Wine
#   tools/build.sh dist    the distribution folder dist/
#   tools/build.sh guest   only the i686 test programs in the emulated machine
#                          (its image is made once and kept)
#   tools/build.sh bench   benchmark figures
#   tools/build.sh charts  the growth benchmarks, their charts in docs/perf/ and
#                          their tables in docs/performance.md
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${ORVELLO_BUILD_DIR:-$ROOT/build}"
MODE="${1:-test}"

PACKAGES=(cmake ninja-build g++ python3 g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
          binutils-mingw-w64-i686 binutils-mingw-w64-x86-64 libboost-dev googletest
          libspdlog-dev libfmt-dev wine64 xvfb locales clang libclang-rt-14-dev lld llvm
          nlohmann-json3-dev libcli11-dev)
# The i686 test stage's emulated machine (tools/build.sh test and guest).
GUEST_PACKAGES=(qemu-system-x86 debootstrap e2fsprogs)
# The tests' own syslog receiver (test_syslog starts rsyslogd itself); the
# package's service is not started by the install.
TEST_PACKAGES=(rsyslog)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_packages() {  # package...
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "== installing: ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
  # The Japanese user interface of the message-box tests needs this locale.
  if ! locale -a 2>/dev/null | grep -qi '^ja_JP\.utf8$'; then
    echo "== generating the ja_JP.UTF-8 locale"
    as_root sed -i 's/^# *ja_JP.UTF-8 UTF-8/ja_JP.UTF-8 UTF-8/' /etc/locale.gen
    grep -q '^ja_JP.UTF-8 UTF-8' /etc/locale.gen || echo 'ja_JP.UTF-8 UTF-8' | as_root tee -a /etc/locale.gen >/dev/null
    as_root locale-gen >/dev/null
  fi
}

# Installs packages whose services must not start: while they are installed,
# a policy-rc.d (when the machine has none) refuses every service start.
install_without_services() {  # package...
  local policy=/usr/sbin/policy-rc.d
  if [ -e "$policy" ]; then
    install_packages "$@"
    return
  fi
  printf '#!/bin/sh\nexit 101\n' | as_root tee "$policy" >/dev/null
  as_root chmod 755 "$policy"
  trap 'as_root rm -f /usr/sbin/policy-rc.d' EXIT
  install_packages "$@"
  as_root rm -f "$policy"
  trap - EXIT
}

configure() {  # arch
  local arch="$1"
  cmake -G Ninja -S "$ROOT" -B "$BUILD/$arch" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-$arch.cmake" >/dev/null
}

build() {  # arch
  configure "$1"
  echo "== building $1"
  ninja -C "$BUILD/$1"
}

build_native_tools() {
  mkdir -p "$BUILD/native"
  for script in "$ROOT"/tools/*/build-native.sh; do
    [ -f "$script" ] || continue
    local tool
    tool="$(basename "$(dirname "$script")")"
    echo "== native build: $tool"
    sh "$script" "$BUILD/native/$tool" >/dev/null
  done
}

run_tests() {
  install_without_services "${TEST_PACKAGES[@]}"
  install_packages "${GUEST_PACKAGES[@]}"
  start_guest_image
  build i686
  build x86_64
  build_native_tools
  echo "== i686: static checks of the product"
  (cd "$BUILD/i686" && ctest --output-on-failure -L host)
  echo "== native: the decoder's fuzz target (bounded, fixed seed)"
  sh "$ROOT/tests/fuzz/run-native.sh" "$BUILD/fuzz" 100000 30
  echo "== x86_64: tests under 64-bit Wine"
  # Make the Wine prefix and the display once, before any test starts (a
  # failure stops here, with wine-run's message); the tests then run one
  # after another (several read the same screen).
  "$BUILD/x86_64/wine-run" cmd /c exit >/dev/null
  (cd "$BUILD/x86_64" && ctest --output-on-failure --timeout 900 -j "${ORVELLO_TEST_JOBS:-1}")
  guest_stage
}

# The i686 build's test programs run under 32-bit Wine in an emulated
# machine whose image is made once and kept (tools/guest/image.sh). A new
# image is made while the builds and the other tests run: most of it is
# download and unpacking.
start_guest_image() {
  mkdir -p "$BUILD"
  as_root "$ROOT/tools/guest/image.sh" >"$BUILD/guest-image.log" 2>&1 &
  GUEST_IMAGE_PID=$!
}

run_guest_tests() {
  install_packages "${GUEST_PACKAGES[@]}"
  start_guest_image
  build i686
  guest_stage
}

guest_stage() {
  echo "== i686: the guest's image"
  if ! wait "$GUEST_IMAGE_PID"; then
    cat "$BUILD/guest-image.log" >&2
    echo "the guest's image could not be made" >&2
    exit 1
  fi
  sed 's/^/   /' "$BUILD/guest-image.log"
  echo "== i686: tests under 32-bit Wine in the guest"
  "$ROOT/tools/guest/run-tests.sh" "$BUILD/i686"
  # The probes again on a processor without the hypervisor bit.
  ORVELLO_GUEST_CPU=max,-smap,-hypervisor "$ROOT/tools/guest/run-tests.sh" "$BUILD/i686" test_vmprobes
}

run_demo() {
  build x86_64
  "$ROOT/tools/demo.sh" "$BUILD/x86_64"
}

run_dist() {
  build i686
  build x86_64
  build_native_tools
  "$ROOT/tools/dist.sh" "$BUILD" "$ROOT/dist"
}

run_bench() {
  build x86_64
  "$ROOT/tools/bench.sh" "$BUILD/x86_64"
}

run_charts() {
  install_packages gnuplot-nox
  build x86_64
  build_native_tools
  "$ROOT/tools/bench.sh" --charts "$BUILD/x86_64"
}

install_packages "${PACKAGES[@]}"
case "$MODE" in
  test) run_tests ;;
  guest) run_guest_tests ;;
  demo) run_demo ;;
  dist) run_dist ;;
  bench) run_bench ;;
  charts) run_charts ;;
  *) echo "usage: $0 test|guest|demo|dist|bench|charts" >&2; exit 2 ;;
esac
