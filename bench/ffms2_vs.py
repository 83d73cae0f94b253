#!/usr/bin/env python3
"""Random frames through the frame source and through ffms2, the same frames, in one run.

    bench/ffms2_vs.py --build BUILD [--pairs 3] [--random 150] [--seed 21] INPUT...

BUILD holds glframe, bench/frame_bench and bench/ffms2_bench (built when pkg-config finds
ffms2: Debian's libffms2-dev). Per input, frame_bench's seeded random frames (one thread, no
cache; a source kept for all of them and a fresh one per frame) and ffms2_bench's over the same
frames in the same order (one video source, one thread, normal seeking) run alternately. The
time per frame is the mean over the frames the kept source reached by a seek (frame_bench leaves
out those it served by decoding on from the frame before), for ffms2 over the same frames; ratios
are the medians of the pairs' ratios. "right" counts ffms2's frames whose MD5 is glframe --md5's.
"""

import argparse
import os
import statistics
import subprocess
import sys

import frames


def frame_bench(program, path, args):
    out = subprocess.run([program, '--random', str(args.random), '--seed', str(args.seed), path],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    kept, values = [], {}
    for line in out.splitlines():
        words = line.split()
        if words[0] == 'random' and words[1] == 'kept':
            fields = dict(zip(words[3::2], words[4::2]))
            kept.append((int(words[2]), float(fields['ms']), fields['continues'] == '1'))
        elif len(words) == 2 and words[0] != 'input':
            values[words[0]] = float(words[1])
    return kept, values


def ffms2(program, path, numbers):
    out = subprocess.run([program, '--md5', path, ','.join(map(str, numbers))], check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    times, md5s = {}, {}
    for line in out.splitlines():
        words = line.split()
        if words[0] == 'frame':
            times[int(words[1])], md5s[int(words[1])] = float(words[3]), words[7]
    return times, md5s


def measure(path, build, args):
    programs = {name: os.path.join(build, name) for name in
                ('glframe', 'bench/frame_bench', 'bench/ffms2_bench')}
    kept, _ = frame_bench(programs['bench/frame_bench'], path, args)  # warm-up; the frames
    numbers = [n for n, _, _ in kept]
    sought = [n for n, _, continues in kept if not continues]
    out = subprocess.run([programs['glframe'], '--md5', path, ','.join(map(str, numbers))],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    ours = dict(line.split() for line in out.splitlines())
    ffms2(programs['bench/ffms2_bench'], path, numbers)  # warm-up
    rows = []
    for _ in range(args.pairs):
        kept, values = frame_bench(programs['bench/frame_bench'], path, args)
        times, md5s = ffms2(programs['bench/ffms2_bench'], path, numbers)
        rows.append({'kept': statistics.mean(ms for _, ms, c in kept if not c),
                     'fresh': values['random_fresh_mean_ms'],
                     'ffms2': statistics.mean(times[n] for n in sought),
                     'ffms2_all': statistics.mean(times.values()),
                     'ffms2_p95': frames.percentile([times[n] for n in sought], 95),
                     'kept_p95': frames.percentile([ms for _, ms, c in kept if not c], 95)})
    right = sum(md5s[n] == ours[str(n)] for n in numbers)
    return rows, len(sought), len(numbers), right


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--build', required=True)
    parser.add_argument('--pairs', type=int, default=3)
    parser.add_argument('--random', type=int, default=150)
    parser.add_argument('--seed', type=int, default=21)
    parser.add_argument('inputs', nargs='+')
    args = parser.parse_args()
    print('machine: %s; %d pairs, %d random frames, seed %d' % (
        frames.bench.machine(), args.pairs, args.random, args.seed))
    print()
    print('| input | frames (by seek) | gopscan kept mean / p95 ms | gopscan fresh mean ms '
          '| ffms2 mean / p95 ms | kept / ffms2 | fresh / ffms2 | ffms2 right |')
    print('|---|---:|---:|---:|---:|---:|---:|---:|')
    for path in args.inputs:
        print('measuring %s ...' % path, file=sys.stderr, flush=True)
        rows, sought, count, right = measure(os.path.abspath(path), os.path.abspath(args.build),
                                             args)
        m = lambda key: statistics.median(r[key] for r in rows)
        r = lambda key: statistics.median(x[key] / x['ffms2'] for x in rows)
        print('| %s | %d (%d) | %.1f / %.1f | %.1f | %.1f / %.1f | %.2f | %.2f | %d of %d |' % (
            os.path.basename(path), count, sought, m('kept'), m('kept_p95'), m('fresh'),
            m('ffms2'), m('ffms2_p95'), r('kept'), r('fresh'), right, count))


if __name__ == '__main__':
    main()
