#!/usr/bin/env bash
# Builds the Debian package, checks what it holds and what it depends on, unpacks it into a
# scratch root (dpkg -x, nothing installed on the machine) and runs what it installed there.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() { echo "test-deb: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

deb=$(bash scripts/make-deb.sh "$work/out")
version=$(dpkg-deb -f "$deb" Version)
[ "$(basename "$deb")" = "gopscan_${version}_$(dpkg --print-architecture).deb" ] || fail "named $deb"

contents=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|')
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for path in /usr/bin/gopscan /usr/bin/gldump /usr/include/gopscan/gopscan.h \
            /usr/lib/$triplet/libgopscan.so.1 /usr/lib/$triplet/libgopscan.so \
            /usr/lib/$triplet/libgopscan.a /usr/lib/$triplet/pkgconfig/gopscan.pc \
            /usr/lib/$triplet/cmake/gopscan/gopscanConfig.cmake \
            /usr/lib/python3/dist-packages/gopscan/__init__.py \
            /usr/lib/python3/dist-packages/gopscan/py.typed \
            /usr/share/man/man1/gopscan.1.gz /usr/share/man/man1/gldump.1.gz \
            /usr/share/man/man3/gopscan.3.gz; do
    grep -qx "$path" <<<"$contents" || fail "the package lacks $path"
done
depends=$(dpkg-deb -f "$deb" Depends)
grep -q 'libc6' <<<"$depends" || fail "Depends names no libc6: $depends"
grep -q 'libstdc++6' <<<"$depends" || fail "Depends names no libstdc++6: $depends"
if grep -qx "/usr/bin/glframe" <<<"$contents"; then
    grep -qx /usr/share/man/man1/glframe.1.gz <<<"$contents" || fail "the package lacks glframe.1"
    grep -q 'libavcodec' <<<"$depends" || fail "Depends names no libavcodec: $depends"
fi

root=$work/root
dpkg -x "$deb" "$root"
cp tests/data/fixtures/mpeg2_open.m2v tests/data/fixtures/ts192.m2ts "$work/"
XDG_CONFIG_HOME=$work/config "$root/usr/bin/gopscan" "$work/mpeg2_open.m2v" "$work/ts192.m2ts" 2>/dev/null
cmp "$work/mpeg2_open.gl" tests/data/expected/mpeg2_open.m2v.gl || fail "the list of mpeg2_open.m2v differs"
cmp "$work/ts192.gl" tests/data/expected/ts192.m2ts.gl || fail "the list of ts192.m2ts differs"
"$root/usr/bin/gldump" --frame 42 "$work/mpeg2_open.gl" | grep -qx 'entry 2 offset 297396 first_frame 30 skip 12' \
    || fail "gldump from the package answers otherwise"
# The packaged module loads the packaged library, from wherever the root lies.
unset GOPSCAN_LIBRARY
PYTHONPATH=$root/usr/lib/python3/dist-packages /usr/bin/python3 - "$work/mpeg2_open.gl" "$root" <<'PYTHON' || fail "the packaged Python module"
import os, sys
import gopscan, gopscan._library as l
assert os.path.realpath(l._library_path()).startswith(os.path.realpath(sys.argv[2])), l._library_path()
assert gopscan.GopList(sys.argv[1]).total_frames == 43
PYTHON
echo "test-deb: $(basename "$deb") holds and runs what it should (Depends: $depends)"
