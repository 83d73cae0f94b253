#!/usr/bin/env python3
"""Makes the hostile input families and measures gopscan on them.

Each family is a few byte patterns repeated to any size, chosen to reach one of the paths that
were once slow or memory-hungry: lone field pictures whose partner never comes (every one makes
the scan seek back), fake packet starts, a PMT re-read at every packet, a list record per few
bytes. Standard library only.

  bench/hostile.py make FAMILY SIZE_MIB OUT      # one input (a chain family: OUT is a directory)
  bench/hostile.py bench --gopscan BIN [--gopscan OLD] [--sizes 4,32] [FAMILY...]

The bench mode prints, per family and size, seconds per MiB, MiB/s, peak resident memory and the
list size, for each binary given (several binaries run side by side, one right after the other),
and the ratio of the time per MiB at the larger size to the smaller: linear time keeps it near 1.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

MIB = 1 << 20


class bits:
    """Writes fields MSB first."""

    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def put(self, value, n):
        for i in range(n - 1, -1, -1):
            self.acc = self.acc << 1 | ((value >> i) & 1)
            self.n += 1
            if self.n == 8:
                self.out.append(self.acc)
                self.acc = self.n = 0
        return self

    def code(self, id_byte):
        self.align()
        self.out += bytes((0, 0, 1, id_byte))
        return self

    def align(self):
        while self.n:
            self.put(0, 1)
        return self

    def data(self):
        self.align()
        return bytes(self.out)


def sequence_header(width=720, height=576, extension=True):
    b = bits().code(0xB3).put(width, 12).put(height, 12).put(2, 4).put(3, 4)
    b.put(5000, 18).put(1, 1).put(112, 10).put(0, 1).put(0, 1).put(0, 1)
    if extension:
        b.code(0xB5).put(1, 4).put(0x48, 8).put(0, 1).put(1, 2).put(0, 2).put(0, 2)
        b.put(0, 12).put(1, 1).put(0, 8).put(0, 1).put(0, 2).put(0, 5)
    return b.data()


def group():
    return bits().code(0xB8).put(0, 25).put(1, 1).put(0, 1).data()


def picture(temporal_reference, coding_type, structure=3, extension=True):
    """A picture header and, for MPEG-2, its coding extension (structure 1 top field, 3 frame)."""
    b = bits().code(0x00).put(temporal_reference & 1023, 10).put(coding_type, 3).put(0xFFFF, 16)
    if coding_type in (2, 3):
        b.put(0, 1).put(7, 3)
    if coding_type == 3:
        b.put(0, 1).put(7, 3)
    b.put(0, 1)
    if extension:
        b.code(0xB5).put(8, 4)
        for _ in range(4):
            b.put(15, 4)
        b.put(0, 2).put(structure, 2).put(1, 1).put(0, 1).put(0, 1).put(0, 1).put(0, 1)
        b.put(0, 1).put(0, 1).put(1, 1).put(0, 1).put(0, 1)
    return b.data()


def slice_bytes(size):
    return bytes((0, 0, 1, 1)) + bytes([0x55]) * max(size - 4, 0)


def head():
    """A sequence header, a group and a first I frame: what every video family starts with."""
    return sequence_header() + group() + picture(0, 1) + slice_bytes(64)


def repeated(unit_of, size, start=b''):
    """start, then unit_of(i) for i = 1, 2, ... until size bytes are reached."""
    out = bytearray(start)
    i = 1
    while len(out) < size:
        out += unit_of(i)
        i += 1
    return bytes(out[:size])


def lone_fields(size, slice_size=0):
    """Top-field P pictures, each with a new temporal reference: none is ever paired."""
    tail = slice_bytes(slice_size) if slice_size else b''
    return repeated(lambda i: picture(i, 2, structure=1) + tail, size, head())


# Program streams.
PACK = bytes((0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 1, 0x89, 0xC3, 0xF8))


def pes(stream_id, payload, length=True):
    body = bytes((0x80, 0, 0)) + payload
    n = len(body) if length else 0
    return bytes((0, 0, 1, stream_id, n >> 8, n & 0xFF)) + body


def program_stream(es, payload_size, size):
    out = bytearray()
    for at in range(0, len(es), payload_size):
        out += PACK + pes(0xE0, es[at:at + payload_size])
        if len(out) >= size:
            break
    return bytes(out[:size])


def ps_fakes(size):
    """Each payload: 1 KiB of bytes that read as zero-length video PES headers, then lone fields."""
    fakes = bytes((0, 0, 1, 0xE0, 0, 0)) * 170
    es = bytearray(head())
    es += bytes(2040 - len(es))
    i = 1
    while len(es) < size:
        payload = bytearray(fakes)
        while len(payload) + 18 <= 2040:
            payload += picture(i, 2, structure=1)
            i += 1
        es += payload + bytes(2040 - len(payload))  # zero stuffing up to the next payload
    return program_stream(bytes(es), 2040, size)


# Transport streams.
def ts_packet(pid, payload, unit_start=False, cc=0):
    header = bytes((0x47, (0x40 if unit_start else 0) | pid >> 8, pid & 0xFF))
    if len(payload) >= 184:
        return header + bytes((0x10 | cc & 15,)) + payload[:184]
    stuffing = 183 - len(payload)
    field = bytes((stuffing,)) + (bytes((0,)) + bytes([0xFF]) * (stuffing - 1) if stuffing else b'')
    return header + bytes((0x30 | cc & 15,)) + field + payload


def section(table_id, body):
    n = len(body) + 5 + 4  # the five bytes after the length, the CRC
    return bytes((table_id, 0xB0 | n >> 8, n & 0xFF, 0, 1, 0xC1, 0, 0)) + body + bytes(4)


def pat(pmt_pid):
    return ts_packet(0, b'\0' + section(0, bytes((0, 1, 0xE0 | pmt_pid >> 8, pmt_pid & 0xFF))),
                     unit_start=True)


def pmt_section(entries):
    body = bytes((0xE1, 0, 0xF0, 0))
    for stream_type, pid in entries:
        body += bytes((stream_type, 0xE0 | pid >> 8, pid & 0xFF, 0xF0, 0))
    return section(2, body)


def psi_packets(pid, sect):
    data = b'\0' + sect
    out = bytearray()
    for k, at in enumerate(range(0, len(data), 184)):
        piece = data[at:at + 184]
        out += ts_packet(pid, piece + bytes([0xFF]) * (184 - len(piece)), unit_start=at == 0, cc=k)
    return bytes(out)


def ts_one_packet(es, size):
    """PAT and PMT (again every 64 packets, so that each probe of the PID choice finds them),
    then all of es in one video PES packet without a length, whose second transport packet sets
    payload_unit_start_indicator without starting a PES packet; a last packet ends it."""
    tables = pat(0x100) + psi_packets(0x100, pmt_section([(2, 0x101)]))
    out = bytearray(tables)
    data = pes(0xE0, es, length=False)
    cc = 0
    for k, at in enumerate(range(0, len(data), 184)):
        if len(out) + 4 * 188 >= size:
            break
        if k % 64 == 63:
            out += tables
        out += ts_packet(0x101, data[at:at + 184], unit_start=k <= 1, cc=cc)
        cc += 1
    end = pes(0xE0, bytes(170))
    while len(out) + 188 < size:
        out += ts_packet(0x1FFF, bytes([0xFF]) * 184)
    out += ts_packet(0x101, end[:184], unit_start=True, cc=cc)
    return bytes(out)


def ts_fields(size):
    return ts_one_packet(lone_fields(size), size)


def ts_fields_40k(size):
    return ts_one_packet(lone_fields(size, slice_size=40000), size)


def ts_pmt(size):
    """A PMT of 815 entries in one 4 KiB section, then nothing but packets of the PMT's PID."""
    sect = pmt_section([(6, 0x200 + i) for i in range(815)])
    out = bytearray(pat(0x100) + psi_packets(0x100, sect))
    filler = ts_packet(0x100, bytes([0xFF]) * 184)
    count = max(0, (size - len(out)) // 188)
    out += filler * count
    return bytes(out)


def es_sequence_headers(size):
    """A first I picture, then sequence headers that alternate between two sizes."""
    start = sequence_header(extension=False) + group() + picture(0, 1, extension=False)
    start += slice_bytes(16)
    a, b = sequence_header(704, 576, False), sequence_header(720, 576, False)
    return repeated(lambda i: a if i % 2 else b, size, start)


def es_i_pictures(size):
    """Nothing but 8-byte I pictures: one list row each."""
    start = sequence_header(extension=False) + group()
    return repeated(lambda i: picture(i, 1, extension=False), size, start)


# family name -> (suffix, maker, chain part size or 0, empty parts after the data)
FAMILIES = {
    'es-lone-fields': ('.m2v', lone_fields, 0, 0),
    'ps-lone-fields': ('.mpg', lambda n: program_stream(lone_fields(n), 65000, n), 0, 0),
    'ps-fake-headers': ('.mpg', ps_fakes, 0, 0),
    'ts-lone-fields': ('.ts', ts_fields, 0, 0),
    'ts-lone-fields-40k': ('.ts', ts_fields_40k, 0, 0),
    'ts-pmt-packets': ('.ts', ts_pmt, 0, 0),
    'chain-1k-lone-fields': ('.m2v', lone_fields, 1024, 0),
    'chain-empty-parts': ('.m2v', lone_fields, 0, 0),
    'es-sequence-headers': ('.m2v', es_sequence_headers, 0, 0),
    'es-i-pictures': ('.m2v', es_i_pictures, 0, 0),
}


def make(family, size, directory):
    """Writes the family's input of `size` bytes in directory; returns the path to index."""
    suffix, maker, part, _ = FAMILIES[family]
    if family == 'chain-empty-parts':
        # The data in one file, then 2,000 empty numbered files.
        data = maker(size)
        first = os.path.join(directory, 'part_000001' + suffix)
        with open(first, 'wb') as f:
            f.write(data)
        for k in range(2, 2002):
            open(os.path.join(directory, 'part_%06d%s' % (k, suffix)), 'wb').close()
        return first
    data = maker(size)
    if not part:
        path = os.path.join(directory, family + suffix)
        with open(path, 'wb') as f:
            f.write(data)
        return path
    for k, at in enumerate(range(0, len(data), part)):
        with open(os.path.join(directory, 'part_%06d%s' % (k + 1, suffix)), 'wb') as f:
            f.write(data[at:at + part])
    return os.path.join(directory, 'part_000001' + suffix)


def is_chain(family):
    return family.startswith('chain-')


TIME = '/usr/bin/time' if os.access('/usr/bin/time', os.X_OK) else None


def run(binary, path, config_home, timeout):
    """(seconds, peak RSS in KiB or None, exit status or None on timeout). The child is waited
    for with wait4, not polled: a polling wait would round short runs up to its sleep steps."""
    env = dict(os.environ, XDG_CONFIG_HOME=config_home)
    with tempfile.NamedTemporaryFile('r') as report:
        argv = ([TIME, '-f', '%M', '-o', report.name] if TIME else []) + [binary, path]
        start = time.perf_counter()
        child = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, start_new_session=True)
        timer = threading.Timer(timeout, os.killpg, (child.pid, signal.SIGKILL))
        timer.start()
        _, status, _ = os.wait4(child.pid, 0)
        seconds = time.perf_counter() - start
        expired = not timer.is_alive()
        timer.cancel()
        child.returncode = os.waitstatus_to_exitcode(status)
        if expired:
            return timeout, None, None
        text = report.read().split()
        peak = int(text[-1]) if TIME and text and text[-1].isdigit() else None
    return seconds, peak, child.returncode


