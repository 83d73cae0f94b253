#!/usr/bin/env python3
"""reference-frame-md5.py - per-frame MD5s of an MPEG-1/MPEG-2 input, numbered
by the GOP list's rules, from ffmpeg's decoder (the reference for glframe --md5).

usage:
  reference-frame-md5.py [--list FILE] [--no-container-check] [--damaged] [-o OUT] INPUT[+INPUT...]
  reference-frame-md5.py --all [--fixtures DIR] [--expected DIR] [--out DIR]

For one input (several parts joined with '+' are read as their concatenation,
as gopscan reads a numbered chain with file=1), the script

 1. extracts the video elementary stream as gopscan reads it: for a transport
    stream (188, 192 or 204 byte packets) the payloads of the PES packets of
    the video PID, except the last PES packet of that PID, which gopscan
    never delivers; for any input in which a start code above 0x1B8 comes
    before the start codes pass the probe window (a program stream, an MPEG-1
    system stream, or a bare stream holding such a code) the payloads of the
    complete PES packets of the first video stream id (0xE0-0xEF), found as
    gopscan's program-stream reader finds packets, when a complete video
    packet comes before any packet without a length or cut short; else the
    bytes as they are;
 2. walks its start codes as gopscan's scan does: a search begins behind the
    bits a header parse read (so a start code inside a quantiser matrix, or
    right behind a start code, is not one), and the search for a field
    picture's partner passes over what lies between; every coded picture the
    walk meets is named by the stream position of its picture_start_code (a
    field pair by that of its first field);
 3. numbers the pictures by the list's rules (independently of the project's
    C++ code; see tests/data/frames/README.md);
 4. decodes that elementary stream once with ffmpeg (one thread,
    -fps_mode passthrough, the decoder's own pixel format, raw output) with the
    showinfo filter, which gives each decoded frame's packet position; a frame
    is tied to the coded picture whose packet holds it (ffprobe -show_packets
    gives the packets), never to its place in the output; where a sequence
    header changes the picture size, each part of one size is decoded as a
    stream of its own, since ffmpeg's decoder drops the picture it holds back
    at the change;
 5. writes "N md5" for N = 0 .. total_frames-1: the MD5 of the frame's Y, Cb
    and Cr planes at the decoded size with no padding (what ffmpeg's framemd5
    computes for the same frame); a picture counting two frames gives two
    lines with the same MD5.

Checks (any failure: message on stderr, exit status 1): each raw frame's
Adler-32 equals showinfo's checksum; the decoder's output order is the display
order derived from the coded order; every counted picture was decoded; its
picture type matches; and, with --list (a .gl file or its decoded .json), the
frame count equals total_frames and the first frame of every I picture's group
equals the entry's first_frame.  Unless --no-container-check, the input itself
(the container, the parts joined by ffmpeg's concat protocol) is also decoded
by ffmpeg with -f framemd5 and every counted picture's MD5 must appear in that
output in the same order (skipped when the picture size changes: ffmpeg then
loses frames and scales the rest to the first size).

--damaged is for a damaged input (tests/data/damaged): a counted picture that ffmpeg gives no
picture for (all its slices lost) is written as "N" and 32 '-' and named in the summary instead
of failing the checks.

--all makes one file per case of tests/data/expected/cases.json that has a
list, named CASE.md5 (e.g. mpeg2_open.m2v.md5, clip_1.vob@chain.md5), in
tests/data/frames/, and checks each against its expected list.

Needs Python 3 (standard library) and ffmpeg/ffprobe (made with Debian's 5.1).
"""

import bisect
import hashlib
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import zlib

# --------------------------------------------------------------------------
# demultiplexing: the video elementary stream as gopscan reads it


