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

With --damaged, each input is measured again damaged as captures are, by
scripts/make-damaged-streams.py with seed 19 (transport streams: 0.5 % of the packets lost;
bare and program streams: a run of 20 random bytes in every 200 KiB), the variants made in a
"damaged" folder beside the inputs (reused when present); a last table sets clean beside
damaged: random-frame time and the coded pictures fed to the decoder per frame, sequential rate.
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
DAMAGE_SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                             'scripts', 'make-damaged-streams.py')
DAMAGE_SEED = 19
GOAL_RANDOM = 1.1


def run(argv, env, failing=False):
    """Runs argv under GNU time with its output discarded.

    Returns (wall seconds, CPU seconds, peak RSS in KiB, exit status); exits on failure (with
    `failing`, on an exit status other than 0 and 1: 1 is glframe's for a frame it could not
    give, which today ends its run there).
    """
    with tempfile.NamedTemporaryFile('r') as report:
        start = time.perf_counter()
        child = subprocess.Popen(['/usr/bin/time', '-v', '-o', report.name] + argv, env=env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - start
        text = report.read()
    code = os.waitstatus_to_exitcode(status)
    if code not in ((0, 1) if failing else (0,)):
        sys.exit('frames: failed: %s' % ' '.join(argv))
    rss = int(re.search(r'Maximum resident set size \(kbytes\): (\d+)', text).group(1))
    # wait4 counts the children that GNU time waited for.
    return wall, usage.ru_utime + usage.ru_stime, rss, code


def ffmpeg_frames(ffmpeg, path, env):
    """The frames ffmpeg gives for path, from its -progress report."""
    with tempfile.NamedTemporaryFile('r') as report:
        subprocess.run([ffmpeg, '-hide_banner', '-loglevel', 'error', '-nostdin', '-threads', '1',
                        '-i', path, '-an', '-fps_mode', 'passthrough', '-f', 'yuv4mpegpipe',
                        '-progress', report.name, '-y', '/dev/null'], env=env, check=True,
                       stderr=subprocess.DEVNULL)  # a damaged stream's messages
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
                                     'continues': fields['continues'] == '1',
                                     'fed': int(fields.get('fed', -1)),
                                     'served': fields.get('served', '1') == '1'})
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
        'fed_mean': statistics.mean(f['fed'] for f in served),
        'given_mean': statistics.mean(f['given'] for f in served),
        'not_served': sum(not f['served'] for f in served),
    }


def percentile(values, share):
    ordered = sorted(values)
    return ordered[max(0, -(-len(ordered) * share // 100) - 1)]  # the nearest rank


def measure(kind, path, programs, args, env, damaged=False):
    info = subprocess.run([programs['glframe'], '--info', path], env=env, check=True,
                          stdout=subprocess.PIPE, text=True).stdout  # indexes when needed
    ours = int(re.search(r'^frames (\d+)$', info, re.M).group(1))
    theirs = ffmpeg_frames(programs['ffmpeg'], path, env)
    glframe = [programs['glframe'], '--threads', '1', '--y4m', '/dev/null', path]
    ffmpeg = [programs['ffmpeg'], '-hide_banner', '-loglevel', 'error', '-nostdin', '-threads',
              '1', '-i', path, '-an', '-fps_mode', 'passthrough', '-f', 'yuv4mpegpipe', '-y',
              '/dev/null']
    run(glframe, env, damaged), run(ffmpeg, env)  # warm-up: the page cache
    ours_wall, ours_cpu, theirs_wall, theirs_cpu, wall_ratios, cpu_ratios = [], [], [], [], [], []
    peak, theirs_peak, exit_status = 0, 0, 0
    for _ in range(args.pairs):
        a_wall, a_cpu, a_rss, exit_status = run(glframe, env, damaged)
        b_wall, b_cpu, b_rss, _ = run(ffmpeg, env)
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
        'failed': int(values.get('frames_failed', 0)), 'glframe_exit': exit_status,
    }


def glframe_rate(r):
    return 'ended (exit %d)' % r['glframe_exit'] if r['glframe_exit'] else '%.1f fps' % r['ours_fps']


def print_tables(results):
    print('Sequential, every frame in order (fps over the frames each program gives):')
    print()
    print('| input | frames (ffmpeg\'s) | glframe --y4m | ffmpeg | ratio (goal >= %.1f) | CPU ratio '
          '| frame_bench get() |' % GOAL_SEQUENTIAL)
    print('|---|---:|---:|---:|---:|---:|---:|')
    for r in results:
        print('| %s | %d (%d) | %s | %.1f fps | %s | %s | %.1f fps |' % (
            r['kind'], r['frames'], r['ffmpeg_frames'], glframe_rate(r), r['theirs_fps'],
            '-' if r['glframe_exit'] else '%.2f' % r['ratio'],
            '-' if r['glframe_exit'] else '%.2f' % r['cpu_ratio'], r['bench_fps']))
    if any(r['glframe_exit'] for r in results):
        print()
        print('"ended": glframe exited with status 1 at a frame it could not give, before the '
              'end; no rate.')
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


def damaged_inputs(inputs):
    """The damaged variant of each input, made in a "damaged" folder beside it when missing."""
    made = []
    for kind, path in inputs:
        folder = os.path.join(os.path.dirname(path), 'damaged')
        os.makedirs(folder, exist_ok=True)
        target = os.path.join(folder, os.path.basename(path))
        if not os.path.exists(target):
            with open(path, 'rb') as f:
                head = f.read(192 * 8)
            transport = any(all(head[i * size + sync] == 0x47 for i in range(8))
                            for size, sync in ((188, 0), (192, 4)))
            damage = ['--ts-loss', '0.005'] if transport else ['--runs', '20:204800']
            subprocess.run([sys.executable, DAMAGE_SCRIPT, '--seed', str(DAMAGE_SEED)] + damage
                           + [path, target], check=True)
        made.append((kind + ' damaged', target))
    return made


def print_damage_table(results):
    print()
    print('Clean and damaged: random single frames through fresh sources (mean ms, coded pictures '
          'fed to the decoder, and the least a decoder run from the frame\'s entry takes in), '
          'sequential rates:')
    print()
    print('| input | random ms / frame | pictures fed / frame (least) | frames not served '
          '| glframe --y4m | frame_bench get() | frames failed in order |')
    print('|---|---:|---:|---:|---:|---:|---:|')
    for r in results:
        f = r['fresh']
        print('| %s | %.1f | %.1f (%.1f) | %d of %d | %s | %.1f fps | %d |' % (
            r['kind'], f['mean'], f['fed_mean'], f['given_mean'], f['not_served'], f['count'],
            glframe_rate(r), r['bench_fps'], r['failed']))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--glframe', required=True)
    parser.add_argument('--frame-bench', required=True)
    parser.add_argument('--ffmpeg', default=shutil.which('ffmpeg'))
    parser.add_argument('--pairs', type=int, default=5, help='alternating pairs per input')
    parser.add_argument('--random', type=int, default=50, help='random frames per input')
    parser.add_argument('--seed', type=int, default=12)
    parser.add_argument('--keep', help='make the inputs in this directory and keep them')
    parser.add_argument('--damaged', action='store_true',
                        help='measure damaged variants of the inputs too')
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
        if args.damaged:
            for kind, path in damaged_inputs(inputs):
                print('measuring %s ...' % path, file=sys.stderr, flush=True)
                results.append(measure(kind, path, programs, args, env, damaged=True))
        print_tables(results)
        if args.damaged:
            print_damage_table(results)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == '__main__':
    main()
