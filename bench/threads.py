#!/usr/bin/env python3
"""Sequential decoding to YUV4MPEG2 at several thread counts, against ffmpeg, in one run.

For each input and each thread count T, `glframe --threads T --y4m /dev/null INPUT` runs
alternately with ffmpeg (`-threads 1` beside one thread, ffmpeg's default threading beside
more) and, with --before, with a second glframe build: a warm-up of each first, then pairs.
Printed per input and count: frames per second of each (median times), the median of the
pairs' rate ratios, and the peak resident memory of each (GNU time). The machine may be shared:
the ratios, taken within a pair, are what counts.

    bench/threads.py --glframe build/release/glframe [--before OLD/glframe] [--threads 1,4,8]
                     [--pairs 3] INPUT...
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


def frame_count(glframe, path, env):
    """The frames glframe gives in order: those listed, less those a damaged stream can't give."""
    run = subprocess.run([glframe, '--md5', path], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)  # indexes when needed
    return len(run.stdout.splitlines())


def ffmpeg_command(ffmpeg, path, threads):
    # ffmpeg's default threading is what it chooses with no -threads.
    threading = ['-threads', '1'] if threads == 1 else []
    return [ffmpeg, '-hide_banner', '-loglevel', 'error', '-nostdin'] + threading + [
        '-i', path, '-an', '-fps_mode', 'passthrough', '-f', 'yuv4mpegpipe', '-y', '/dev/null']


def measure(path, threads, programs, pairs, env):
    counts = {'ffmpeg': frames.ffmpeg_frames(programs['ffmpeg'], path, env)}
    commands = {'ffmpeg': ffmpeg_command(programs['ffmpeg'], path, threads)}
    for name in ('glframe', 'before'):
        if programs.get(name):
            counts[name] = frame_count(programs[name], path, env)
            commands[name] = [programs[name], '--threads', str(threads), '--y4m', '/dev/null',
                              path]
    # glframe exits 1 after naming frames a damaged stream can't give.
    failing = {name: name != 'ffmpeg' for name in commands}
    for name, command in commands.items():
        frames.run(command, env, failing[name])  # warm-up: the page cache
    walls = {name: [] for name in commands}
    peaks = {name: 0 for name in commands}
    ratios = {name: [] for name in commands if name != 'glframe'}
    for pair in range(pairs):
        # The order swaps from pair to pair.
        order = list(commands) if pair % 2 == 0 else list(reversed(commands))
        seconds = {}
        for name in order:
            wall, _, rss, _ = frames.run(commands[name], env, failing[name])
            seconds[name] = wall
            walls[name].append(wall)
            peaks[name] = max(peaks[name], rss)
        for name in ratios:
            ours = counts['glframe'] / seconds['glframe']
            ratios[name].append(ours / (counts[name] / seconds[name]))
    return {
        'fps': {name: counts[name] / statistics.median(walls[name]) for name in commands},
        'peak': {name: peaks[name] / 1024 for name in commands},
        'ratio': {name: statistics.median(values) for name, values in ratios.items()},
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--glframe', required=True)
    parser.add_argument('--before', help='another glframe build, measured beside it')
    parser.add_argument('--ffmpeg', default=shutil.which('ffmpeg'))
    parser.add_argument('--threads', default='1,4,8')
    parser.add_argument('--pairs', type=int, default=3)
    parser.add_argument('inputs', nargs='+')
    args = parser.parse_args()
    if not args.ffmpeg:
        parser.error('ffmpeg is needed')
    programs = {'glframe': os.path.abspath(args.glframe), 'ffmpeg': args.ffmpeg,
                'before': os.path.abspath(args.before) if args.before else None}
    counts = [int(t) for t in args.threads.split(',')]
    with tempfile.TemporaryDirectory(prefix='gopscan-threads-') as scratch:
        env = dict(os.environ, XDG_CONFIG_HOME=scratch)  # no settings file: the defaults
        print('%d alternating pairs, page-cached; fps (peak RSS MiB); ratio: glframe\'s rate '
              'over the other\'s, median of the pairs' % args.pairs)
        head = '| input | threads | glframe | ffmpeg | glframe/ffmpeg |'
        rule = '|---|---:|---:|---:|---:|'
        if args.before:
            head += ' before | glframe/before |'
            rule += '---:|---:|'
        print(head)
        print(rule)
        for path in args.inputs:
            for threads in counts:
                print('measuring %s at %d threads ...' % (path, threads), file=sys.stderr,
                      flush=True)
                r = measure(path, threads, programs, args.pairs, env)
                cell = lambda name: '%.0f (%.0f)' % (r['fps'][name], r['peak'][name])
                line = '| %s | %d | %s | %s | %.2f |' % (os.path.basename(path), threads,
                                                         cell('glframe'), cell('ffmpeg'),
                                                         r['ratio']['ffmpeg'])
                if args.before:
                    line += ' %s | %.2f |' % (cell('before'), r['ratio']['before'])
                print(line, flush=True)


if __name__ == '__main__':
    main()
