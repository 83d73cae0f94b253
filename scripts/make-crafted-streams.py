#!/usr/bin/env python3
"""make-crafted-streams.py - small streams for the frame-numbering rules that
break frame sources, cut and edited byte by byte from the real fixtures.

usage:
  make-crafted-streams.py [--fixtures DIR] [--out DIR]
  make-crafted-streams.py --md5 [--out DIR] [--gopscan PATH] [NAME...]

Without --md5 it writes every crafted input into tests/data/crafted/ (or
--out DIR) from the fixtures in tests/data/fixtures/ (or --fixtures DIR).
Every edit is made at a place found by the stream's own structure (the n-th
group, the n-th picture), and each place is checked before it is changed, so
a fixture that is not the one expected stops the script (exit status 1).
The output is the same bytes on every run.

With --md5 it makes NAME.md5 beside each input (all of them, or the NAMEs
given): it copies the input into a temporary directory, indexes the copy with
gopscan (default build/release/gopscan), and runs
    scripts/reference-frame-md5.py --list NAME.gl INPUT
whose checks must pass; a failing input keeps its old .md5 and makes the exit
status 1.  No list is left in the output directory.

Python 3 standard library only; --md5 needs ffmpeg/ffprobe as the reference
script does.  tests/data/crafted/README.md says what each stream shows.
"""

import os
import shutil
import subprocess
import sys
import tempfile

SEQUENCE_HEADER = 0xB3
SEQUENCE_END = 0xB7
GROUP = 0xB8
PICTURE = 0x00
END_CODE = b"\x00\x00\x01\xb7"

# codes that end the data of a picture (its slices, extensions, user data)
PICTURE_ENDS = (PICTURE, SEQUENCE_HEADER, SEQUENCE_END, GROUP)


class Es:
    """A bare video elementary stream: its start codes, groups and pictures.

    pictures[i]: pos (of its picture_start_code), end (the next picture,
    group, sequence header or end code), type (1 I, 2 P, 3 B), tr, structure
    (3 frame, 1 top, 2 bottom; 3 without a picture coding extension), tff, rff.
    groups[g]: pos (of its group_start_code), start (that of the sequence
    header right in front of it, else pos), first (index of its first picture).
    """

    def __init__(self, data, name):
        self.data = bytes(data)
        self.name = name
        self.codes = []
        p = self.data.find(b"\x00\x00\x01")
        while 0 <= p < len(self.data) - 3:
            self.codes.append((p, self.data[p + 3]))
            p = self.data.find(b"\x00\x00\x01", p + 3)
        self.pictures = []
        self.groups = []
        last_seq = None
        prev_code = None
        for k, (p, c) in enumerate(self.codes):
            if c == PICTURE:
                end = next((q for q, cc in self.codes[k + 1:] if cc in PICTURE_ENDS), len(self.data))
                tr = (self.data[p + 4] << 2) | (self.data[p + 5] >> 6)
                pic = {"pos": p, "end": end, "type": (self.data[p + 5] >> 3) & 7, "tr": tr,
                       "structure": 3, "tff": 0, "rff": 0}
                ext = next(((q, cc) for q, cc in self.codes[k + 1:] if cc != 0xB2), None)
                if ext and ext[1] == 0xB5 and (self.data[ext[0] + 4] >> 4) == 8:
                    bits = int.from_bytes(self.data[ext[0] + 4:ext[0] + 9], "big")   # 40 bits
                    pic["structure"] = (bits >> 16) & 3
                    pic["tff"] = (bits >> 15) & 1
                    pic["rff"] = (bits >> 9) & 1
                self.pictures.append(pic)
            elif c == GROUP:
                start = last_seq if prev_code == "seq" else p
                self.groups.append({"pos": p, "start": start, "first": len(self.pictures)})
            if c == SEQUENCE_HEADER:
                last_seq = p
                prev_code = "seq"
            elif c == GROUP or c == PICTURE:
                prev_code = None
            # extensions and user data between a sequence header and its
            # group header keep the header "right in front"

    def fail(self, what):
        raise SystemExit("%s: %s (not the fixture this script was written for)" % (self.name, what))

    def group_start(self, g):
        """Position of group g's sequence header (or its group header)."""
        if g >= len(self.groups):
            self.fail("no group %d" % g)
        return self.groups[g]["start"]

    def picture(self, g, n, letters=None):
        """Picture n (coded order) of group g; letters, when given, are the
        coding types the group must start with (e.g. "IBBP")."""
        first = self.groups[g]["first"]
        if letters:
            got = "".join(" IPBD"[p["type"]] for p in self.pictures[first:first + len(letters)])
            if got != letters:
                self.fail("group %d starts with %s, not %s" % (g, got, letters))
        return self.pictures[first + n]

    def expect_group(self, g, closed, broken=0):
        p = self.groups[g]["pos"]
        if ((self.data[p + 7] >> 6) & 1, (self.data[p + 7] >> 5) & 1) != (closed, broken):
            self.fail("group %d has not closed_gop %d, broken_link %d" % (g, closed, broken))
        return p