def detect_ts(data):
    for size, off in ((188, 0), (192, 4), (204, 0)):
        k = min(len(data) // size, 64)
        if k >= 2 and all(data[i * size + off] == 0x47 for i in range(k)):
            return size, off
    return None


def pes_payload_start(buf, p, end):
    """p = offset of 00 00 01 id of a PES packet whose bytes end at `end`;
    the offset of its payload by its MPEG-2 or MPEG-1 header (bytes past the
    packet read as 0)."""
    q = p + 6

    def at(i):
        return buf[i] if i < end else 0

    if (at(q) >> 6) == 2:
        return q + 3 + at(q + 2)
    while at(q) == 0xFF:
        q += 1
    if (at(q) >> 6) == 1:
        q += 2
    if (at(q) >> 4) == 2:
        q += 5
    elif (at(q) >> 4) == 3:
        q += 10
    else:
        q += 1
    return q


PS_LIMIT = 0x800000     # the default probe window


def ps_packets(data):
    """The PES packets as gopscan's program-stream reader finds them: from
    each start code whose id is 0xBC or above (the search goes on 4 bytes
    behind any other start code, pack and system headers included), with its
    PES_packet_length; (start, stream_id, end), with end None for a packet
    without a length. It stops at a packet the file cuts short."""
    p = 0
    n = len(data)
    while True:
        q = data.find(b"\x00\x00\x01", p)
        if q < 0 or q + 3 >= n:
            return
        sid = data[q + 3]
        if sid < 0xBC:
            p = q + 4
            continue
        if q + 6 > n:
            return
        ln = (data[q + 4] << 8) | data[q + 5]
        if ln == 0:
            yield q, sid, None
            p = q + 6
            continue
        if q + 6 + ln > n:
            return
        yield q, sid, q + 6 + ln
        p = q + 6 + ln


def is_program_stream(data):
    """gopscan's probe: a start code above 0x1B8 before the start codes pass
    the probe window (the search goes on 4 bytes behind each code)."""
    p = data.find(b"\x00\x00\x01")
    while 0 <= p and p + 3 < len(data):
        if data[p + 3] > 0xB8:
            return True
        if p + 4 > PS_LIMIT:
            return False
        p = data.find(b"\x00\x00\x01", p + 4)
    return False


def demux_ps(data):
    """The payloads of the first video stream's packets as gopscan delivers
    them, or None when gopscan's program-stream source does not take the file
    (no complete video packet before a packet without a length, a cut packet
    or the end). Returns (es, breaks): breaks are the ES offsets at which a
    packet without a length was met between two payloads."""
    vid = None
    es = bytearray()
    breaks = []
    for q, sid, end in ps_packets(data):
        if vid is None:
            if end is None:
                return None
            if 0xE0 <= sid <= 0xEF:
                vid = sid
            else:
                continue
        if end is None:
            if not breaks or breaks[-1] != len(es):
                breaks.append(len(es))
            continue
        if sid != vid:
            continue
        start = pes_payload_start(data, q, end)
        if start < end:
            es.extend(data[start:end])
    if vid is None:
        return None
    return bytes(es), breaks


def demux_ts(data, size, off):
    npk = len(data) // size
    video_pid = None
    pes = []            # complete PES packets of the video PID, in order
    cur = None
    for i in range(npk):
        pk = data[i * size + off:i * size + off + 188]
        if pk[0] != 0x47:
            continue
        pusi = (pk[1] >> 6) & 1
        pid = ((pk[1] & 0x1F) << 8) | pk[2]
        afc = (pk[3] >> 4) & 3
        if not (afc & 1):
            continue
        q = 4
        if afc & 2:
            q = 5 + pk[4]
        if q >= 188:
            continue
        payload = pk[q:188]
        if video_pid is None:
            if pusi and payload[:3] == b"\x00\x00\x01" and len(payload) > 3 and 0xE0 <= payload[3] <= 0xEF:
                video_pid = pid
            else:
                continue
        if pid != video_pid:
            continue
        if pusi:
            if cur is not None:
                pes.append(bytes(cur))
            cur = bytearray(payload)
        elif cur is not None:
            cur.extend(payload)
    # cur, the last PES packet of the PID, is never delivered (gopscan's rule)
    es = bytearray()
    for buf in pes:
        if buf[:3] != b"\x00\x00\x01":
            continue
        ln = (buf[4] << 8) | buf[5]
        end = 6 + ln if ln else len(buf)
        es.extend(buf[pes_payload_start(buf, 0, end):end])
    return bytes(es), (len(cur) if cur is not None else 0)


def video_es(data):
    """(kind, es bytes, breaks, note), the source chosen as gopscan chooses
    it: a transport stream, else a program stream its program-stream source
    takes, else the bytes as they are."""
    t = detect_ts(data)
    if t:
        es, last = demux_ts(data, *t)
        return "ts%d" % t[0], es, [], "last PES packet of the video PID left out (%d bytes)" % last
    if is_program_stream(data):
        ps = demux_ps(data)
        if ps is not None:
            return "ps", ps[0], ps[1], ""
    return "es", data, [], ""


# --------------------------------------------------------------------------
# elementary stream scan: the start codes gopscan's scan stops at


class Reader:
    """A bit position in the ES as gopscan's video reader holds one: a start
    code search begins at the first byte none of whose bits were read, so
    start codes inside the header bits a parse reads (quantiser matrices,
    extra_information_picture, or bytes right behind a start code) are never
    seen. `breaks` are the ES offsets where a program stream's packet without
    a length lies between two payloads: a search that reaches one finds
    nothing more, unless the reader's window had already reached past it."""

    def __init__(self, es, breaks=()):
        self.es = es
        self.bit = 0
        self.breaks = sorted(breaks)
        self.passed = set()

    def _touch(self):
        # the window holds the 4 bytes from the current one: a refill that
        # needs a byte at a break meets the end of the payload there
        front = self.bit // 8 + 4
        for b in self.breaks:
            if b < front:
                self.passed.add(b)

    def read(self, n):
        v = 0
        for _ in range(n):
            i = self.bit >> 3
            v = (v << 1) | ((self.es[i] >> (7 - (self.bit & 7))) & 1 if i < len(self.es) else 0)
            self.bit += 1
        self._touch()
        return v

    def show32(self):
        p = self.bit // 8
        b = self.es[p:p + 4]
        return int.from_bytes(b + bytes(4 - len(b)), "big")

    def tell(self):
        return self.bit // 8

    def next_start_code(self):
        s = (self.bit + 7) // 8
        end = min([b for b in self.breaks if b >= s and b not in self.passed] + [len(self.es)])
        q = self.es.find(b"\x00\x00\x01", s, end)
        if q < 0:
            return False
        self.bit = q * 8
        self._touch()
        return True

    def seek(self, pos):
        self.bit = pos * 8
        self.passed = {b for b in self.passed if b < pos}
        self._touch()


def read_sequence_header(r):
    """After its start code; returns (has_sequence_extension,
    progressive_sequence). Stops at the first start code that is not an
    extension."""
    r.read(62)
    if r.read(1):
        r.read(512)
    if r.read(1):
        r.read(512)
    has_ext, progressive = 0, 0
    while r.next_start_code() and r.show32() == 0x1B5:
        r.read(32)
        ident = r.read(4)
        if ident == 1:
            has_ext = 1
            r.read(8)
            progressive = r.read(1)
            r.read(35)
        elif ident == 2:
            r.read(3)
            if r.read(1):
                r.read(24)
            r.read(29)
        elif ident == 5:
            mode = r.read(2)
            r.read(4)
            if mode == 1:
                r.read(49)
            elif mode == 3:
                if r.read(1):
                    r.read(1)
                r.read(6)
    return has_ext, progressive


def read_picture_header(r, rec, progressive):
    """After its start code, into `rec` (a record reused as gopscan's scan
    reuses it: the picture coding extension's fields keep their values when a
    picture has none); stops at the first start code that is neither an
    extension nor user data."""
    rec["tr"] = r.read(10)
    rec["type"] = r.read(3)
    r.read(16)
    if rec["type"] in (2, 3):
        r.read(4)
    if rec["type"] == 3:
        r.read(4)
    while r.read(1):
        r.read(8)
    rec["has_pce"] = 0
    while r.next_start_code():
        code = r.show32()
        if code == 0x1B2:
            r.read(32)
            continue
        if code != 0x1B5:
            break
        r.read(32)
        ident = r.read(4)
        if ident == 3:
            for _ in range(4):
                if r.read(1):
                    r.read(512)
        elif ident == 4:
            r.read(84)
        elif ident == 7:
            structure, tff, rff = rec.get("structure", 0), rec.get("tff", 0), rec.get("rff", 0)
            if progressive:
                count = 1 if not rff else (3 if tff else 2)
            elif structure in (1, 2):
                count = 1
            else:
                count = 3 if rff else 2
            r.read(34 * count)
        elif ident == 8:
            rec["has_pce"] = 1
            r.read(18)
            rec["structure"] = r.read(2)
            rec["tff"] = r.read(1)
            r.read(5)
            rec["rff"] = r.read(1)
            r.read(1)
            rec["progressive"] = r.read(1)
            if r.read(1):
                r.read(20)
        elif ident == 9:
            r.read(46)
        elif ident == 10:
            r.read(23)


def picture_of(pos, rec):
    pce = None
    if rec["has_pce"]:
        pce = {"structure": rec["structure"], "tff": rec["tff"], "rff": rec["rff"],
               "progressive": rec["progressive"]}
    return {"pos": pos, "tr": rec["tr"], "type": rec["type"], "pce": pce}


def probe_first_picture(es, breaks):
    """gopscan's probe: the first sequence header, then the first picture
    after it; returns (top_field_first of that picture, progressive flag)."""
    r = Reader(es, breaks)
    found = False
    while r.next_start_code():
        if r.read(32) == 0x1B3:
            found = True
            break
    if not found:
        return 0, 1
    has_ext, prog = read_sequence_header(r)
    progressive = prog if has_ext else 1
    while r.next_start_code():
        if r.read(32) == 0x100:
            rec = {}
            read_picture_header(r, rec, progressive)
            return (rec["tff"] if rec["has_pce"] else 0), progressive
    return 0, progressive


def find_second_field(r, progressive, first, passed_over):
    """As gopscan's scan looks for the partner of the field picture `first`:
    (result, the partner picture or None). Pictures it steps over (a field of
    the same parity or a frame with the same temporal_reference) go to
    passed_over."""
    if not r.next_start_code():
        return False, None
    while True:
        pos = r.tell()
        code = r.read(32)
        while code != 0x100:
            if not r.next_start_code():
                return False, None
            pos = r.tell()
            code = r.read(32)
        rec = {}
        read_picture_header(r, rec, progressive)
        pic = picture_of(pos, rec)
        if not rec["has_pce"]:
            passed_over.append(pic)
            return False, None
        if rec["structure"] != 3 and rec["structure"] != first["pce"]["structure"]:
            return True, pic
        if rec["tr"] != first["tr"]:
            r.seek(pos)
            return True, None
        passed_over.append(pic)
        if not r.next_start_code():
            return False, None


def number_pictures(es, breaks=()):
    """The coded pictures in the order gopscan's scan meets them, each marked
    'counted', 'frames' and 'entry' by the list's rules, with the frames in
    display order and the entries' first frames: a dict."""
    first_tff, progressive = probe_first_picture(es, breaks)
    r = Reader(es, breaks)
    units = []
    rec = {}
    started = False
    gop_seen = False        # a group header since the last picture looked at
    closed_gop = 0
    skip_leading = 0
    leading_run = False
    last_tr = -1
    last_code = None
    entry = -1
    entry_first = []        # first_frame of each entry, as the scan counts it
    frames_in = 0           # frames counted for the newest entry
    failed = False
    while r.next_start_code():
        code = r.show32()
        last_code = code
        if code == 0x1B8:
            r.read(32 + 25)
            closed_gop = r.read(1)
            broken = r.read(1)
            if started:
                skip_leading = 0 if closed_gop else broken
            last_tr = -1
            gop_seen = True
            continue
        if code == 0x1B3:
            r.read(32)
            read_sequence_header(r)
            continue
        if code != 0x100:
            r.read(32)
            continue
        pos = r.tell()
        r.read(32)
        read_picture_header(r, rec, progressive)
        pic = picture_of(pos, rec)
        u = {"pic": pic, "second": None, "counted": False, "frames": 0, "entry": None, "why": ""}
        units.append(u)
        if pic["tr"] == last_tr:
            u["why"] = "repeated temporal_reference"
            continue
        last_tr = pic["tr"]
        frames = 1
        pce = pic["pce"]
        if pce:
            if pce["structure"] != 3:
                passed = []
                ok, second = find_second_field(r, progressive, pic, passed)
                u["second"] = second
                for p in passed:
                    units.append({"pic": p, "second": None, "counted": False, "frames": 0, "entry": None,
                                  "why": "passed over in the search for the second field"})
                if not ok:
                    u["why"] = "lone field: the scan ends here"
                    last_code = 0x100
                    failed = True
                    break
            if pce["rff"]:
                frames = 2 if pce["tff"] == first_tff else 1
        t = pic["type"]
        gop_before, gop_seen = gop_seen, False
        if not started:
            if t != 1:
                u["why"] = "before the first I picture"
                closed_gop = 0
                continue
            started = True
            skip_leading = 0 if closed_gop else 1
        elif t == 1 and not gop_before:
            # a later I picture with no group header since the last picture
            # looked at starts an open group
            closed_gop = 0
            skip_leading = 0
        if t == 1:
            entry += 1
            entry_first.append(entry_first[-1] + frames_in if entry_first else 0)
            frames_in = frames
            leading_run = True
            u["counted"], u["frames"], u["entry"] = True, frames, entry
        elif t == 2:
            skip_leading = 0
            leading_run = False
            frames_in += frames
            u["counted"], u["frames"], u["entry"] = True, frames, entry
        elif t == 3:
            if not leading_run:
                frames_in += frames
                u["counted"], u["frames"], u["entry"] = True, frames, entry
            elif skip_leading:
                u["why"] = "leading B picture that cannot be decoded (open first GOP or broken_link)"
            elif closed_gop:
                frames_in += frames
                u["counted"], u["frames"], u["entry"] = True, frames, entry
            else:
                # decoded from the group before: belongs to it
                entry_first[-1] += frames
                u["counted"], u["frames"], u["entry"] = True, frames, max(entry - 1, 0)
        else:
            u["why"] = "picture_coding_type %d" % t
    if failed and not started:
        raise SystemExit("the scan fails before its first I picture: gopscan writes no list")
    if not started:
        raise SystemExit("no I picture: gopscan writes no list")

    # display order: a B picture is shown at once, an I or P picture when the
    # next I or P picture arrives (or at the end)
    display = []
    held = None
    for k, u in enumerate(units):
        if u["pic"]["type"] in (1, 2):
            if held is not None:
                display.append(held)
            held = k
        else:
            display.append(k)
    if held is not None:
        display.append(held)

    frames = []         # frame number -> unit index
    for k in display:
        u = units[k]
        u["first_frame"] = len(frames)
        for _ in range(u["frames"]):
            frames.append(k)
    all_frames = len(frames)
    ends_with_b7 = last_code == 0x1B7
    if not ends_with_b7:
        del frames[max(all_frames - 2, 0):]
    entry_first[0] = 0
    return {"units": units, "display": display, "frames": frames, "all_frames": all_frames,
            "entries": dict(enumerate(entry_first)), "first_tff": first_tff,
            "ends_with_b7": ends_with_b7}


# --------------------------------------------------------------------------
# decoding


def start_codes(es):
    """Every start code of the ES by a byte search, as ffmpeg's parser finds
    them."""
    p = es.find(b"\x00\x00\x01")
    while p >= 0 and p + 3 < len(es):
        yield p, es[p + 3]
        p = es.find(b"\x00\x00\x01", p + 3)


def size_segments(es):
    """[(start, end)] of the parts of the ES between sequence headers that
    change the picture size (the first part starts at 0)."""
    cuts = [0]
    size = None
    for p, c in start_codes(es):
        if c == 0xB3 and p + 7 <= len(es):
            hv = (es[p + 4] << 16) | (es[p + 5] << 8) | es[p + 6]
            if size is not None and hv != size:
                cuts.append(p)
            size = hv
    return list(zip(cuts, cuts[1:] + [len(es)]))


def run(cmd, **kw):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)
    if r.returncode != 0:
        raise SystemExit("command failed (%d): %s\n%s" % (r.returncode, " ".join(cmd),
                                                          r.stderr.decode(errors="replace")[-2000:]))
    return r.stdout, r.stderr.decode(errors="replace")


