#!/usr/bin/env bash
# Builds the tool and runs every test: the native release build (with the C API's and the Python
# module's tests, and the VapourSynth plug-in's where VapourSynth is found), the installed prefix
# and its examples, the Debian package, the sanitizer build, a clang build with warnings as
# errors, then the stages that need optional toolchains (the Windows build under wine, short fuzz
# runs) when those are installed.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
# The VapourSynth install-deps.sh built, where it built one: pkg-config, vspipe and Python find it.
if [ -f build/vapoursynth/env.sh ]; then
    . build/vapoursynth/env.sh
fi

echo "== format of the C and C++ files (scripts/check-format.sh)"
bash scripts/check-format.sh
echo "== layering of src/: folders one way, list readers without bit readers (scripts/check-layers.py)"
python3 scripts/check-layers.py
echo "== native release build and tests (unit, recorded cases, C API, Python module with pytest, VapourSynth plug-in)"
cmake --workflow --preset release
echo "== installed prefix: files, exported symbols, C and Python examples (scripts/test-install.sh)"
bash scripts/test-install.sh
echo "== Debian package: contents, dependencies, unpacked into a scratch root and run (scripts/test-deb.sh)"
bash scripts/test-deb.sh
echo "== address and undefined sanitizer build and tests"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 cmake --workflow --preset ci
echo "== clang build with warnings as errors, and its tests"
cmake --workflow --preset clang
echo "== clang-tidy over src/ (scripts/check-tidy.sh)"
bash scripts/check-tidy.sh

for stage in scripts/test-windows.sh scripts/fuzz-smoke.sh; do
    if [ -f "$stage" ]; then
        echo "== $stage"
        bash "$stage"
    fi
done
echo "== all tests passed"