def bench(args):
    families = args.families or list(FAMILIES)
    sizes = [float(s) for s in args.sizes.split(',')]
    binaries = [os.path.abspath(b) for b in args.gopscan]
    scratch = tempfile.mkdtemp(prefix='gopscan-hostile-', dir=args.tmp)
    try:
        plain, chain = os.path.join(scratch, 'plain'), os.path.join(scratch, 'chain')
        for home, flag in ((plain, 0), (chain, 1)):
            os.makedirs(os.path.join(home, 'halvex'))
            with open(os.path.join(home, 'halvex', 'strandview.conf'), 'w') as f:
                f.write('file = %d\n' % flag)
        print('| family | binary | MiB | s/MiB | MiB/s | peak RSS MiB | list MiB | status |')
        print('|---|---|---:|---:|---:|---:|---:|---:|')
        for family in families:
            per_mib = {}
            for size in sizes:
                directory = os.path.join(scratch, '%s-%g' % (family, size))
                os.makedirs(directory)
                path = make(family, int(size * MIB), directory)
                total = sum(os.path.getsize(os.path.join(directory, n))
                            for n in os.listdir(directory)) / MIB
                home = chain if is_chain(family) else plain
                listing = os.path.splitext(path)[0] + '.gl'
                for b, binary in enumerate(binaries):
                    best = None
                    for _ in range(args.repeat):
                        r = run(binary, path, home, args.timeout)
                        best = r if best is None or r[0] < best[0] else best
                    seconds, peak, status = best
                    list_mib = os.path.getsize(listing) / MIB if os.path.exists(listing) else 0
                    per_mib[(b, size)] = seconds / size
                    print('| %s | %s | %g | %s%.5f | %.1f | %s | %.2f | %s |' % (
                        family, args.names[b] if args.names else str(b), size,
                        '>' if status is None else '', seconds / size, size / seconds,
                        '%.1f' % (peak / 1024) if peak else '?', list_mib,
                        'timeout' if status is None else status), flush=True)
                    if os.path.exists(listing):
                        os.remove(listing)
                del total
                shutil.rmtree(directory)
            if len(sizes) >= 2:
                for b in range(len(binaries)):
                    print('|   %s growth %s: %.2f |' % (
                        family, args.names[b] if args.names else str(b),
                        per_mib[(b, sizes[-1])] / per_mib[(b, sizes[0])]), flush=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest='mode', required=True)
    m = sub.add_parser('make')
    m.add_argument('family', choices=sorted(FAMILIES))
    m.add_argument('size', type=float, help='MiB')
    m.add_argument('out', help='a directory; the input is made in it')
    b = sub.add_parser('bench')
    b.add_argument('--gopscan', action='append', required=True, help='may be given several times')
    b.add_argument('--names', type=lambda s: s.split(','), help='names of the binaries')
    b.add_argument('--sizes', default='4,32', help='MiB, comma-separated (default 4,32)')
    b.add_argument('--repeat', type=int, default=1, help='runs per input; the fastest counts')
    b.add_argument('--timeout', type=float, default=900)
    b.add_argument('--tmp', help='where to make the inputs')
    b.add_argument('families', nargs='*')
    args = parser.parse_args()
    if args.mode == 'make':
        os.makedirs(args.out, exist_ok=True)
        print(make(args.family, int(args.size * MIB), args.out))
    else:
        bench(args)


if __name__ == '__main__':
    main()