SHOWINFO = re.compile(r"\] n:\s*(\d+) .*? pos:\s*(-?\d+) fmt:(\S+) .*? s:(\d+)x(\d+) .*? type:(\S) "
                      r"checksum:([0-9A-Fa-f]+)")

PLANES = {"yuv420p": (1, 1), "yuv422p": (0, 1), "yuv444p": (0, 0)}


def decode_es(es_path):
    """ffmpeg's decode of the ES: list of dicts (pos, type, md5), in output order."""
    raw, log = run(["ffmpeg", "-nostdin", "-hide_banner", "-v", "info", "-threads", "1",
                    "-f", "mpegvideo", "-i", es_path, "-map", "0:v:0", "-an",
                    "-fps_mode", "passthrough", "-vf", "showinfo",
                    "-f", "rawvideo", "-"])
    infos = [m.groups() for m in SHOWINFO.finditer(log)]
    out = []
    at = 0
    for n, pos, fmt, w, h, typ, adler in infos:
        if fmt not in PLANES:
            raise SystemExit("unexpected pixel format %s" % fmt)
        w, h = int(w), int(h)
        sx, sy = PLANES[fmt]
        cw, ch = -(-w >> sx), -(-h >> sy)
        size = w * h + 2 * cw * ch
        buf = raw[at:at + size]
        at += size
        if len(buf) != size:
            raise SystemExit("short raw output at frame %s" % n)
        if zlib.adler32(buf, 0) != int(adler, 16):   # showinfo starts from 0
            raise SystemExit("frame %s: raw data does not match showinfo's checksum" % n)
        out.append({"pos": int(pos), "type": typ, "md5": hashlib.md5(buf).hexdigest()})
    if at != len(raw):
        raise SystemExit("raw output has %d bytes beyond the frames showinfo reported" % (len(raw) - at))
    return out


