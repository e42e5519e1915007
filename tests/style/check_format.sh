#!/usr/bin/env bash
# Fails when a C++ file in src, tools, tests, bench or mirror differs from what clang-format
# makes of it (the style is .clang-format at the top of the tree). Prints the files and how to
# fix them.
set -euo pipefail
cd "$1"
command -v clang-format >/dev/null || { echo "clang-format is not installed"; exit 77; }
mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'tools/*.cpp' 'tools/*.h' \
                                     'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' \
                                     'mirror/*.cpp' 'mirror/*.h' 2>/dev/null ||
                     find src tools tests bench mirror -name '*.cpp' -o -name '*.h')
# One run over all files; each file that would change is named in a warning.
report=$(clang-format --dry-run --Werror "${files[@]}" 2>&1) && status=0 || status=$?
if ((status != 0)); then
    mapfile -t unformatted < <(grep -o '^[^:]*\.\(cpp\|h\):[0-9]*:[0-9]*: error' <<<"$report" |
                               cut -d: -f1 | sort -u)
    printf 'not formatted: %s\n' "${unformatted[@]}"
    echo "run: clang-format -i ${unformatted[*]}"
    exit 1
fi
echo "${#files[@]} files formatted"
