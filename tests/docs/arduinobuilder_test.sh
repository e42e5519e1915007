#!/usr/bin/env bash
# docs/panels.md's commands for Debian's arduino-builder, run as written (but the package
# install) with a home folder of their own and a ./build that is this build; then each Uno
# example is built the same way and its printed sizes must be the ones in the docs' table.
#   arduinobuilder_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail

source_dir=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
doc=$source_dir/docs/panels.md
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v arduino-builder >/dev/null || { echo "SKIP: arduino-builder is not installed"; exit 77; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/home" "$scratch/top"
ln -s "$build" "$scratch/top/build"

block=$(awk '/^<!-- end of arduino-builder -->$/ { on = 0 } on { print } /^<!-- arduino-builder -->$/ { on = 1 }' \
            "$doc" | sed '/^```/d')
grep -q '^sudo apt install ' <<<"$block" || fail "the block no longer starts with its packages:
$block"
commands=$(grep -v '^sudo apt install ' <<<"$block")
grep -q 'examples/LampPanel/LampPanel.ino' <<<"$commands" || fail "the block no longer builds LampPanel:
$block"

# One row of the table: "| `Example` | ... | 4,480 bytes (13 %) | 662 bytes (32 %) |".
documented() {
    grep "^| \`$1\` |" "$doc" | awk -F'|' '{ gsub(/[^0-9 ]/, "", $4); gsub(/[^0-9 ]/, "", $5);
        split($4, f, " "); split($5, r, " "); print f[1], r[1] }'
}

for example in LampPanel Gauge DedDisplay SwitchPanel IcpKeypad HeadingKnob; do
    run=$(sed "s/LampPanel/$example/g" <<<"$commands")
    printed=$(cd "$scratch/top" && HOME=$scratch/home bash -euo pipefail -c "$run" 2>&1) ||
        fail "$example: the documented commands failed:
$printed"
    flash=$(sed -n 's/^Sketch uses \([0-9]*\) bytes.*/\1/p' <<<"$printed")
    ram=$(sed -n 's/^Global variables use \([0-9]*\) bytes.*/\1/p' <<<"$printed")
    [[ -n $flash && -n $ram ]] || fail "$example: no sizes printed:
$printed"
    want=$(documented "$example")
    [[ "$flash $ram" == "$want" ]] ||
        fail "$example: arduino-builder prints $flash bytes flash and $ram bytes RAM; docs/panels.md says ${want:-nothing}"
    echo "$example: $flash bytes flash, $ram bytes RAM, as documented"
done