def probe_es(es_path):
    o, _ = run(["ffprobe", "-v", "error", "-threads", "1", "-f", "mpegvideo", "-i", es_path,
                "-select_streams", "v:0", "-show_packets", "-show_frames",
                "-show_entries", "packet=pos,size:frame=pkt_pos,pict_type,repeat_pict,"
                "top_field_first,interlaced_frame,decode_error_flags",
                "-of", "json"])
    j = json.loads(o)
    items = j.get("packets_and_frames", [])
    return ([x for x in items if x.get("type") == "packet"],
            [x for x in items if x.get("type") == "frame"])


def container_md5s(parts):
    src = parts[0] if len(parts) == 1 else "concat:" + "|".join(parts)
    o, _ = run(["ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-threads", "1",
                "-i", src, "-map", "0:v:0", "-an", "-fps_mode", "passthrough",
                "-f", "framemd5", "-"])
    md5s = []
    for line in o.decode().splitlines():
        if line.startswith("#") or not line.strip():
            continue
        md5s.append(line.split(",")[-1].strip())
    return md5s


# --------------------------------------------------------------------------
# the list, for the checks only


def read_list(path):
    if path.endswith(".json"):
        j = json.load(open(path))
        return j["total_frames"], [e["first_frame"] for e in j["entries"]]
    d = open(path, "rb").read()
    if d[:8] != b"GOP_LIST":
        raise SystemExit("%s: not a GOP list" % path)
    total, = struct.unpack_from("<q", d, 40)
    n, = struct.unpack_from("<i", d, 48)
    firsts = [struct.unpack_from("<q", d, 56 + 28 * i + 8)[0] for i in range(n)]
    return total, firsts


