#!/usr/bin/env bash
# Builds glframe and frame_bench in build/bench, then measures the frame source on 1080i inputs
# of each kind against ffmpeg (see bench/frames.py). Without FILES it makes a 40 s clip of each
# kind in a temporary directory (or in --keep DIR, and reuses them there).
#
#   bench/run_frames.sh [--pairs N] [--random N] [--seed S] [--keep DIR] [FILES...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGOPSCAN_TESTS=OFF \
      -DGOPSCAN_BENCH=ON > /dev/null
cmake --build "$build" --target glframe frame_bench > /dev/null

exec python3 "$root/bench/frames.py" --glframe "$build/glframe" \
     --frame-bench "$build/bench/frame_bench" "$@"
