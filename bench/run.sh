#!/usr/bin/env bash
# Builds the release binary and the read floor in build/bench, then measures gopscan against a
# read-only pass over each input. Without FILES it makes ~1 GiB inputs of each kind in a
# temporary directory (and removes them afterwards).
#
#   bench/run.sh [--pairs N] [--size MiB] [--keep DIR] [FILES...]
#
# The lists gopscan writes land beside the inputs, as they always do.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGOPSCAN_TESTS=OFF \
      -DGOPSCAN_BENCH=ON > /dev/null
cmake --build "$build" --target gopscan read_floor > /dev/null

exec python3 "$root/bench/bench.py" --gopscan "$build/gopscan" --floor "$build/bench/read_floor" "$@"
