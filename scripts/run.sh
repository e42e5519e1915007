#!/usr/bin/env bash
# Installs what building and running need, builds, and starts the server; arguments are passed
# on (try --help). The test tools are left to test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
exec ./build/src/app/zavrix-server "$@"
