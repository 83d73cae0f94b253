#!/usr/bin/env bash
# Installs the release build into a temporary prefix and uses it as a stranger would: checks the
# files, the library's exported symbols and SONAME, builds the C example with pkg-config and
# through the CMake package (shared and static), runs it and the Python example from the
# prefix, and compares their sums with each other and with glframe --md5 when glframe is built;
# installs the Python package with pip into a virtual environment and loads the prefix's
# library from it; loads the VapourSynth plug-in by its installed path, where it was built.
set -euo pipefail
cd "$(dirname "$0")/.."
host_pythonpath=${PYTHONPATH:-}

build=build/release
[ -f "$build/CMakeCache.txt" ] || { echo "test-install: build the release preset first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "test-install: $*" >&2; exit 1; }
# Where CMake put the module, relative to the prefix: asked of the configured interpreter.
python_dir=$(sed -n 's/^GOPSCAN_PYTHON_INSTALL_DIR:INTERNAL=//p' "$build/CMakeCache.txt")
[ -n "$python_dir" ] || fail "the build names no directory for the Python module"

# 1. What the prefix holds.
for path in bin/gopscan bin/gldump include/gopscan/gopscan.h \
            lib/libgopscan.so lib/libgopscan.so.1 lib/libgopscan.a lib/pkgconfig/gopscan.pc \
            lib/cmake/gopscan/gopscanConfig.cmake lib/cmake/gopscan/gopscanConfigVersion.cmake \
            lib/cmake/gopscan/gopscanTargets.cmake \
            share/man/man1/gopscan.1 share/man/man1/gldump.1 share/man/man3/gopscan.3 \
            "$python_dir/gopscan/__init__.py" "$python_dir/gopscan/_location.py" \
            "$python_dir/gopscan/py.typed"; do
    [ -e "$prefix/$path" ] || fail "missing $path"
done

# 2. Only the API is exported, and the SONAME carries the API's major version.
library=$(readlink -f "$prefix/lib/libgopscan.so")
others=$(nm -D --defined-only "$library" | awk '{print $3}' | grep -v -e '^gopscan_' -e '^GOPSCAN_1$' || true)
[ -z "$others" ] || fail "symbols exported besides the API: $others"
readelf -d "$library" | grep -q 'Library soname: \[libgopscan.so.1\]' || fail "SONAME is not libgopscan.so.1"

# 3. The C example, with pkg-config and through the CMake package (shared and static). A prefix
# of one's own is not on the loader's path: LD_LIBRARY_PATH names it where the example runs.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
cp -r examples "$work/examples"
make -s -C "$work/examples/c" >/dev/null
cmake -S examples/c -B "$work/cmake-shared" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-shared" >/dev/null
cmake -S examples/c -B "$work/cmake-static" -DCMAKE_PREFIX_PATH="$prefix" -DFRAME_MD5_STATIC=ON >/dev/null
cmake --build "$work/cmake-static" >/dev/null
ldd "$work/cmake-static/frame_md5" | grep -q libgopscan && fail "the static example links libgopscan.so"

# 4. The installed Python module loads the library of its own prefix.
python=/usr/bin/python3
export PYTHONPATH=$prefix/$python_dir
unset GOPSCAN_LIBRARY
loaded=$("$python" -c 'import gopscan._library as l; print(l._library_path())')
[ "$(readlink -f "$loaded")" = "$library" ] || fail "the module loads $loaded, not $library"
[ "$("$python" -c 'import gopscan; print(gopscan.version())')" = \
  "$("$prefix/bin/gopscan" --version | sed 's/^gopscan //')" ] || fail "versions differ"

# 5. Frames: every build of the example and the Python one agree, and agree with glframe.
input=$work/open.m2v
cp tests/data/fixtures/mpeg2_open.m2v "$input"
if grep -q '^Requires.private:.*libavcodec' "$prefix/lib/pkgconfig/gopscan.pc"; then
    glframe=$prefix/bin/glframe
    for frame in 0 13 42; do
        sums=$(LD_LIBRARY_PATH=$prefix/lib "$work/examples/c/frame_md5" "$input" $frame
               "$work/cmake-shared/frame_md5" "$input" $frame
               LD_LIBRARY_PATH= "$work/cmake-static/frame_md5" "$input" $frame
               "$python" examples/python/frame_md5.py "$input" $frame)
        if [ -x "$glframe" ]; then
            sums+=$'\n'$("$glframe" --md5 "$input" $frame | grep -oE '[0-9a-f]{32}' | head -1)
        fi
        [ "$(sort -u <<<"$sums" | wc -l)" -eq 1 ] || fail "frame $frame: sums differ: $sums"
        echo "frame $frame: $(head -1 <<<"$sums")"
    done
    [ -x "$glframe" ] || echo "test-install: no glframe installed: the sums were not compared with it"
else
    # A library without the frame source says so, through every build of the example.
    for example in "$work/examples/c/frame_md5" "$work/cmake-shared/frame_md5" \
                   "$work/cmake-static/frame_md5"; do
        if message=$(LD_LIBRARY_PATH=$prefix/lib "$example" "$input" 0 2>&1); then fail "$example gave a frame"; fi
        grep -q 'without the frame source' <<<"$message" || fail "$example: $message"
    done
    echo "test-install: the library has no frame source: the examples were built, not compared"
fi

# 6. The package installed by pip, offline, with the interpreter's own setuptools and wheel
# (Debian's python3-setuptools and python3-wheel, seen through --system-site-packages). It holds
# no _location.py: it finds the library through GOPSCAN_LIBRARY, or the system's loader.
if "$python" -c 'import setuptools, venv, wheel' 2>/dev/null; then
    cp -r python "$work/python"
    "$python" -m venv --system-site-packages "$work/venv"
    PYTHONPATH= "$work/venv/bin/pip" install -q --no-index --no-build-isolation "$work/python" \
        >"$work/pip.log" 2>&1 || { cat "$work/pip.log" >&2; fail "pip install ./python"; }
    site=$(PYTHONPATH= "$work/venv/bin/python" -c \
           'import importlib.util; print(importlib.util.find_spec("gopscan").submodule_search_locations[0])')
    [[ $site == "$work/venv/"* ]] || fail "the venv's python imports gopscan from $site"
    [ -e "$site/py.typed" ] || fail "pip installed no py.typed"
    [ ! -e "$site/_location.py" ] || fail "pip installed a _location.py"
    expected_version=$("$prefix/bin/gopscan" --version | sed 's/^gopscan //')
    for how in "GOPSCAN_LIBRARY=$library" "LD_LIBRARY_PATH=$prefix/lib"; do
        got=$(env PYTHONPATH= "$how" "$work/venv/bin/python" -c 'import gopscan; print(gopscan.version())') ||
            fail "the pip-installed module with $how"
        [ "$got" = "$expected_version" ] || fail "with $how: version $got"
    done
    if message=$(PYTHONPATH= LD_LIBRARY_PATH= "$work/venv/bin/python" -c 'import gopscan' 2>&1); then
        echo "test-install: the system's loader knows a libgopscan.so.1 of its own"
    else
        grep -q 'ImportError: .*GOPSCAN_LIBRARY' <<<"$message" || fail "without a library: $message"
    fi
    echo "pip install ./python: the module finds the library by GOPSCAN_LIBRARY and the loader"
else
    echo "test-install: no setuptools, wheel or venv for $python: pip install ./python not tried"
fi

# 7. The VapourSynth plug-in, where it was built, loads by path and gives glframe's frame.
plugin=$(find "$prefix" -name libgopscan_vs.so)
if [ -n "$plugin" ]; then
    [ "$plugin" = "$prefix/lib/vapoursynth/libgopscan_vs.so" ] || fail "the plug-in lies at $plugin"
    sum=$(PYTHONPATH=$host_pythonpath "$python" - "$plugin" "$input" <<'PYTHON'
import ctypes, hashlib, sys
import vapoursynth as vs
vs.core.std.LoadPlugin(sys.argv[1])
frame = vs.core.gopscan.Source(sys.argv[2]).get_frame(42)
md5 = hashlib.md5()
for plane in range(3):
    width, height, stride = frame.width >> (plane > 0), frame.height >> (plane > 0), frame.get_stride(plane)
    data = ctypes.string_at(frame.get_read_ptr(plane).value, stride * height)
    for row in range(height):
        md5.update(data[row * stride:row * stride + width])
print(md5.hexdigest())
PYTHON
    ) || fail "the installed VapourSynth plug-in"
    [ "$sum" = "$("$prefix/bin/glframe" --md5 "$input" 42 | cut -d' ' -f2)" ] ||
        fail "the VapourSynth plug-in's frame 42 differs from glframe's"
    echo "VapourSynth plug-in: frame 42: $sum"
fi
echo "test-install: the installed prefix works"