def set_group_flags(buf, pos, closed, broken):
    """closed_gop and broken_link are bits 25 and 26 of the 32 bits after
    the group_start_code (after the 25-bit time_code)."""
    assert buf[pos:pos + 4] == b"\x00\x00\x01\xb8"
    b = buf[pos + 7] & ~0x60
    buf[pos + 7] = b | (closed << 6) | (broken << 5)


def set_temporal_reference(buf, pos, tr):
    """temporal_reference is the first 10 bits after the picture_start_code."""
    assert buf[pos:pos + 4] == b"\x00\x00\x01\x00"
    buf[pos + 4] = tr >> 2
    buf[pos + 5] = (buf[pos + 5] & 0x3F) | ((tr & 3) << 6)


# --------------------------------------------------------------------------
# the streams; each returns its bytes


def open_first_gop(fx):
    # groups 1 and 2 of mpeg2_open.m2v (both open, closed_gop 0), the second
    # cut after its first P picture, then an end code.
    s = fx("mpeg2_open.m2v")
    s.expect_group(1, closed=0)
    s.expect_group(2, closed=0)
    a = s.group_start(1)
    b = s.picture(2, 3, "IBBP")["end"]
    return s.data[a:b] + END_CODE


def open_first_gop_no_header(fx):
    # the same cut without the first group header: no group header stands
    # before the first I picture.
    s = fx("mpeg2_open.m2v")
    data = open_first_gop(fx)
    g = s.groups[1]["pos"] - s.group_start(1)
    return data[:g] + data[g + 8:]


def broken_link(fx):
    # group 0 of mpeg1_cif.m1v cut after its second P picture and its B
    # pictures (I P B B P B B), then group 1 whole with broken_link set: the
    # leading B pictures of group 1 now predict from a P picture that is not
    # the one they were coded against, as after an edit; then an end code.
    s = fx("mpeg1_cif.m1v")
    s.expect_group(0, closed=1)
    s.expect_group(1, closed=0)
    first = s.picture(0, 6, "IPBBPBB")
    a = s.group_start(1)
    b = s.group_start(2)
    out = bytearray(s.data[:first["end"]] + s.data[a:b] + END_CODE)
    set_group_flags(out, first["end"] + (s.groups[1]["pos"] - a), closed=0, broken=1)
    return bytes(out)


def repeated_temporal_reference(fx):
    # mpeg2_closed.m2v: group 0 whole, group 1 up to its third P picture,
    # then an end code. In group 0 the second B picture of the first pair
    # takes the temporal_reference of the first (a B picture passed over);
    # in group 1 the second P picture takes that of the B picture before it
    # (a reference picture passed over, still needed by the B pictures after).
    s = fx("mpeg2_closed.m2v")
    b2 = s.picture(0, 3, "IPBBP")
    p6 = s.picture(1, 4, "IPBBPBBP")
    end = s.picture(1, 7)["end"]
    out = bytearray(s.data[:end] + END_CODE)
    set_temporal_reference(out, b2["pos"], s.picture(0, 2)["tr"])
    set_temporal_reference(out, p6["pos"], s.picture(1, 3)["tr"])
    return bytes(out)


def headerless_i_after_closed(fx):
    # mpeg1_cif.m1v: group 0 (closed) whole, then group 1 without its group
    # header (the sequence header in front stays) up to its first P picture,
    # then an end code. The closed_gop in force at the second I picture is
    # group 0's.
    s = fx("mpeg1_cif.m1v")
    s.expect_group(0, closed=1)
    g = s.expect_group(1, closed=0)
    end = s.picture(1, 3, "IBBP")["end"]
    return s.data[:g] + s.data[g + 8:end] + END_CODE


def lone_last_field(fx):
    # mpeg2_field_pictures.m2v cut after the first (top) field of its fifth
    # field pair; no end code.
    s = fx("mpeg2_field_pictures.m2v")
    top = s.picture(4, 0, "II")
    if top["structure"] != 1 or s.picture(4, 1)["structure"] != 2:
        s.fail("group 4 is not a top and a bottom field")
    return s.data[:top["end"]]


def lone_last_field_end(fx):
    # the same cut followed by an end code that the scan never reaches.
    return lone_last_field(fx) + END_CODE


def pulldown_bff_first(fx):
    # mpeg2_pulldown.m2v from group 1, whose I picture has top_field_first 0
    # and repeat_first_field 1, up to the second B pair of group 2, then an
    # end code.
    s = fx("mpeg2_pulldown.m2v")
    i = s.picture(1, 0, "IBBP")
    if (i["tff"], i["rff"]) != (0, 1):
        s.fail("group 1's I picture has not top_field_first 0, repeat_first_field 1")
    s.expect_group(1, closed=0)
    a = s.group_start(1)
    end = s.picture(2, 5, "IBBPBB")["end"]
    return s.data[a:end] + END_CODE


