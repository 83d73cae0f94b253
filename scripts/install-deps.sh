#!/usr/bin/env bash
# Installs what building and testing need on a Debian machine, when run as root and only what is
# missing: the native toolchain and GoogleTest, the i686 mingw-w64 toolchain and wine for the
# Windows build, clang's fuzzing runtime, Google Benchmark, and the libavcodec, libavutil and
# libswscale development files (with pkg-config) for the frame source.
set -euo pipefail

wanted=(cmake ninja-build g++ googletest libgtest-dev python3 clang libclang-rt-14-dev libbenchmark-dev
        g++-mingw-w64-i686 wine wine32:i386
        pkg-config libavcodec-dev libavutil-dev libswscale-dev)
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
