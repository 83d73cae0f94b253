#!/usr/bin/env python3
"""Two builds of the frame source side by side in one run, with ffmpeg beside them.

    bench/before_after.py --before BUILD --after BUILD [--pairs 3] [--random 150] [--seed 21]
                          INPUT...

BUILD is a build directory holding glframe and bench/frame_bench. Each build reads its own
hard-linked copy of the inputs (BUILD/bench-inputs/...), since lists are written beside them.
Per input and pair, both builds run one after the other (the order swapped every pair), then
ffmpeg: frame_bench's random frames (kept and fresh sources, no cache, one thread; mean ms,
pictures fed and what the frame depends on), and glframe --y4m /dev/null over the first 1000
frames at 1, 4 and 8 threads, against ffmpeg -threads 1 and its default threading over the same
frames. Figures are medians over the pairs; ratios are medians of the pairs' ratios.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

import frames

THREADS = (1, 4, 8)


def linked(build, path):
    """path hard-linked (or copied) into the build's own input folder."""
    parent = os.path.basename(os.path.dirname(os.path.abspath(path)))
    folder = os.path.join(build, 'bench-inputs', parent)
    os.makedirs(folder, exist_ok=True)
    target = os.path.join(folder, os.path.basename(path))
    if not os.path.exists(target):
        try:
            os.link(path, target)
        except OSError:
            shutil.copyfile(path, target)
    return target


def frame_bench(program, path, args, env):
    out = subprocess.run([program, '--random', str(args.random), '--seed', str(args.seed), path],
                         env=env, check=True, stdout=subprocess.PIPE, text=True).stdout
    values, fresh = {}, []
    for line in out.splitlines():
        words = line.split()
        if words[0] == 'random' and words[1] == 'fresh':
            fresh.append(dict(zip(words[3::2], words[4::2])))
        elif len(words) == 2 and words[0] != 'input':
            values[words[0]] = float(words[1])
    mean = lambda key: statistics.mean(float(f[key]) for f in fresh)
    return {'kept': values['random_kept_mean_ms'], 'fresh': values['random_fresh_mean_ms'],
            'fresh_p95': values['random_fresh_p95_ms'], 'fed': mean('fed'),
            'needed': mean('needed'), 'given': mean('given'),
            'unserved': sum(f['served'] == '0' for f in fresh)}


def median(rows, key):
    return statistics.median(r[key] for r in rows)


def ratio(after, before, key):
    return statistics.median(a[key] / b[key] for a, b in zip(after, before))


def measure(path, programs, args, env):
    own = {b: linked(os.path.dirname(programs[b]['glframe']), path) for b in ('before', 'after')}
    count = 0
    for b in ('before', 'after'):  # indexes each copy, outside the timing
        info = subprocess.run([programs[b]['glframe'], '--info', own[b]], env=env, check=True,
                              stdout=subprocess.PIPE, text=True).stdout
        count = int(re.search(r'^frames (\d+)$', info, re.M).group(1))
    count = min(count, 1000)
    span = '0-%d' % (count - 1)
    ffmpeg = lambda threads: ([args.ffmpeg, '-hide_banner', '-loglevel', 'error', '-nostdin']
                              + (['-threads', '1'] if threads == 1 else []) +
                              ['-i', own['after'], '-an', '-fps_mode', 'passthrough', '-frames:v',
                               str(count), '-f', 'yuv4mpegpipe', '-y', '/dev/null'])
    rows = {'before': [], 'after': [], 'ffmpeg': []}
    frames.run(ffmpeg(1), env)  # warm-up: the page cache
    for pair in range(args.pairs):
        for b in (('before', 'after') if pair % 2 == 0 else ('after', 'before')):
            row = frame_bench(programs[b]['frame_bench'], own[b], args, env)
            for threads in THREADS:
                wall, _, rss, code = frames.run([programs[b]['glframe'], '--threads', str(threads),
                                                 '--y4m', '/dev/null', own[b], span], env, True)
                row['fps%d' % threads], row['rss%d' % threads] = count / wall, rss / 1024
                row['exit%d' % threads] = code
            rows[b].append(row)
        row = {}
        for threads in (1, 0):
            wall, _, rss, _ = frames.run(ffmpeg(threads), env)
            row['fps%d' % threads], row['rss%d' % threads] = count / wall, rss / 1024
        rows['ffmpeg'].append(row)
    return rows, count


