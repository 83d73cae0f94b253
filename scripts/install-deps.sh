#!/usr/bin/env bash
# Installs what building and testing need on a Debian machine, when run as root and only what is
# missing: the native toolchain and GoogleTest, the frame source's decoder libraries, pkg-config,
# pytest and the Debian packaging tools for the library, its examples and its package, the i686
# mingw-w64 toolchain and wine for the Windows build, clang's fuzzing runtime, and Google
# Benchmark. When pkg-config finds no VapourSynth and VAPOURSYNTH_SOURCE names a source archive of
# it, it also builds VapourSynth into build/vapoursynth for the source plug-in's tests and writes
# build/vapoursynth/env.sh, which scripts/test.sh sources so that pkg-config, vspipe and Python
# find it.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

wanted=(cmake ninja-build g++ googletest libgtest-dev python3 clang clang-format clang-tidy libclang-rt-14-dev libbenchmark-dev
        gcc make pkg-config python3-pytest python3-numpy python3-setuptools python3-wheel python3-venv dpkg-dev libavcodec-dev libavutil-dev libswscale-dev
        g++-mingw-w64-i686 wine wine32:i386)

# A VapourSynth of our own only where the machine has none: Debian 12 packages none, and a user's
# own (or their distribution's) is the one the plug-in is for.
vapoursynth_prefix=$repo/build/vapoursynth
build_vapoursynth=0
if [ -n "${VAPOURSYNTH_SOURCE:-}" ] && [ ! -f "$vapoursynth_prefix/env.sh" ] &&
        ! pkg-config --exists vapoursynth 2>/dev/null; then
    if [ -f "$VAPOURSYNTH_SOURCE" ]; then
        build_vapoursynth=1
        wanted+=(autoconf automake libtool libzimg-dev cython3 python3-dev)
    else
        echo "VAPOURSYNTH_SOURCE: no such archive: $VAPOURSYNTH_SOURCE" >&2
    fi
fi

missing=()
for package in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done

if [ ${#missing[@]} -ne 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages (install them as root): ${missing[*]}" >&2
        build_vapoursynth=0
    else
        export DEBIAN_FRONTEND=noninteractive
        dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
        apt-get update -q
        apt-get install -y -q --no-install-recommends "${missing[@]}"
    fi
fi

[ "$build_vapoursynth" -eq 1 ] || exit 0
echo "== building VapourSynth from $VAPOURSYNTH_SOURCE into $vapoursynth_prefix"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tar xzf "$VAPOURSYNTH_SOURCE" -C "$work"
source_dir=$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n 1)
rm -rf "$vapoursynth_prefix"
(
    cd "$source_dir"
    ./autogen.sh
    ./configure --prefix="$vapoursynth_prefix" PYTHON=/usr/bin/python3
    make -j "${VAPOURSYNTH_JOBS:-$(nproc)}"
    make install
) >"$work/build.log" 2>&1 || {
    tail -n 40 "$work/build.log" >&2
    echo "VapourSynth did not build (the end of its log is above)" >&2
    exit 1
}
site_packages=$(cd "$vapoursynth_prefix/lib" && ls -d python3*/site-packages)
# Written last: its presence says the prefix is complete.
cat >"$vapoursynth_prefix/env.sh" <<ENV
# Written by scripts/install-deps.sh: the VapourSynth built from $(basename "$VAPOURSYNTH_SOURCE").
export PKG_CONFIG_PATH=$vapoursynth_prefix/lib/pkgconfig\${PKG_CONFIG_PATH:+:\$PKG_CONFIG_PATH}
export LD_LIBRARY_PATH=$vapoursynth_prefix/lib\${LD_LIBRARY_PATH:+:\$LD_LIBRARY_PATH}
export PYTHONPATH=$vapoursynth_prefix/lib/$site_packages\${PYTHONPATH:+:\$PYTHONPATH}
export PATH=$vapoursynth_prefix/bin:\$PATH
ENV
echo "VapourSynth built; scripts/test.sh sources $vapoursynth_prefix/env.sh"
