#!/usr/bin/env bash
# Installs what building and testing need on a Debian machine, when run as root and only what is
# missing: the native toolchain and GoogleTest, the frame source's decoder libraries, pkg-config,
# pytest and the Debian packaging tools for the library, its examples and its package, the i686
# mingw-w64 toolchain and wine for the Windows build, clang's fuzzing runtime, and Google
# Benchmark.
set -euo pipefail

wanted=(cmake ninja-build g++ googletest libgtest-dev python3 clang libclang-rt-14-dev libbenchmark-dev
        gcc make pkg-config python3-pytest dpkg-dev libavcodec-dev libavutil-dev libswscale-dev
        g++-mingw-w64-i686 wine wine32:i386)
missing=()
for package in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages (install them as root): ${missing[*]}" >&2
    exit 0
fi
export DEBIAN_FRONTEND=noninteractive
dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
