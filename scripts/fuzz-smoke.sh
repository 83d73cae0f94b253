#!/usr/bin/env bash
# A short fuzz run for continuous integration: every target about a minute; fails on a crash,
# a hang or a kept regression input that fails again. Skipped when clang or its fuzzing
# runtime is missing.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/fuzz.sh "${GOPSCAN_FUZZ_SECONDS:-60}"
status=$?
if [ $status -eq 2 ]; then
    echo "fuzz-smoke: skipped (no clang fuzzing toolchain)"
    exit 0
fi
exit $status
