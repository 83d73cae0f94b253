#!/usr/bin/env python3
"""make-damaged-streams.py - seeded damaged variants of MPEG inputs, as a capture or an old
recording damages them: lost transport packets, or short runs of random bytes (bad sectors).

usage:
  make-damaged-streams.py [--seed S] [--fixtures DIR] [--out DIR]
      the variants of tests/data/fixtures kept in tests/data/damaged (see VARIANTS), each from
      its own seed (S: all from S); prints what each run of damage hit
  make-damaged-streams.py --ts-loss SHARE [--seed S] INPUT OUTPUT
      a transport stream with SHARE (0.005: 0.5 %) of its packets dropped
  make-damaged-streams.py --runs LENGTH:EVERY [--seed S] INPUT OUTPUT
      LENGTH random bytes written over the input at a random place in every EVERY bytes

Everything is drawn from Python's random.Random seeded with S (default 19; for a kept variant,
S * 1000 + its number in VARIANTS): the same seed gives the same bytes. Damage never touches the
first 4 KiB (bare and program streams) or the first PAT and PMT (transport streams), so that
every variant is still found and indexed as what it was; past that, damage falls anywhere,
headers included, as it does on a real medium. A run of random bytes replaces bytes and keeps
the size; a lost transport packet is gone, and the continuity counters show the gap as they
would.
"""

import importlib.util
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

_spec = importlib.util.spec_from_file_location("reference", os.path.join(HERE, "reference-frame-md5.py"))
ref = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(ref)

KEEP = 4096  # bytes at the start left whole: the first sequence header and pictures

# name, fixture, the I picture (by its number in the stream) whose sequence header the variant
# starts at (0: the whole fixture), the damage: ("runs", length, every) or ("loss", share), and
# the seed. Seeds 35 and 23 were chosen among the first 60 because there a picture loses all its
# slices and ffmpeg gives no picture for it (open_gops: a B picture; dvd: the first I picture).
# The fixtures are cut to stay small; a cut starts at a sequence header (a program stream at
# the navigation pack before it, a transport stream at a packet of the video PID with the first
# PAT and PMT put in front), so that the variant is a stream of its own.
VARIANTS = [
    ("open_gops.m2v", "mpeg2_open.m2v", 1, ("runs", 20, 24 << 10), 35),
    ("field_pictures.m2v", "mpeg2_field_pictures.m2v", 0, ("runs", 20, 20 << 10), 19),
    ("dvd.vob", "dvd_ac3.vob", 1, ("runs", 20, 24 << 10), 23),
    ("ts188.ts", "ts188.ts", 1, ("loss", 0.015), 19),
]


# --------------------------------------------------------------------------
# the damage


def random_runs(data, rng, length, every, keep=KEEP):
    """Overwrites `length` random bytes at a random place in each `every` bytes after `keep`.
    Returns (bytes, [run offsets])."""
    out = bytearray(data)
    runs = []
    for block in range(keep, len(out) - length, every):
        at = block + rng.randrange(min(every, len(out) - length - block))
        out[at:at + length] = bytes(rng.getrandbits(8) for _ in range(length))
        runs.append(at)
    return bytes(out), runs