# --------------------------------------------------------------------------


TYPE_LETTER = {1: "I", 2: "P", 3: "B", 4: "D"}


def reference(parts, list_path=None, container_check=True, log=sys.stderr, damaged=False):
    data = b"".join(open(p, "rb").read() for p in parts)
    kind, es, breaks, note = video_es(data)
    num = number_pictures(es, breaks)
    units = num["units"]
    errors = []

    # ffmpeg's decoder drops the reference picture it holds back when a
    # sequence header changes the picture size, so the stream is decoded in
    # parts, each from such a sequence header to the next; each part is a
    # whole stream of its own and is drained at its end.
    segments = size_segments(es)
    decoded, packets, pframes = [], [], []
    with tempfile.TemporaryDirectory() as tmp:
        for a, b in segments:
            if es.find(b"\x00\x00\x01\x00", a, b) < 0:
                continue    # no picture: ffmpeg would find no stream to decode
            es_path = os.path.join(tmp, "video.es")
            with open(es_path, "wb") as f:
                f.write(es[a:b])
            for d in decode_es(es_path):
                d["pos"] += a
                decoded.append(d)
            pk, pf = probe_es(es_path)
            for x in pk:
                x["pos"] = str(int(x["pos"]) + a)
            for x in pf:
                x["pkt_pos"] = str(int(x.get("pkt_pos", -1)) + a) if int(x.get("pkt_pos", -1)) >= 0 else "-1"
            packets += pk
            pframes += pf

    # packets -> coded pictures by position
    pos_unit = {}
    unit_at = {u["pic"]["pos"]: k for k, u in enumerate(units)}
    second_at = {u["second"]["pos"]: k for k, u in enumerate(units) if u["second"]}
    pic_positions = sorted([u["pic"]["pos"] for u in units] + list(second_at))
    prev_end = None
    for pk in packets:
        pos, size = int(pk["pos"]), int(pk["size"])
        if prev_end is not None and pos != prev_end:
            errors.append("packet at %d does not follow the one before (ends at %d)" % (pos, prev_end))
        prev_end = pos + size
        lo = bisect.bisect_left(pic_positions, pos)
        hi = bisect.bisect_left(pic_positions, pos + size)
        inside = pic_positions[lo:hi]
        firsts = [p for p in inside if p in unit_at]
        if len(firsts) > 1:
            errors.append("packet at %d holds %d coded pictures" % (pos, len(firsts)))
        if firsts:
            pos_unit[pos] = unit_at[firsts[0]]

    probe_by_pos = {}
    for fr in pframes:
        probe_by_pos[int(fr.get("pkt_pos", -1))] = fr     # the last frame of a packet

    packet_size = {int(pk["pos"]): int(pk["size"]) for pk in packets}
    md5 = {}
    out_units = []
    unseen = []
    for d in decoded:
        k = pos_unit.get(d["pos"])
        if k is None:
            at = es.find(b"\x00\x00\x01\x00", d["pos"], d["pos"] + packet_size.get(d["pos"], 0))
            if at < 0:
                errors.append("decoded frame from packet %d, which holds no picture" % d["pos"])
            else:
                # a picture start code inside header bits that gopscan's scan
                # reads (or behind a start code it consumed): not a picture
                # for the list
                unseen.append("picture at %d: decoded by ffmpeg; not a picture for the list: its start "
                              "code lies in bits gopscan's scan reads as part of a header" % at)
            continue
        u = units[k]
        if k in md5:
            # a P picture decoded without a reference: ffmpeg first outputs
            # the grey frame it made up as the reference, with this picture's
            # packet position; the picture itself comes later
            u["extra_output"] = u.get("extra_output", 0) + 1
            if u["counted"]:
                errors.append("two decoded frames from the counted picture at %d" % u["pic"]["pos"])
        md5[k] = d["md5"]
        out_units.append(k)
        if d["type"] != TYPE_LETTER.get(u["pic"]["type"], "?"):
            errors.append("picture at %d: decoder says type %s" % (u["pic"]["pos"], d["type"]))
        pf = probe_by_pos.get(d["pos"])
        pce = u["pic"]["pce"]
        if pf is not None and pce is not None and u["counted"] and pce["structure"] == 3:
            if int(pf.get("repeat_pict", 0)) != pce["rff"]:
                errors.append("picture at %d: repeat_pict %s, repeat_first_field %d"
                              % (u["pic"]["pos"], pf.get("repeat_pict"), pce["rff"]))
        u["decode_error_flags"] = int(pf.get("decode_error_flags", 0)) if pf else None

    # the decoder's output order must be the display order (for the counted
    # pictures; the first copy of a picture output twice is left out)
    pos_in_display = {k: i for i, k in enumerate(num["display"])}
    last_out = {k: i for i, k in enumerate(out_units)}
    order = [pos_in_display[k] for i, k in enumerate(out_units) if units[k]["counted"] and last_out[k] == i]
    if order != sorted(order):
        errors.append("decoder output order differs from the display order")

    frames = num["frames"]
    lines = []
    no_picture = []
    for n, k in enumerate(frames):
        if k not in md5:
            (no_picture if damaged else errors).append(
                "frame %d: picture at %d was not decoded" % (n, units[k]["pic"]["pos"]))
            lines.append("%d %s" % (n, "-" * 32))
        else:
            lines.append("%d %s" % (n, md5[k]))
    for n in range(1, len(frames)):
        if frames[n] == frames[n - 1] and lines[n].split()[1] != lines[n - 1].split()[1]:
            errors.append("doubled picture gives different MD5s at %d" % n)

    # what ffmpeg decoded but the rules leave out, and the reverse
    left_out = list(unseen)
    for k, u in enumerate(units):
        served = sum(1 for kk in frames if kk == k)
        dec = k in md5
        if u["counted"] and served == u["frames"] and dec:
            continue
        if not u["counted"] and not dec and not u["why"]:
            continue
        if u.get("extra_output"):
            left_out.append("picture at %d (%s, coded #%d): ffmpeg output %d frames from its packet, the first "
                            "a grey frame it made up as the missing reference"
                            % (u["pic"]["pos"], TYPE_LETTER.get(u["pic"]["type"], "?"), k, 1 + u["extra_output"]))
        if u["counted"]:
            why = ("counts %d frame(s), %d served: the last two frames are left out without a sequence_end_code"
                   % (u["frames"], served))
        else:
            why = "not counted: " + (u["why"] or "?")
        left_out.append("picture at %d (%s, coded #%d): %s by ffmpeg; %s"
                        % (u["pic"]["pos"], TYPE_LETTER.get(u["pic"]["type"], "?"), k,
                           "decoded" if dec else "not decoded", why))

    check = []
    if list_path:
        total, firsts = read_list(list_path)
        mine = [num["entries"][e] for e in sorted(num["entries"])]
        if total != len(frames):
            errors.append("%d frames, the list says total_frames %d" % (len(frames), total))
        if mine != firsts:
            errors.append("entry first frames %s, the list says %s" % (mine, firsts))
        check.append("list %s: total_frames %d, %d entries: match" % (os.path.basename(list_path), total, len(firsts))
                     if total == len(frames) and mine == firsts else "list: MISMATCH")

    if container_check and len(segments) > 1:
        # ffmpeg's own decode of the input loses frames at the size change
        # and scales every frame to the first size
        check.append("container decode: skipped, the picture size changes (%d parts decoded apart)"
                     % len(segments))
    elif container_check:
        cont = container_md5s(parts)
        # the pictures served: the last two counted frames may come from a picture whose bytes
        # the file cuts short, which gopscan does not deliver and ffmpeg's demultiplexer does
        served = set(frames)
        counted = [md5[k] for k in num["display"] if k in served and k in md5]
        it = iter(cont)
        if all(any(m == c for c in it) for m in counted):
            check.append("container decode: %d frames (ES decode %d); counted pictures found in order"
                         % (len(cont), len(decoded)))
        else:
            errors.append("the counted pictures' MD5s are not found in order in ffmpeg's decode of the input itself")

    summary = {"kind": kind, "es_bytes": len(es), "note": note, "pictures": len(units),
               "decoded": len(decoded), "all_frames": num["all_frames"], "frames": len(frames),
               "ends_with_B7": num["ends_with_b7"], "first_tff": num["first_tff"],
               "entries": [num["entries"][e] for e in sorted(num["entries"])],
               "left_out": left_out + ["no picture: " + x for x in no_picture],
               "checks": check, "errors": errors,
               "doubled": sum(1 for n in range(1, len(frames)) if frames[n] == frames[n - 1]),
               "error_flags": sorted({u.get("decode_error_flags") for u in units if u.get("decode_error_flags")})}
    return lines, summary


