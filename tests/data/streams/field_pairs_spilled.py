#!/usr/bin/env python3
"""Writes field_pairs_spilled.mpg: the field-picture fixture in a program stream whose every
packet but the first begins 6 bytes after the start code of a pair's second field, so that the
second field's header spills over into the packet in which the next picture begins. Each
packet carries a time stamp, 3003 ticks after the one before.

    tests/data/streams/field_pairs_spilled.py tests/data/fixtures/mpeg2_field_pictures.m2v OUT
"""
import sys

es = open(sys.argv[1], "rb").read()
pictures = []
at = es.find(b"\0\0\1\0")
while at >= 0:
    pictures.append(at)
    at = es.find(b"\0\0\1\0", at + 4)


def pack_header():
    return b"\0\0\1\xba" + bytes([0x44, 0, 4, 0, 4, 1, 0x01, 0x89, 0xC3, 0xF8])


def stamp(pts):
    return bytes([0x21 | ((pts >> 29) & 0x0E), (pts >> 22) & 0xFF, ((pts >> 14) & 0xFE) | 1,
                  (pts >> 7) & 0xFF, ((pts << 1) & 0xFE) | 1])


def pes_packet(payload, pts):
    header = bytes([0x80, 0x80, 5]) + stamp(pts)
    size = len(header) + len(payload)
    assert size < 65536
    return b"\0\0\1\xe0" + bytes([size >> 8, size & 0xFF]) + header + payload


cuts = [0] + [pictures[k] + 6 for k in range(1, len(pictures), 2)] + [len(es)]
out = b"".join(pack_header() + pes_packet(es[cuts[j]:cuts[j + 1]], 90000 + 3003 * j)
               for j in range(len(cuts) - 1))
open(sys.argv[2], "wb").write(out + b"\0\0\1\xb9")
