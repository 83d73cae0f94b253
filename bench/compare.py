#!/usr/bin/env python3
"""Compares two gopscan builds on the hostile families and on seeded mutations of the fixtures.

Each input is indexed by both builds, each in a directory of its own holding a copy of the input
(and of its numbered parts), with the same settings file; the list written (or its absence), the
whole standard error stream and the exit status must be the same byte for byte. Standard library
only; the same seed makes the same inputs.

  bench/compare.py --old OLD --new NEW [--mutants 2000] [--seed 14] [--jobs 8]
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostile  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIXTURES = os.path.join(ROOT, 'tests', 'data', 'fixtures')
FIXTURE_NAMES = sorted(n for n in os.listdir(FIXTURES)
                       if os.path.splitext(n)[1] in ('.vob', '.m1v', '.m2v', '.mpg', '.ts', '.m2ts'))


def ts_slot(data):
    for slot, sync in ((188, 0), (192, 4), (204, 0)):
        if len(data) > 3 * slot and all(data[sync + k * slot] == 0x47 for k in range(3)):
            return slot, sync
    return None


def start_codes(data):
    out, at = [], data.find(b'\0\0\1')
    while at >= 0 and len(out) < 20000:
        out.append(at)
        at = data.find(b'\0\0\1', at + 1)
    return out


def lone_field(tr):
    return hostile.picture(tr, 2, structure=1)


# Each mutation takes (data, rng) and returns new bytes: damage that reaches the paths changed
# (seeks back into held bytes, fake packet starts, unit starts inside a packet, parts of a chain)
# as well as plain damage.
def flip(data, rng):
    data = bytearray(data)
    for _ in range(rng.randint(1, 8)):
        data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
    return bytes(data)


def zero_run(data, rng):
    at = rng.randrange(len(data))
    n = rng.randint(1, 600)
    return data[:at] + bytes(min(n, len(data) - at)) + data[at + n:]


def cut(data, rng):
    at = rng.randrange(len(data))
    return data[:at] + data[at + rng.randint(1, 5000):]


def truncate(data, rng):
    return data[:rng.randrange(1, len(data))]


def insert_codes(data, rng):
    """Bytes that read as PES headers of the video stream (zero length or not), pack headers,
    sequence ends, at start codes or anywhere."""
    choices = [bytes((0, 0, 1, 0xE0, 0, 0)), bytes((0, 0, 1, 0xE0, 0, rng.randrange(256))),
               bytes((0, 0, 1, 0xE0)) + bytes((rng.randrange(256), rng.randrange(256))),
               bytes((0, 0, 1, 0xB7)), bytes((0, 0, 1, 0xBA)), bytes((0, 0, 1, 0xE0, 0, 0)) * 40,
               bytes((0, 0, 1, 0xC0, 0, 0)), lone_field(rng.randrange(1024))]
    codes = start_codes(data)
    out = data
    for _ in range(rng.randint(1, 6)):
        piece = rng.choice(choices)
        if codes and rng.random() < 0.6:
            at = rng.choice(codes)
        else:
            at = rng.randrange(len(out))
        out = out[:at] + piece + out[at:]
    return out


def fields(data, rng):
    """Turns frame pictures into fields (picture_structure in their coding extension), so that
    the scan looks for partners that may never come, and seeks back."""
    data = bytearray(data)
    spots = [at for at in start_codes(bytes(data))
             if at + 7 < len(data) and data[at + 3] == 0xB5 and data[at + 4] >> 4 == 8]
    for at in rng.sample(spots, min(len(spots), rng.randint(1, 40))):
        structure = rng.choice((1, 2, 1, 3))
        data[at + 6] = (data[at + 6] & 0xFC) | structure
    return bytes(data)


def unit_starts(data, rng):
    """Sets or clears payload_unit_start_indicator on transport packets."""
    shape = ts_slot(data)
    if not shape:
        return flip(data, rng)
    slot, sync = shape
    data = bytearray(data)
    count = len(data) // slot
    for _ in range(rng.randint(1, 30)):
        k = rng.randrange(count)
        data[k * slot + sync + 1] ^= 0x40
    return bytes(data)


def ts_fake_pes(data, rng):
    """Writes a PES packet start into the payload of a transport packet of some PID."""
    shape = ts_slot(data)
    if not shape:
        return insert_codes(data, rng)
    slot, sync = shape
    data = bytearray(data)
    for _ in range(rng.randint(1, 10)):
        k = rng.randrange(len(data) // slot)
        at = k * slot + sync + 4 + rng.randrange(170)
        data[at:at + 9] = bytes((0, 0, 1, 0xE0, 0, 0, 0x80, 0, 0))
        if rng.random() < 0.5:
            data[k * slot + sync + 1] |= 0x40
    return bytes(data[:len(data)])


MUTATIONS = [flip, zero_run, cut, truncate, insert_codes, fields, unit_starts, ts_fake_pes]


BASES = {}


def base(rng):
    """A fixture, or (one time in four) a small input of a hostile family that is no chain."""
    if rng.random() < 0.25:
        family = rng.choice(sorted(f for f in hostile.FAMILIES if not hostile.is_chain(f)))
        if family not in BASES:
            BASES[family] = hostile.FAMILIES[family][1](48 << 10)
        return family + hostile.FAMILIES[family][0], BASES[family]
    name = rng.choice(FIXTURE_NAMES)
    if name not in BASES:
        with open(os.path.join(FIXTURES, name), 'rb') as f:
            BASES[name] = f.read()
    return name, BASES[name]


def mutant(rng):
    name, data = base(rng)
    steps = []
    for _ in range(rng.randint(1, 3)):
        m = rng.choice(MUTATIONS)
        data = m(data, rng) or data
        steps.append(m.__name__)
    chain = None
    if rng.random() < 0.2:
        # Split into numbered parts, some empty.
        cuts = sorted(rng.randrange(len(data)) for _ in range(rng.randint(1, 12)))
        chain, last = [], 0
        for c in cuts + [len(data)]:
            chain.append(data[last:c])
            last = c
    limit = rng.choice((None, None, None, 0x8000, 0x40000, 3000))
    return {'label': '%s %s' % (name, '+'.join(steps)), 'suffix': os.path.splitext(name)[1],
            'data': data, 'chain': chain, 'limit': limit}


def family_inputs(size):
    out = []
    for family in sorted(hostile.FAMILIES):
        suffix, maker, part, _ = hostile.FAMILIES[family]
        out.append({'family': family, 'size': size, 'label': '%s %d' % (family, size),
                    'suffix': suffix, 'limit': None})
    return out


def run_one(binary, case, directory):
    os.makedirs(os.path.join(directory, 'config', 'halvex'))
    with open(os.path.join(directory, 'config', 'halvex', 'strandview.conf'), 'w') as f:
        chain = case.get('chain') is not None or hostile.is_chain(case.get('family', ''))
        f.write('file = %d\n' % (1 if chain else 0))
        if case['limit'] is not None:
            f.write('limit = %d\n' % case['limit'])
    work = os.path.join(directory, 'in')
    os.makedirs(work)
    if 'family' in case:
        path = hostile.make(case['family'], case['size'], work)
    elif case['chain'] is not None:
        for k, piece in enumerate(case['chain']):
            with open(os.path.join(work, 'part_%02d%s' % (k + 1, case['suffix'])), 'wb') as f:
                f.write(piece)
        path = os.path.join(work, 'part_01' + case['suffix'])
    else:
        path = os.path.join(work, 'input' + case['suffix'])
        with open(path, 'wb') as f:
            f.write(case['data'])
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(directory, 'config'))
    try:
        r = subprocess.run([binary, os.path.relpath(path, work)], cwd=work, env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    except subprocess.TimeoutExpired:
        return None
    listing = os.path.splitext(path)[0] + '.gl'
    gl = open(listing, 'rb').read() if os.path.exists(listing) else None
    return r.returncode, r.stdout, r.stderr, gl


def compare(args, case, index):
    scratch = tempfile.mkdtemp(prefix='gopscan-compare-', dir=args.tmp)
    try:
        old = run_one(args.old, case, os.path.join(scratch, 'old'))
        new = run_one(args.new, case, os.path.join(scratch, 'new'))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    if old is None or new is None:
        return index, 'timeout', case['label']
    if old != new:
        return index, 'differ', case['label']
    return index, 'same', case['label'] + (' (list)' if old[3] is not None else ' (no list)')


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--old', required=True)
    parser.add_argument('--new', required=True)
    parser.add_argument('--mutants', type=int, default=2000)
    parser.add_argument('--seed', type=int, default=14)
    parser.add_argument('--jobs', type=int, default=8)
    parser.add_argument('--family-size', type=int, default=96 << 10,
                        help='bytes per family input (the old build is slow on some)')
    parser.add_argument('--keep-failures', help='directory to write differing inputs to')
    parser.add_argument('--tmp')
    args = parser.parse_args()
    args.old, args.new = os.path.abspath(args.old), os.path.abspath(args.new)

    rng = random.Random(args.seed)
    cases = family_inputs(args.family_size) + [mutant(rng) for _ in range(args.mutants)]
    counts = {'same': 0, 'differ': 0, 'timeout': 0}
    with_list = 0
    with ThreadPoolExecutor(args.jobs) as pool:
        for index, verdict, label in pool.map(lambda ic: compare(args, ic[1], ic[0]),
                                              enumerate(cases)):
            counts[verdict] += 1
            with_list += label.endswith('(list)')
            if verdict != 'same':
                print('%s: #%d %s' % (verdict, index, label), flush=True)
                if args.keep_failures and 'data' in cases[index]:
                    os.makedirs(args.keep_failures, exist_ok=True)
                    with open(os.path.join(args.keep_failures, 'case%d%s' % (
                            index, cases[index]['suffix'])), 'wb') as f:
                        f.write(cases[index]['data'])
    print('compared %d inputs (%d families, %d mutants, seed %d): %d identical (%d with a list), '
          '%d differ, %d timed out' % (len(cases), len(hostile.FAMILIES), args.mutants, args.seed,
                                       counts['same'], with_list, counts['differ'],
                                       counts['timeout']))
    sys.exit(1 if counts['differ'] or counts['timeout'] else 0)


if __name__ == '__main__':
    main()