def chain_parts(path):
    """A numbered chain as gopscan follows it with file=1: NAME_N.EXT, then
    NAME_{N+1}.EXT while it exists."""
    d, b = os.path.split(path)
    m = re.match(r"^(.*_)(\d+)(\.[^.]*)$", b)
    parts = [path]
    if m:
        n = int(m.group(2))
        while True:
            n += 1
            q = os.path.join(d, "%s%d%s" % (m.group(1), n, m.group(3)))
            if not os.path.exists(q):
                break
            parts.append(q)
    return parts


def report(name, s, out=sys.stderr):
    print("%s: %s, ES %d bytes%s; %d coded pictures, %d decoded; %d frames (%d before the end-code rule)%s; "
          "first top_field_first %d; %d doubled; entries at %s"
          % (name, s["kind"], s["es_bytes"], (" (" + s["note"] + ")") if s["note"] else "",
             s["pictures"], s["decoded"], s["frames"], s["all_frames"],
             "" if s["ends_with_B7"] else ", no sequence_end_code", s["first_tff"], s["doubled"],
             s["entries"]), file=out)
    for x in s["left_out"]:
        print("  " + x, file=out)
    if s["error_flags"]:
        print("  decode_error_flags seen: %s" % s["error_flags"], file=out)
    for x in s["checks"]:
        print("  " + x, file=out)
    for x in s["errors"]:
        print("  ERROR: " + x, file=out)


