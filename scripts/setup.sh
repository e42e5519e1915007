#!/usr/bin/env bash
# Installs what is missing (Debian 12), then configures and builds into ./build.
#   setup.sh              what building, running and packaging need; a new build folder is made
#                         without the tests and benchmarks
#   setup.sh --for-tests  also what the tests need (Wine, Chromium, Mosquitto, test libraries,
#                         lintian ...), and builds the tests and benchmarks too
# Both use the one build folder: --for-tests only ever adds the tests to it, and the plain
# form never takes them away again, so run.sh and test.sh share every compiled object.
set -euo pipefail
cd "$(dirname "$0")/.."

for_tests=0
case ${1:-} in
"") ;;
--for-tests) for_tests=1 ;;
-h | --help)
  sed -n '2,8s/^# \{0,1\}//p' "$0"
  exit 0
  ;;
*)
  echo "setup: unknown option $1 (try --help)" >&2
  exit 2
  ;;
esac

# Building and running the server and its tools, and making the Debian package (help2man for
# the man pages, dpkg-dev and file for its dependencies). mingw-w64 builds zavrix-bridge.exe,
# which a simulator running under Wine needs; Wine itself comes with the game. libzstd-dev
# compresses the recordings' chunks; libavahi-client-dev announces the server on the LAN and
# libqrencode-dev draws the dashboard's QR code.
run_packages=(cmake g++ ninja-build pkg-config qt6-base-dev qt6-base-dev-tools libgl-dev
              qt6-websockets-dev libmosquitto-dev libssl-dev g++-mingw-w64-x86-64
              help2man dpkg-dev file libcap2-bin qt6-serialport-dev libzstd-dev
              libavahi-client-dev libqrencode-dev)
# The tests: real Wine, browser, broker, session bus and systemd tools; the style check and
# the package's lintian run; the panel examples built for an Uno and run in an AVR emulator, and
# built as docs/panels.md tells with Debian's arduino-builder; ip
# and tc for the mirror's link faults in a network namespace; a real avahi-daemon (in a
# namespace, on a bus of the test's own) with avahi-browse, and zbarimg to read QR codes back.
test_packages=(libgtest-dev libbenchmark-dev git clang-format
               dbus dbus-bin dbus-daemon systemd fonts-liberation locales
               netcat-openbsd man-db lintian openssl iproute2
               mosquitto mosquitto-clients chromium chromium-driver python3-selenium nodejs
               wine wine64 xvfb
               gcc-avr avr-libc arduino-core-avr libsimavr-dev libelf-dev
               arduino-builder arduino-ctags unzip
               avahi-daemon avahi-utils zbar-tools)

packages=("${run_packages[@]}")
((for_tests)) && packages+=("${test_packages[@]}")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
if ((${#missing[@]})) && ((${#sudo_cmd[@]})) && ! command -v sudo >/dev/null; then
  echo "setup: missing ${missing[*]}: run this as root, or install sudo" >&2
  exit 1
fi
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi

# The tests check that a German locale (decimal comma) never reaches our output.
if ((for_tests)) && ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  "${sudo_cmd[@]}" localedef -i de_DE -f UTF-8 de_DE.UTF-8 || echo "setup: no de_DE.UTF-8 locale; locale tests will run in C"
fi

# One configure and build at a time: run.sh and test.sh may be started together.
mkdir -p build
exec 9>build/.setup.lock
flock 9

# A build folder made by another generator cannot be reused by Ninja.
if [[ -f build/CMakeCache.txt ]] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' build/CMakeCache.txt; then
  rm -rf build/CMakeCache.txt build/CMakeFiles
fi
options=()
if ((for_tests)); then
  options=(-DZAVRIX_BUILD_TESTS=ON -DZAVRIX_BUILD_BENCH=ON)
elif [[ ! -f build/CMakeCache.txt ]]; then
  options=(-DZAVRIX_BUILD_TESTS=OFF -DZAVRIX_BUILD_BENCH=OFF)
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release "${options[@]}" >/dev/null
cmake --build build -j"$(nproc)"
