#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over the library and the programs (src/), from
# the clang build's compile commands (scripts/test.sh builds it first); fails on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
tidy=$(command -v run-clang-tidy-14 || command -v run-clang-tidy)
[ -f build/clang/compile_commands.json ] || cmake --preset clang > /dev/null
log=$(mktemp)
trap 'rm -f "$log"' EXIT
"$tidy" -p build/clang -j "$(nproc)" -quiet "$PWD/src/" > "$log" 2>&1 || true
if grep -E "(warning|error):" "$log" | sed 's/\x1b\[[0-9;]*m//g' | grep -v "warnings generated" | sort -u | grep .; then
    echo "clang-tidy: the findings above" >&2
    exit 1
fi
echo "clang-tidy: no findings in src/"
