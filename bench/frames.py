#!/usr/bin/env python3
"""Measures the frame source and glframe on 1080i inputs of each kind, in one run.

For each input:
  - sequential: `glframe --y4m /dev/null INPUT` (one decoder thread) against
    `ffmpeg -threads 1 -i INPUT -an -f yuv4mpegpipe /dev/null`, run alternately (a warm-up of
    each first, then A B A B ...); frames per second of each from the median times, and the
    median of the pairs' ratios, by wall-clock time and by CPU time (user + system), which a
    shared machine disturbs less. Each rate is over the frames that program gave: ffmpeg also
    decodes the pictures the list leaves out (a transport stream's last PES packet, the two
    frames before a missing end code).
  - random single frames: frame_bench's times for distinct frames from a fixed seed, each
    through a fresh source with no cache, against the goal of 1.1 times the time to decode, at
    frame_bench's own sequential rate, the coded pictures from the frame's entry to it.
  - peak resident memory of glframe's sequential run (GNU time) against the cache budget.

Without FILES it makes a 40 s clip of each kind with bench.py's maker, in a temporary
directory or in --keep DIR (reused there when present). Run it through bench/run_frames.sh,
or give the programs: --glframe and --frame-bench.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import bench

GOAL_SEQUENTIAL = 0.9
GOAL_RANDOM = 1.1


def run(argv, env):
    """Runs argv under GNU time with its output discarded.

    Returns (wall seconds, CPU seconds, peak RSS in KiB); exits on failure.
    """
    with tempfile.NamedTemporaryFile('r') as report:
        start = time.perf_counter()
        child = subprocess.Popen(['/usr/bin/time', '-v', '-o', report.name] + argv, env=env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - start
        text = report.read()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit('frames: failed: %s' % ' '.join(argv))
    rss = int(re.search(r'Maximum resident set size \(kbytes\): (\d+)', text).group(1))
    # wait4 counts the children that GNU time waited for.
    return wall, usage.ru_utime + usage.ru_stime, rss


def ffmpeg_frames(ffmpeg, path, env):
    """The frames ffmpeg gives for path, from its -progress report."""
    with tempfile.NamedTemporaryFile('r') as report:
        subprocess.run([ffmpeg, '-hide_banner', '-loglevel', 'error', '-nostdin', '-threads', '1',
                        '-i', path, '-an', '-fps_mode', 'passthrough', '-f', 'yuv4mpegpipe',
                        '-progress', report.name, '-y', '/dev/null'], env=env, check=True)
        counts = re.findall(r'^frame=(\d+)$', report.read(), re.M)
    return int(counts[-1])


def frame_bench(program, path, count, seed, env):
    out = subprocess.run([program, '--random', str(count), '--seed', str(seed), path], env=env,
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    values, frames = {}, {'kept': [], 'fresh': []}
    for line in out.splitlines():
        words = line.split()
        if words[0] == 'random':
            fields = dict(zip(words[3::2], words[4::2]))
            frames[words[1]].append({'frame': int(words[2]), 'coded': int(fields['coded']),
                                     'given': int(fields['given']), 'ms': float(fields['ms']),
                                     'continues': fields['continues'] == '1'})
        elif len(words) == 2 and words[0] != 'input':
            values[words[0]] = float(words[1])
    return values, frames


def random_figures(frames, per_picture):
    """Mean and p95 time, and the ratios to the goal time, of the frames that a seek served."""
    served = [f for f in frames if not f['continues']]
    times = [f['ms'] for f in served]
    goal = [f['coded'] * per_picture for f in served]
    given = [f['given'] * per_picture for f in served]
    ratios = [t / g for t, g in zip(times, goal)]
    return {
        'count': len(served), 'continued': len(frames) - len(served),
        'mean': statistics.mean(times), 'p95': percentile(times, 95),
        'goal_mean': statistics.mean(goal),
        'coded_mean': statistics.mean(f['coded'] for f in served),
        'ratio': sum(times) / sum(goal), 'ratio_p95': percentile(ratios, 95),
        'within': sum(r <= GOAL_RANDOM for r in ratios),
        'given_ratio': sum(times) / sum(given),
    }


def percentile(values, share):
    ordered = sorted(values)
    return ordered[max(0, -(-len(ordered) * share // 100) - 1)]  # the nearest rank


def measure(kind, path, programs, args, env):
    info = subprocess.run([programs['glframe'], '--info', path], env=env, check=True,
                          stdout=subprocess.PIPE, text=True).stdout  # indexes when needed
    ours = int(re.search(r'^frames (\d+)$', info, re.M).group(1))
    theirs = ffmpeg_frames(programs['ffmpeg'], path, env)
    glframe = [programs['glframe'], '--threads', '1', '--y4m', '/dev/null', path]
    ffmpeg = [programs['ffmpeg'], '-hide_banner', '-loglevel', 'error', '-nostdin', '-threads',
              '1', '-i', path, '-an', '-fps_mode', 'passthrough', '-f', 'yuv4mpegpipe', '-y',
              '/dev/null']
    run(glframe, env), run(ffmpeg, env)  # warm-up: the page cache
    ours_wall, ours_cpu, theirs_wall, theirs_cpu, wall_ratios, cpu_ratios = [], [], [], [], [], []
    peak, theirs_peak = 0, 0
    for _ in range(args.pairs):
        a_wall, a_cpu, a_rss = run(glframe, env)
        b_wall, b_cpu, b_rss = run(ffmpeg, env)
        ours_wall.append(a_wall)
        ours_cpu.append(a_cpu)
        theirs_wall.append(b_wall)
        theirs_cpu.append(b_cpu)
        wall_ratios.append((ours / a_wall) / (theirs / b_wall))
        cpu_ratios.append((ours / a_cpu) / (theirs / b_cpu))
        peak, theirs_peak = max(peak, a_rss), max(theirs_peak, b_rss)

    values, frames = frame_bench(programs['frame_bench'], path, args.random, args.seed, env)
    # The same sequential pass with no cache: what the process holds besides the cache.
    bare = subprocess.run([programs['frame_bench'], '--cache', '0', '--random', '0', path],
                          env=env, check=True, stdout=subprocess.PIPE, text=True).stdout
    bare_rss = int(re.search(r'^rss_sequential_kib (\d+)$', bare, re.M).group(1))
    per_picture = values['goal_ms_per_picture']
    return {
        'kind': kind, 'frames': ours, 'ffmpeg_frames': theirs,
        'ours_fps': ours / statistics.median(ours_wall),
        'theirs_fps': theirs / statistics.median(theirs_wall),
        'ratio': statistics.median(wall_ratios), 'cpu_ratio': statistics.median(cpu_ratios),
        'bench_fps': values['sequential_fps'], 'per_picture': per_picture,
        'kept': random_figures(frames['kept'], per_picture),
        'fresh': random_figures(frames['fresh'], per_picture),
        'rss': peak / 1024, 'theirs_rss': theirs_peak / 1024,
        'bench_rss': values['rss_sequential_kib'] / 1024, 'bare_rss': bare_rss / 1024,
        'budget': values['budget_bytes'] / 2**20, 'frame': values['frame_bytes'] / 2**20,
    }


def print_tables(results):
    print('Sequential, every frame in order (fps over the frames each program gives):')
    print()
    print('| input | frames (ffmpeg\'s) | glframe --y4m | ffmpeg | ratio (goal >= %.1f) | CPU ratio '
          '| frame_bench get() |' % GOAL_SEQUENTIAL)
    print('|---|---:|---:|---:|---:|---:|---:|')
    for r in results:
        print('| %s | %d (%d) | %.1f fps | %.1f fps | %.2f | %.2f | %.1f fps |' % (
            r['kind'], r['frames'], r['ffmpeg_frames'], r['ours_fps'], r['theirs_fps'],
            r['ratio'], r['cpu_ratio'], r['bench_fps']))
    print()
    print('Random single frames, no cache; goal time = coded pictures from the entry to the frame '
          'x frame_bench\'s sequential time per picture (the mean of a pass before the random '
          'frames and one after); ratio = total time / total goal time '
          '(goal <= %.1f); "given" counts to the picture after which the decoder gives the frame:'
          % GOAL_RANDOM)
    print()
    print('| input | source | frames | mean / p95 | goal mean (pictures) | ratio | ratio p95 '
          '| within %.1f | ratio to given |' % GOAL_RANDOM)
    print('|---|---|---:|---:|---:|---:|---:|---:|---:|')
    for r in results:
        for mode in ('kept', 'fresh'):
            f = r[mode]
            print('| %s | %s | %d%s | %.1f / %.1f ms | %.1f ms (%.1f) | %.2f | %.2f | %d | %.2f |' % (
                r['kind'], mode, f['count'],
                ' (+%d continued)' % f['continued'] if f['continued'] else '', f['mean'], f['p95'],
                f['goal_mean'], f['coded_mean'], f['ratio'], f['ratio_p95'], f['within'],
                f['given_ratio']))
    print()
    print('Peak resident memory, sequential, default cache budget:')
    print()
    print('| input | glframe --y4m | frame_bench | frame_bench, no cache | cache\'s share | budget '
          '| ffmpeg |')
    print('|---|---:|---:|---:|---:|---:|---:|')
    for r in results:
        print('| %s | %.0f MiB | %.0f MiB | %.0f MiB | %.0f MiB | %.0f MiB (%.1f MiB a frame) '
              '| %.0f MiB |' % (r['kind'], r['rss'], r['bench_rss'], r['bare_rss'],
                               r['bench_rss'] - r['bare_rss'], r['budget'], r['frame'],
                               r['theirs_rss']))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--glframe', required=True)
    parser.add_argument('--frame-bench', required=True)
    parser.add_argument('--ffmpeg', default=shutil.which('ffmpeg'))
    parser.add_argument('--pairs', type=int, default=5, help='alternating pairs per input')
    parser.add_argument('--random', type=int, default=50, help='random frames per input')
    parser.add_argument('--seed', type=int, default=12)
    parser.add_argument('--keep', help='make the inputs in this directory and keep them')
    parser.add_argument('files', nargs='*')
    args = parser.parse_args()
    if not args.ffmpeg:
        parser.error('ffmpeg is needed: it is the reference and it makes the inputs')
    if not os.access('/usr/bin/time', os.X_OK):
        parser.error('GNU time (/usr/bin/time) is needed for the peak memory')
    programs = {'glframe': os.path.abspath(args.glframe), 'ffmpeg': args.ffmpeg,
                'frame_bench': os.path.abspath(args.frame_bench)}

    scratch = tempfile.mkdtemp(prefix='gopscan-frames-')
    try:
        config_home = os.path.join(scratch, 'config')  # no settings file: the defaults
        os.makedirs(config_home)
        env = dict(os.environ, XDG_CONFIG_HOME=config_home)
        if args.files:
            inputs = [(os.path.basename(p), os.path.abspath(p)) for p in args.files]
        else:
            directory = os.path.abspath(args.keep or scratch)
            os.makedirs(directory, exist_ok=True)
            kinds = [(kind, os.path.join(directory, name)) for kind, _, name in bench.FIXTURE_INPUTS]
            if all(os.path.exists(p) for _, p in kinds):
                inputs = kinds
            else:
                print('making 40 s 1080i inputs with %s ...' % args.ffmpeg, file=sys.stderr)
                inputs = bench.make_encoded_inputs(directory, 1, args.ffmpeg)

        print('machine: %s; %d alternating pairs per input, page-cached; %d random frames, seed %d'
              % (bench.machine(), args.pairs, args.random, args.seed))
        print()
        results = []
        for kind, path in inputs:
            print('measuring %s ...' % path, file=sys.stderr, flush=True)
            results.append(measure(kind, path, programs, args, env))
        print_tables(results)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == '__main__':
    main()
