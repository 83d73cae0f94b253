#!/usr/bin/env python3
"""frame_md5.py INPUT N: prints the MD5 of display frame N of INPUT over its Y, Cb and Cr planes,
row by row without padding (the same bytes, and so the same sum, as the C example)."""

import hashlib
import sys

import gopscan


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: frame_md5.py INPUT N")
    with gopscan.FrameSource(sys.argv[1]) as frames:
        frame = frames[int(sys.argv[2])]
    digest = hashlib.md5()
    for plane in frame.planes:
        digest.update(bytes(plane))  # the plane's rows without their padding
    print(digest.hexdigest())


if __name__ == "__main__":
    main()