def print_tables(results):
    print('Random frames, no cache, one thread (ms a frame: mean over the frames; fresh: a new '
          'source per frame; pictures fed per fresh frame, and what the frame depends on):')
    print()
    print('| input | fresh before | fresh after | after / before | kept before | kept after '
          '| after / before | fed before | fed after | depends on | frames not served (after) |')
    print('|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|')
    for name, (rows, _) in results:
        b, a = rows['before'], rows['after']
        print('| %s | %.1f | %.1f | %.2f | %.1f | %.1f | %.2f | %.1f | %.1f | %.1f | %d |' % (
            name, median(b, 'fresh'), median(a, 'fresh'), ratio(a, b, 'fresh'),
            median(b, 'kept'), median(a, 'kept'), ratio(a, b, 'kept'), median(b, 'fed'),
            median(a, 'fed'), median(a, 'needed'), max(r['unserved'] for r in a)))
    print()
    print('Sequential to Y4M (/dev/null), the first 1000 frames: fps (peak RSS MiB); "ended": the '
          'before\'s run stopped at a frame it could not give (exit 1; * after: it went on and '
          'exited 1 at the end); ratios are after over before and '
          'after over ffmpeg at the same threading (1 thread: -threads 1; 4 and 8: its default):')
    print()
    print('| input | threads | before | after | after / before | ffmpeg | after / ffmpeg |')
    print('|---|---:|---:|---:|---:|---:|---:|')
    for name, (rows, count) in results:
        b, a, f = rows['before'], rows['after'], rows['ffmpeg']
        for threads in THREADS:
            key, theirs = 'fps%d' % threads, 'fps%d' % (1 if threads == 1 else 0)
            ended = lambda rs: any(r['exit%d' % threads] for r in rs)
            # A run that stopped early has no rate; an exit 1 at the end (frames it named and
            # left out) is marked with *.
            cell = lambda rs: '%.0f (%.0f)%s' % (median(rs, key), median(rs, 'rss%d' % threads),
                                                 '*' if ended(rs) else '')
            print('| %s | %d | %s | %s | %s | %.0f (%.0f) | %.2f |' % (
                name, threads, 'ended' if ended(b) else cell(b), cell(a),
                '-' if ended(b) else '%.2f' % ratio(a, b, key), median(f, theirs),
                median(f, 'rss%d' % (1 if threads == 1 else 0)),
                statistics.median(o[key] / r[theirs] for o, r in zip(a, f))))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--before', required=True)
    parser.add_argument('--after', required=True)
    parser.add_argument('--ffmpeg', default=shutil.which('ffmpeg'))
    parser.add_argument('--pairs', type=int, default=3)
    parser.add_argument('--random', type=int, default=150)
    parser.add_argument('--seed', type=int, default=21)
    parser.add_argument('inputs', nargs='+')
    args = parser.parse_args()
    programs = {b: {'glframe': os.path.abspath(os.path.join(d, 'glframe')),
                    'frame_bench': os.path.abspath(os.path.join(d, 'bench', 'frame_bench'))}
                for b, d in (('before', args.before), ('after', args.after))}
    scratch = tempfile.mkdtemp(prefix='gopscan-before-after-')
    try:
        env = dict(os.environ, XDG_CONFIG_HOME=scratch)  # no settings file: the defaults
        print('machine: %s; %d pairs, %d random frames, seed %d' % (
            frames.bench.machine(), args.pairs, args.random, args.seed))
        print()
        results = []
        for path in args.inputs:
            print('measuring %s ...' % path, file=sys.stderr, flush=True)
            parent = os.path.basename(os.path.dirname(os.path.abspath(path)))
            name = os.path.basename(path) + (' damaged' if parent == 'damaged' else '')
            results.append((name, measure(os.path.abspath(path), programs, args, env)))
        print_tables(results)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == '__main__':
    main()
