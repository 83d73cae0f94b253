#!/usr/bin/env bash
# make-deb.sh OUTDIR: builds the checkout for the prefix /usr and writes
# OUTDIR/gopscan_VERSION_ARCH.deb with the programs, the library (shared and static), the header,
# the pkg-config and CMake files, the Python module and the manual pages. Its dependencies are
# read from the shared libraries the programs and the library link (dpkg-shlibdeps).
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: make-deb.sh OUTDIR" >&2; exit 2; }
mkdir -p "$1"
outdir=$(cd "$1" && pwd)
cd "$(dirname "$0")/.."

build=build/deb
# Debian's own interpreter says where its packages' modules go (/usr/lib/python3/dist-packages).
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
      -DPython3_EXECUTABLE=/usr/bin/python3 -DGOPSCAN_TESTS=OFF >/dev/null
cmake --build "$build" -j6 >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
DESTDIR=$root cmake --install "$build" >/dev/null
find "$root" -name __pycache__ -prune -exec rm -rf {} +
# Debian keeps manual pages compressed.
find "$root/usr/share/man" -type f -name '*.[0-9]' -exec gzip -9n {} +

version=$("$root/usr/bin/gopscan" --version | sed 's/^gopscan //')
arch=$(dpkg --print-architecture)
library=$(cd "$root" && ls usr/lib/*/libgopscan.so.*.*.*)

# dpkg-shlibdeps reads the package's name from a debian/control beside it.
mkdir -p "$work/src/debian"
printf 'Source: gopscan\n\nPackage: gopscan\nArchitecture: any\n' >"$work/src/debian/control"
executables=()
for file in "$root"/usr/bin/* "$root/$library"; do executables+=("-e$file"); done
depends=$(cd "$work/src" && dpkg-shlibdeps -O -l"$root/$(dirname "$library")" "${executables[@]}" \
          2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "make-deb: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

mkdir -p "$root/DEBIAN"
cat >"$root/DEBIAN/control" <<CONTROL
Package: gopscan
Version: $version
Architecture: $arch
Maintainer: gopscan developers <gopscan@localhost>
Section: video
Priority: optional
Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)
Depends: $depends
Recommends: python3
Description: frame-accurate access to MPEG-1 and MPEG-2 video
 gopscan indexes MPEG-1 and MPEG-2 video (bare streams, program streams,
 transport streams) into GOP lists; gldump checks and prints lists. The
 libgopscan C library and the gopscan Python module index inputs, read lists
 and give decoded frames by number.
CONTROL
echo "libgopscan 1 gopscan (>= $version)" >"$root/DEBIAN/shlibs"
echo "activate-noawait ldconfig" >"$root/DEBIAN/triggers"

deb=$outdir/gopscan_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
