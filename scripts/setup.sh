#!/usr/bin/env bash
# Installs what the build needs (Debian 12), then configures and builds into ./build.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ ninja-build pkg-config clang-format git qt6-base-dev qt6-base-dev-tools libgl-dev
          libgtest-dev libbenchmark-dev dbus dbus-bin dbus-daemon systemd
          fonts-liberation locales
          help2man netcat-openbsd libcap2-bin dpkg-dev file man-db
          libmosquitto-dev libssl-dev mosquitto mosquitto-clients openssl
          qt6-websockets-dev chromium chromium-driver python3-selenium
          wine wine64 g++-mingw-w64-x86-64)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
sudo_cmd=(); [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi

# The tests check that a German locale (decimal comma) never reaches our output.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  "${sudo_cmd[@]}" localedef -i de_DE -f UTF-8 de_DE.UTF-8 || echo "setup: no de_DE.UTF-8 locale; locale tests will run in C"
fi

# A build folder made by another generator cannot be reused by Ninja.
if [[ -f build/CMakeCache.txt ]] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' build/CMakeCache.txt; then
  rm -rf build
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)"
