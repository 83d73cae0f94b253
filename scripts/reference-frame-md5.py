#!/usr/bin/env python3
"""reference-frame-md5.py - per-frame MD5s of an MPEG-1/MPEG-2 input, numbered
by the GOP list's rules, from ffmpeg's decoder (the reference for glframe --md5).

usage:
  reference-frame-md5.py [--list FILE] [--no-container-check] [--damaged] [-o OUT] INPUT[+INPUT...]
  reference-frame-md5.py --all [--fixtures DIR] [--expected DIR] [--out DIR]

For one input (several parts joined with '+' are read as their concatenation,
as gopscan reads a numbered chain with file=1), the script

 1. extracts the video elementary stream as gopscan reads it: a bare ES as it
    is; for a program stream or MPEG-1 system stream the payloads of the PES
    packets of the first video stream id (0xE0-0xEF), the last one up to the
    end of the data when it is cut; for a transport stream (188, 192 or 204
    byte packets) the payloads of the PES packets of the video PID, except the
    last PES packet of that PID, which gopscan never delivers;
 2. scans its start codes and names every coded picture by the stream position
    of its picture_start_code (a field pair by that of its first field);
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


def pes_payload_start(buf, p):
    """p = offset of 00 00 01 id of a PES packet with a header; returns the
    offset of its payload (MPEG-2 or MPEG-1 PES header syntax)."""
    q = p + 6
    if q < len(buf) and (buf[q] >> 6) == 2:
        return q + 3 + (buf[q + 2] if q + 2 < len(buf) else 0)
    n = 0
    while q < len(buf) and buf[q] == 0xFF and n < 16:
        q += 1
        n += 1
    if q < len(buf) and (buf[q] >> 6) == 1:
        q += 2
    if q < len(buf) and (buf[q] >> 4) == 2:
        q += 5
    elif q < len(buf) and (buf[q] >> 4) == 3:
        q += 10
    else:
        q += 1
    return q


def demux_ps(data):
    n = len(data)
    p = data.find(b"\x00\x00\x01")
    es = bytearray()
    vid = None
    while 0 <= p < n - 3:
        if data[p:p + 3] != b"\x00\x00\x01":
            p = data.find(b"\x00\x00\x01", p)
            continue
        sid = data[p + 3]
        if sid == 0xBA:
            if p + 4 < n and (data[p + 4] >> 6) == 1:
                p += 14 + ((data[p + 13] & 7) if p + 13 < n else 0)
            elif p + 4 < n and (data[p + 4] >> 4) == 2:
                p += 12
            else:
                p += 4
        elif sid == 0xB9:
            p += 4
        elif sid >= 0xBB:
            ln = (data[p + 4] << 8) | data[p + 5] if p + 5 < n else 0
            end = p + 6 + ln
            if 0xE0 <= sid <= 0xEF and (vid is None or sid == vid):
                vid = sid
                es.extend(data[pes_payload_start(data, p):min(end, n)])
            p = end
        else:
            # not a system-level start code (the tail of a packet cut off in
            # front of this part): look for the next one
            p = data.find(b"\x00\x00\x01", p + 3)
    return bytes(es)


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
        es.extend(buf[pes_payload_start(buf, 0):end])
    return bytes(es), (len(cur) if cur is not None else 0)


def video_es(data):
    """(kind, es bytes, note)"""
    t = detect_ts(data)
    if t:
        es, last = demux_ts(data, *t)
        return "ts%d" % t[0], es, "last PES packet of the video PID left out (%d bytes)" % last
    sc = data.find(b"\x00\x00\x01")
    if sc >= 0 and sc + 3 < len(data) and data[sc + 3] == 0xBA:
        return "ps", demux_ps(data), ""
    if sc >= 0 and sc + 3 < len(data) and data[sc + 3] >= 0xBB:
        # a program stream part cut inside a pack (e.g. clip_2.vob)
        return "ps", demux_ps(data), ""
    if b"\x00\x00\x01\xba" in data[:1 << 16] and b"\x00\x00\x01\xb3" not in data[:sc + 4]:
        return "ps", demux_ps(data), ""
    return "es", data, ""


# --------------------------------------------------------------------------
# elementary stream scan: every coded picture with its flags


class Bits:
    def __init__(self, data, pos):
        self.data = data
        self.bit = pos * 8

    def read(self, n):
        v = 0
        for _ in range(n):
            i = self.bit >> 3
            b = (self.data[i] >> (7 - (self.bit & 7))) & 1 if i < len(self.data) else 0
            v = (v << 1) | b
            self.bit += 1
        return v


def start_codes(es):
    p = es.find(b"\x00\x00\x01")
    while p >= 0 and p + 3 < len(es):
        yield p, es[p + 3]
        p = es.find(b"\x00\x00\x01", p + 3)


def scan_es(es):
    """Returns (pictures, last start code byte).  Each picture: dict with
    pos, tr, type (1 I, 2 P, 3 B, 4 D), gop (closed, broken) of the newest
    GOP header before it or None, a flag whether a GOP header stands between
    the previous picture and this one, pce (structure, tff, rff, progressive)
    or None."""
    pics = []
    last = None
    gop = None
    gop_since_pic = False
    cur = None          # picture whose extensions may follow
    first_seq = None    # position of the first sequence header
    for p, c in start_codes(es):
        last = c
        if c == 0x00:
            b = Bits(es, p + 4)
            tr = b.read(10)
            pt = b.read(3)
            cur = {"pos": p, "tr": tr, "type": pt, "gop": gop, "after_seq": first_seq is not None,
                   "gop_before": gop_since_pic, "pce": None}
            pics.append(cur)
            gop_since_pic = False
        elif c == 0xB5:
            if cur is not None and (es[p + 4] >> 4) == 8 and cur["pce"] is None:
                b = Bits(es, p + 4)
                b.read(4)
                b.read(16)      # f_codes
                b.read(2)       # intra_dc_precision
                structure = b.read(2)
                tff = b.read(1)
                b.read(5)
                rff = b.read(1)
                b.read(1)
                prog = b.read(1)
                cur["pce"] = {"structure": structure, "tff": tff, "rff": rff, "progressive": prog}
        elif c == 0xB8:
            b = Bits(es, p + 4)
            b.read(25)
            gop = {"pos": p, "closed": b.read(1), "broken": b.read(1)}
            gop_since_pic = True
            cur = None
        elif c in (0xB3, 0xB7):
            cur = None
            if c == 0xB3 and first_seq is None:
                first_seq = p
        elif 0x01 <= c <= 0xAF:
            cur = None
        # user data (0xB2) and other codes leave cur as it is (extensions
        # after user data still belong to the picture)
    return pics, last


# --------------------------------------------------------------------------
# numbering by the list's rules


def number_pictures(pics, last_code):
    """Marks each picture: 'unit' (index of the coded picture it belongs to:
    a second field belongs to its first field), 'counted', 'frames',
    'entry' (index of the I picture's group it belongs to).  Returns a dict
    with the display order of the units, the frame table and the entries."""
    # the first picture as gopscan's probe finds it: the first picture header
    # after the first sequence header (0 without a picture coding extension)
    probe = next((p for p in pics if p["after_seq"]), None)
    first_tff = probe["pce"]["tff"] if probe and probe["pce"] else 0
    units = []          # coded pictures (a field pair is one), coded order
    i = 0
    while i < len(pics):
        pic = pics[i]
        u = {"pic": pic, "second": None, "lone_field_at_end": False}
        pce = pic["pce"]
        if pce and pce["structure"] != 3:
            if i + 1 < len(pics):
                nxt = pics[i + 1]
                if nxt["pce"] and nxt["pce"]["structure"] != 3 and nxt["pce"]["structure"] != pce["structure"]:
                    u["second"] = nxt
                    i += 1
            else:
                u["lone_field_at_end"] = True
        units.append(u)
        i += 1

    # counting, coded order
    ended_at_field = False
    seen_i = False
    closed_gop = 0          # phase 1: of the newest GOP header, cleared by any picture
    gop_since = False       # a GOP header since the last picture looked at
    last_tr = -1
    skip_leading = 0
    leading_run = 0
    entry = -1
    for u in units:
        pic = u["pic"]
        u["counted"] = False
        u["frames"] = 0
        u["entry"] = None
        u["why"] = ""
        if pic["gop_before"]:
            last_tr = -1
            gop_since = True
            if seen_i:
                closed_gop = pic["gop"]["closed"]
                skip_leading = 0 if closed_gop else pic["gop"]["broken"]
            else:
                closed_gop = pic["gop"]["closed"]
        if u["lone_field_at_end"]:
            # the scan ends at this field: whatever start code follows it
            # (even a sequence_end_code) is never looked at
            u["why"] = "lone field at the end of the stream"
            ended_at_field = True
            break
        if pic["tr"] == last_tr:
            u["why"] = "repeated temporal_reference"
            continue
        last_tr = pic["tr"]
        gop_before, gop_since = gop_since, False
        frames = 1
        pce = pic["pce"]
        if pce and pce["rff"]:
            frames = 2 if pce["tff"] == first_tff else 1
        t = pic["type"]
        if not seen_i:
            if t != 1:
                u["why"] = "before the first I picture"
                closed_gop = 0
                continue
            seen_i = True
            skip_leading = 0 if closed_gop else 1
            leading_run = 1
            entry += 1
            u["counted"], u["frames"], u["entry"] = True, frames, entry
            continue
        if t == 1:
            if not gop_before:
                # a later I picture with no GOP header of its own starts an
                # open group: its leading B pictures go to the group before
                closed_gop = 0
                skip_leading = 0
            entry += 1
            leading_run = 1
            u["counted"], u["frames"], u["entry"] = True, frames, entry
        elif t == 2:
            skip_leading = 0
            leading_run = 0
            u["counted"], u["frames"], u["entry"] = True, frames, entry
        elif t == 3:
            if not leading_run:
                u["counted"], u["frames"], u["entry"] = True, frames, entry
            elif skip_leading:
                u["why"] = "leading B picture that cannot be decoded (open first GOP or broken_link)"
            elif closed_gop:
                u["counted"], u["frames"], u["entry"] = True, frames, entry
            else:
                # decoded from the group before: belongs to it
                u["counted"], u["frames"], u["entry"] = True, frames, max(entry - 1, 0)
        else:
            u["why"] = "picture_coding_type %d" % t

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
    if last_code != 0xB7 or ended_at_field:
        del frames[max(all_frames - 2, 0):]
    entries = {}
    for n, k in enumerate(frames):
        e = units[k]["entry"]
        entries.setdefault(e, n)
    if 0 in entries:
        entries[0] = 0
    # I pictures whose group has no frame left (cut off at the end)
    for u in units:
        if u["counted"] and u["pic"]["type"] == 1 and u["entry"] not in entries:
            entries[u["entry"]] = u["first_frame"]
    return {"units": units, "display": display, "frames": frames,
            "all_frames": all_frames, "entries": entries, "first_tff": first_tff}


# --------------------------------------------------------------------------
# decoding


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
    kind, es, note = video_es(data)
    pics, last_code = scan_es(es)
    num = number_pictures(pics, last_code)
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

    md5 = {}
    out_units = []
    for d in decoded:
        k = pos_unit.get(d["pos"])
        if k is None:
            errors.append("decoded frame from packet %d, which holds no picture" % d["pos"])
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
    left_out = []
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
        counted = [md5[k] for k in num["display"] if units[k]["counted"] and k in md5]
        it = iter(cont)
        if all(any(m == c for c in it) for m in counted):
            check.append("container decode: %d frames (ES decode %d); counted pictures found in order"
                         % (len(cont), len(decoded)))
        else:
            errors.append("the counted pictures' MD5s are not found in order in ffmpeg's decode of the input itself")

    summary = {"kind": kind, "es_bytes": len(es), "note": note, "pictures": len(units),
               "decoded": len(decoded), "all_frames": num["all_frames"], "frames": len(frames),
               "ends_with_B7": last_code == 0xB7, "first_tff": num["first_tff"],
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