def main(argv):
    args = argv[1:]
    opts = {"list": None, "out": None, "all": False, "cc": True, "damaged": False,
            "fixtures": None, "expected": None, "outdir": None}
    rest = []
    while args:
        a = args.pop(0)
        if a == "--list":
            opts["list"] = args.pop(0)
        elif a == "-o":
            opts["out"] = args.pop(0)
        elif a == "--all":
            opts["all"] = True
        elif a == "--no-container-check":
            opts["cc"] = False
        elif a == "--damaged":
            opts["damaged"] = True
        elif a == "--fixtures":
            opts["fixtures"] = args.pop(0)
        elif a == "--expected":
            opts["expected"] = args.pop(0)
        elif a == "--out":
            opts["outdir"] = args.pop(0)
        elif a in ("-h", "--help"):
            print(__doc__)
            return 0
        else:
            rest.append(a)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if opts["all"]:
        fx = opts["fixtures"] or os.path.join(root, "tests/data/fixtures")
        ex = opts["expected"] or os.path.join(root, "tests/data/expected")
        od = opts["outdir"] or os.path.join(root, "tests/data/frames")
        os.makedirs(od, exist_ok=True)
        bad = 0
        for case in json.load(open(os.path.join(ex, "cases.json"))):
            if not case["list"] or case["limit"] is not None:
                continue
            path = os.path.join(fx, case["input"])
            parts = chain_parts(path) if case["file"] == 1 else [path]
            lines, s = reference(parts, os.path.join(ex, case["list"]), opts["cc"])
            report(case["id"], s)
            if s["errors"]:
                bad += 1
                continue
            with open(os.path.join(od, case["id"] + ".md5"), "w") as f:
                f.write("".join(x + "\n" for x in lines))
        return 1 if bad else 0
    if len(rest) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    parts = rest[0].split("+")
    lines, s = reference(parts, opts["list"], opts["cc"], damaged=opts["damaged"])
    report(rest[0], s)
    text = "".join(x + "\n" for x in lines)
    if opts["out"]:
        with open(opts["out"], "w") as f:
            f.write(text)
    else:
        sys.stdout.write(text)
    return 1 if s["errors"] else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