def ts_packets(data):
    size, off = ref.detect_ts(data)  # a 192-byte packet's 4-byte prefix goes with it
    return size, off, [data[i * size:(i + 1) * size] for i in range(len(data) // size)]


def pid_of(packet, off):
    return ((packet[off + 1] & 0x1F) << 8) | packet[off + 2]


def first_pat_pmt(packets, off):
    """Indices of the first PAT packet and of the first packet of the PMT it names."""
    pat = next(i for i, p in enumerate(packets) if pid_of(p, off) == 0)
    body = packets[pat][off + 4:]
    body = body[1 + body[0]:]  # pointer_field
    section_length = ((body[1] & 0x0F) << 8) | body[2]
    programs = body[8:3 + section_length - 4]
    pmt_pid = next(((programs[i + 2] & 0x1F) << 8) | programs[i + 3]
                   for i in range(0, len(programs), 4) if (programs[i] << 8) | programs[i + 1])
    pmt = next(i for i, p in enumerate(packets) if pid_of(p, off) == pmt_pid)
    return pat, pmt


def packet_loss(data, rng, share):
    """Drops each packet with probability `share`, but the first PAT and PMT. Returns
    (bytes, [indices of the dropped packets in the input])."""
    size, off, packets = ts_packets(data)
    keep = set(first_pat_pmt(packets, off))
    dropped = [i for i in range(len(packets)) if i not in keep and rng.random() < share]
    gone = set(dropped)
    return b"".join(p for i, p in enumerate(packets) if i not in gone), dropped


# --------------------------------------------------------------------------
# cuts


def es_cut(data, picture):
    """The bare stream from the sequence header before I picture number `picture`."""
    pics, _ = ref.scan_es(data)
    at = [p["pos"] for p in pics if p["type"] == 1][picture]
    return data[data.rfind(b"\x00\x00\x01\xb3", 0, at):]


def ps_cut(data, picture):
    """The program stream from the pack that holds the sequence header before I picture number
    `picture` (from the navigation pack before it when there is one)."""
    headers = [i for i in range(len(data)) if data.startswith(b"\x00\x00\x01\xb3", i)]
    at = headers[picture]
    pack = data.rfind(b"\x00\x00\x01\xba", 0, at)
    before = data.rfind(b"\x00\x00\x01\xba", 0, pack)
    if before >= 0 and data.find(b"\x00\x00\x01\xbf", before, pack) >= 0:
        pack = before
    return data[pack:]


def ts_cut(data, picture):
    """The transport stream from the packet of the video PID whose PES packet starts with the
    sequence header before I picture number `picture`, behind the first PAT and PMT."""
    size, off, packets = ts_packets(data)
    seen = 0
    for i, p in enumerate(packets):
        body = p[off:]
        if not (body[1] & 0x40):
            continue
        q = 5 + body[4] if body[3] & 0x20 else 4
        if body[q:q + 3] != b"\x00\x00\x01" or not 0xE0 <= body[q + 3] <= 0xEF:
            continue
        payload = body[ref.pes_payload_start(body, q):]
        if payload.startswith(b"\x00\x00\x01\xb3"):
            if seen == picture:
                pat, pmt = first_pat_pmt(packets, off)
                return packets[pat] + packets[pmt] + b"".join(packets[i:])
            seen += 1
    raise SystemExit("no such sequence header")


# --------------------------------------------------------------------------
# what the damage hit: each run or lost packet placed in the video ES of the undamaged input


def es_map(data):
    """(es, [(container offset, es offset, length)]) of the video payload, the demultiplexing
    of the reference script with each chunk's place kept."""
    t = ref.detect_ts(data)
    chunks, es = [], bytearray()
    if t:
        size, off = t
        video = None
        for i in range(len(data) // size):
            at = i * size
            body = data[at + off:at + off + 188]
            if body[0] != 0x47 or not (body[3] & 0x10):
                continue
            q = 5 + body[4] if body[3] & 0x20 else 4
            pid = ((body[1] & 0x1F) << 8) | body[2]
            if video is None and body[1] & 0x40 and body[q:q + 3] == b"\x00\x00\x01" \
                    and 0xE0 <= body[q + 3] <= 0xEF:
                video = pid
            if pid != video:
                continue
            if body[1] & 0x40:
                q = ref.pes_payload_start(body, q)
            chunks.append((at, len(es), 188 - q))
            es.extend(body[q:])
        return bytes(es), chunks
    p = data.find(b"\x00\x00\x01\xba")
    if p < 0:
        return data, [(0, 0, len(data))]
    while 0 <= p < len(data) - 6:
        sid = data[p + 3]
        if sid == 0xBA:
            p += 14 + (data[p + 13] & 7) if (data[p + 4] >> 6) == 1 else 12
        elif sid >= 0xBB:
            end = p + 6 + ((data[p + 4] << 8) | data[p + 5])
            if 0xE0 <= sid <= 0xEF:
                q = ref.pes_payload_start(data, p)
                chunks.append((q, len(es), min(end, len(data)) - q))
                es.extend(data[q:min(end, len(data))])
            p = end
        else:
            p = data.find(b"\x00\x00\x01", p + 3)
    return bytes(es), chunks


def hits(data, places, length):
    """For each damaged container range [place, place + length): 'I3' (the I picture number 3
    of the stream, coded order), 'P', 'B', 'not video' (another stream, or a pack or PES
    header) or 'before'."""
    es, chunks = es_map(data)
    pics, _ = ref.scan_es(es)
    starts = [p["pos"] for p in pics]
    numbers, n = {}, 0
    for p in pics:
        if p["type"] == 1:
            numbers[p["pos"]] = n
            n += 1
    out = []
    for place in places:
        inside = [c for c in chunks if c[0] < place + length and place < c[0] + c[2]]
        if not inside:
            out.append("not video")
            continue
        c = inside[0]
        at = c[1] + max(0, place - c[0])
        k = max(i for i in range(len(starts)) if starts[i] <= at) if starts and starts[0] <= at else -1
        if k < 0:
            out.append("before")
        else:
            pic = pics[k]
            out.append("I%d" % numbers[pic["pos"]] if pic["type"] == 1 else ref.TYPE_LETTER[pic["type"]])
    return out


# --------------------------------------------------------------------------


def damage(data, rng, how):
    if how[0] == "runs":
        out, runs = random_runs(data, rng, how[1], how[2])
        return out, runs, hits(data, runs, how[1])
    out, dropped = packet_loss(data, rng, how[1])
    size, off, _ = ts_packets(data)
    return out, dropped, hits(data, [i * size for i in dropped], size)


def make_kept(seed, fixtures, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    for number, (name, fixture, picture, how, own_seed) in enumerate(VARIANTS):
        data = open(os.path.join(fixtures, fixture), "rb").read()
        if picture:
            cut = ts_cut if ref.detect_ts(data) else ps_cut if name.endswith(".vob") else es_cut
            data = cut(data, picture)
        rng = random.Random((own_seed if seed is None else seed) * 1000 + number)
        out, places, hit = damage(data, rng, how)
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(out)
        i_hit = sorted({h for h in hit if h.startswith("I")}, key=lambda h: int(h[1:]))
        what = ("%d runs of %d bytes, one in every %d bytes" % (len(places), how[1], how[2])
                if how[0] == "runs" else "%d packets of %d lost" % (len(places), len(data) // 188))
        print("%s: from %s (%d bytes, %d written): %s; I pictures hit: %s; hits: %s"
              % (name, fixture, len(data), len(out), what, " ".join(i_hit) or "none", " ".join(hit)))


def main(argv):
    args = argv[1:]
    seed, fixtures, out_dir, how = None, os.path.join(ROOT, "tests/data/fixtures"), None, None
    rest = []
    while args:
        a = args.pop(0)
        if a == "--seed":
            seed = int(args.pop(0))
        elif a == "--fixtures":
            fixtures = args.pop(0)
        elif a == "--out":
            out_dir = args.pop(0)
        elif a == "--ts-loss":
            how = ("loss", float(args.pop(0)))
        elif a == "--runs":
            length, every = args.pop(0).split(":")
            how = ("runs", int(length), int(every))
        elif a in ("-h", "--help"):
            print(__doc__)
            return 0
        else:
            rest.append(a)
    if how is None:
        if rest:
            print(__doc__, file=sys.stderr)
            return 2
        make_kept(seed, fixtures, out_dir or os.path.join(ROOT, "tests/data/damaged"))
        return 0
    if len(rest) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    data = open(rest[0], "rb").read()
    rng = random.Random(19 if seed is None else seed)
    if how[0] == "runs":
        out, places = random_runs(data, rng, how[1], how[2])
        print("%s: %d runs of %d bytes" % (rest[1], len(places), how[1]), file=sys.stderr)
    else:
        out, places = packet_loss(data, rng, how[1])
        print("%s: %d of %d packets lost" % (rest[1], len(places), len(data) // ts_packets(data)[0]),
              file=sys.stderr)
    with open(rest[1], "wb") as f:
        f.write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
