#!/usr/bin/env bash
# Installs what building and testing need, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh --for-tests
cd build
# Qt's offscreen platform for the window tests; no display is needed.
export QT_QPA_PLATFORM=offscreen
ctest --output-on-failure -j"$(nproc)" --timeout 300
