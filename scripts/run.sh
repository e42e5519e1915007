#!/usr/bin/env bash
# Sets up, builds and starts the server; arguments are passed on (try --help).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
exec ./build/src/app/zavrix-server "$@"
