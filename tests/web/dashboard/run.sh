#!/bin/sh
# The dashboard's unit tests under Node's own test runner (Debian's nodejs); without Node they
# are skipped (77), not failed.
if ! command -v node >/dev/null 2>&1; then
  echo "node is not installed (Debian package nodejs)" >&2
  exit 77
fi
exec node --test "$@"