def two_size_parts(fx):
    # Three bare streams, each beginning with its own sequence header:
    # mpeg2_open.m2v (704x480) cut after its first P picture (I P), group 0
    # of mpeg2_closed.m2v (720x576), and the last group's I picture of
    # mpeg2_open.m2v with the sequence header in front of it.
    small = fx("mpeg2_open.m2v")
    big = fx("mpeg2_closed.m2v")
    big.expect_group(0, closed=1)
    small.expect_group(0, closed=1)
    part1 = small.data[:small.picture(0, 1, "IP")["end"]]
    part2 = big.data[:big.group_start(1)]
    part3 = small.data[small.group_start(3):small.picture(3, 0, "I")["end"]]
    return part1, part2, part3


def two_sizes(fx):
    # the three parts one after the other, then an end code.
    return b"".join(two_size_parts(fx)) + END_CODE


def two_sizes_ended(fx):
    # the same three parts, each ending with its own end code, as bare
    # streams that are concatenated do.
    return b"".join(part + END_CODE for part in two_size_parts(fx))


def end_code(fx):
    # mpeg2_closed.m2v: group 0 whole, group 1 up to its first B pair, then
    # the end code.
    return no_end_code(fx) + END_CODE


def no_end_code(fx):
    # the same cut without the end code.
    s = fx("mpeg2_closed.m2v")
    return s.data[:s.picture(1, 3, "IPBB")["end"]]


STREAMS = [
    ("open_first_gop.m2v", open_first_gop),
    ("open_first_no_header.m2v", open_first_gop_no_header),
    ("broken_link.m1v", broken_link),
    ("repeated_tr.m2v", repeated_temporal_reference),
    ("headerless_i_closed.m1v", headerless_i_after_closed),
    ("lone_last_field.m2v", lone_last_field),
    ("lone_last_field_end.m2v", lone_last_field_end),
    ("pulldown_bff.m2v", pulldown_bff_first),
    ("two_sizes.m2v", two_sizes),
    ("two_sizes_end.m2v", two_sizes_ended),
    ("end_code.m2v", end_code),
    ("no_end_code.m2v", no_end_code),
]


def make_inputs(fixtures, out):
    cache = {}

    def fx(name):
        if name not in cache:
            with open(os.path.join(fixtures, name), "rb") as f:
                cache[name] = Es(f.read(), name)
        return cache[name]

    os.makedirs(out, exist_ok=True)
    for name, make in STREAMS:
        data = make(fx)
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
        print("%s: %d bytes" % (name, len(data)), file=sys.stderr)
    return 0


def make_md5(out, gopscan, names, root):
    ref = os.path.join(root, "scripts", "reference-frame-md5.py")
    bad = 0
    for name, _ in STREAMS:
        if names and name not in names and os.path.splitext(name)[0] not in names:
            continue
        stem = os.path.splitext(name)[0]
        with tempfile.TemporaryDirectory() as tmp:
            inp = os.path.join(tmp, name)
            shutil.copyfile(os.path.join(out, name), inp)
            # default settings whatever the user's settings file says
            env = dict(os.environ, XDG_CONFIG_HOME=tmp)
            r = subprocess.run([gopscan, inp], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
            if r.returncode != 0:
                print("%s: gopscan failed: %s" % (name, r.stderr.decode(errors="replace")), file=sys.stderr)
                bad += 1
                continue
            md5 = os.path.join(tmp, stem + ".md5")
            r = subprocess.run([sys.executable, ref, "--list", stem + ".gl", "-o", stem + ".md5", name],
                               cwd=tmp)
            if r.returncode != 0:
                print("%s: the reference script's checks failed" % name, file=sys.stderr)
                bad += 1
                continue
            shutil.copyfile(md5, os.path.join(out, stem + ".md5"))
    return 1 if bad else 0


def main(argv):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    fixtures = os.path.join(root, "tests", "data", "fixtures")
    out = os.path.join(root, "tests", "data", "crafted")
    gopscan = os.path.join(root, "build", "release", "gopscan")
    md5 = False
    names = []
    args = argv[1:]
    while args:
        a = args.pop(0)
        if a == "--fixtures" and args:
            fixtures = args.pop(0)
        elif a == "--out" and args:
            out = args.pop(0)
        elif a == "--gopscan" and args:
            gopscan = args.pop(0)
        elif a == "--md5":
            md5 = True
        elif a in ("-h", "--help"):
            print(__doc__)
            return 0
        elif a.startswith("-"):
            print(__doc__, file=sys.stderr)
            return 2
        else:
            names.append(a)
    if md5:
        return make_md5(out, gopscan, names, root)
    if names:
        print(__doc__, file=sys.stderr)
        return 2
    return make_inputs(fixtures, out)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
