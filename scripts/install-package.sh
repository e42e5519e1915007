#!/usr/bin/env bash
# Builds the Debian package in ./build (installing what the build needs first, like run.sh)
# and installs it with apt, through sudo only when not already root.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --build build --target package

version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' build/CPackConfig.cmake)
deb="$PWD/build/zavrix-server_${version}_$(dpkg --print-architecture).deb"
[[ -f $deb ]] || { echo "install-package: the build made no $deb" >&2; exit 1; }
sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
# --reinstall: a package rebuilt at the same version replaces the installed one too.
"${sudo_cmd[@]}" apt-get install -y --reinstall "$deb"
