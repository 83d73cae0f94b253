#!/usr/bin/env python3
"""Measures gopscan against a read-only pass over the same file.

For each input (the FILES named, or else inputs of each kind made in a scratch directory: 1080i
MPEG-2 encoded with ffmpeg when it is installed, the repository's fixtures repeated otherwise) it
runs the read floor and gopscan alternately, page-cached (one warm-up run of each first), and
prints one Markdown table row: the size, the read floor's and gopscan's throughput, the median
ratio of the pairs, gopscan's peak resident memory (from GNU time when /usr/bin/time exists,
wait4's rusage otherwise) and the size of the list it wrote. With --baseline another gopscan runs
beside it in every pair, and a last column gives the median of gopscan's time over the other's.
Run it through bench/run.sh, which builds both programs.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIXTURES = os.path.join(ROOT, 'tests', 'data', 'fixtures')

# The fixture repeated for each kind of input when no encoder is at hand.
FIXTURE_INPUTS = [
    ('bare ES', 'mpeg2_interlaced_tff.m2v', 'es.m2v'),
    ('program stream', 'dvd_ac3.vob', 'ps.vob'),
    ('TS 188', 'ts188.ts', 'ts188.ts'),
    ('TS 192', 'ts192.m2ts', 'ts192.m2ts'),
]


# GNU time measures the peak resident memory of the program alone. wait4's rusage would do too,
# but Python starts children with vfork, and the kernel counts the parent's pages to the child's
# peak up to its exec.
TIME = '/usr/bin/time' if os.access('/usr/bin/time', os.X_OK) else None


def run(argv, env=None):
    """Runs argv with its output discarded; returns (seconds, peak RSS in KiB, exit status)."""
    with tempfile.NamedTemporaryFile('r') as report:
        wrapped = [TIME, '-f', '%M', '-o', report.name] + argv if TIME else argv
        start = time.perf_counter()
        child = subprocess.Popen(wrapped, env=env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(child.pid, 0)
        seconds = time.perf_counter() - start
        child.returncode = os.waitstatus_to_exitcode(status)
        peak = int(report.read().split()[-1]) if TIME and child.returncode == 0 else usage.ru_maxrss
    return seconds, peak, child.returncode


def repeat_to(source, destination, size):
    with open(source, 'rb') as f:
        piece = f.read()
    copies = max(1, -(-size // len(piece)))
    with open(destination, 'wb') as out:
        block = piece * max(1, (64 << 20) // len(piece))
        written = 0
        while written + len(block) <= copies * len(piece):
            out.write(block)
            written += len(block)
        while written < copies * len(piece):
            out.write(piece)
            written += len(piece)


def make_fixture_inputs(directory, size):
    inputs = []
    for kind, fixture, name in FIXTURE_INPUTS:
        path = os.path.join(directory, name)
        repeat_to(os.path.join(FIXTURES, fixture), path, size)
        inputs.append((kind + ' (fixture)', path))
    return inputs


def make_encoded_inputs(directory, size, ffmpeg):
    """1920x1080 interlaced MPEG-2 at 20 Mbit/s with MP2 audio: a 40 s clip, repeated as an
    elementary stream to the size asked for, then muxed without re-encoding."""
    clip = os.path.join(directory, 'clip.m2v')
    quiet = [ffmpeg, '-hide_banner', '-loglevel', 'error', '-y']
    subprocess.run(quiet + [
        '-f', 'lavfi', '-i', 'testsrc2=size=1920x1080:rate=50,noise=alls=12:allf=t,'
                             'tinterlace=mode=interleave_top,fieldorder=tff',
        '-t', '40', '-c:v', 'mpeg2video', '-b:v', '20M', '-minrate', '20M', '-maxrate', '20M',
        '-bufsize', '9781248', '-flags', '+ildct+ilme', '-top', '1', '-g', '12', '-bf', '2',
        '-f', 'mpeg2video', clip], check=True)
    es = os.path.join(directory, 'es.m2v')
    repeat_to(clip, es, size)
    os.remove(clip)
    duration = os.path.getsize(es) * 8 / 20e6 + 2
    audio = ['-f', 'lavfi', '-t', '%.0f' % duration, '-i', 'sine=frequency=1000:sample_rate=48000']
    muxed = [('program stream', 'ps.vob', ['-f', 'vob']),
             ('TS 188', 'ts188.ts', ['-f', 'mpegts']),
             ('TS 192', 'ts192.m2ts', ['-f', 'mpegts', '-mpegts_m2ts_mode', '1'])]
    inputs = [('bare ES', es)]
    for kind, name, form in muxed:
        path = os.path.join(directory, name)
        subprocess.run(quiet + ['-fflags', '+genpts', '-f', 'mpegvideo', '-framerate', '25', '-i', es] + audio + [
            '-map', '0:v', '-map', '1:a', '-c:v', 'copy', '-c:a', 'mp2', '-b:a', '192k',
            '-shortest'] + form + [path], check=True)
        inputs.append((kind, path))
    return inputs


def measure(kind, path, gopscan, floor, pairs, config_home, baseline=None):
    env = dict(os.environ, XDG_CONFIG_HOME=config_home)
    tool = [gopscan, os.path.abspath(path)]
    other = [baseline, os.path.abspath(path)] if baseline else None
    # Warm-up: brings the file into the page cache and checks that the programs work.
    for argv in [[floor, path], tool] + ([other] if other else []):
        if run(argv, env=env)[2] != 0:
            sys.exit('bench: %s failed on %s' % (argv[0], path))
    ratios, tool_seconds, floor_seconds, peak = [], [], [], 0
    against = []  # gopscan's time over the baseline's, the two run one right after the other
    for i in range(pairs):
        f_s, _, _ = run([floor, path])
        # The order of the two alternates, so that neither always runs second.
        if other and i % 2:
            b_s, _, _ = run(other, env=env)
        t_s, rss, _ = run(tool, env=env)
        if other and not i % 2:
            b_s, _, _ = run(other, env=env)
        if other:
            against.append(t_s / b_s)
        ratios.append(t_s / f_s)
        tool_seconds.append(t_s)
        floor_seconds.append(f_s)
        peak = max(peak, rss)
    size = os.path.getsize(path)
    listing = os.path.splitext(os.path.abspath(path))[0] + '.gl'
    list_size = os.path.getsize(listing) if os.path.exists(listing) else 0
    return {
        'against': statistics.median(against) if against else None,
        'kind': kind,
        'size': size,
        'floor': size / statistics.median(floor_seconds) / 1e6,
        'tool': size / statistics.median(tool_seconds) / 1e6,
        'ratio': statistics.median(ratios),
        'rss': peak / 1024,
        'list': list_size / 1024,
    }


def machine():
    model = 'unknown CPU'
    try:
        with open('/proc/cpuinfo') as f:
            for line in f:
                if line.startswith('model name'):
                    model = line.split(':', 1)[1].strip()
                    break
    except OSError:
        pass
    return '%s, nproc %d' % (model, os.cpu_count() or 0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--gopscan', required=True)
    parser.add_argument('--floor', required=True)
    parser.add_argument('--baseline',
                        help='another gopscan, run beside it in every pair: the last column is '
                             'the median of gopscan\'s time over its')
    parser.add_argument('--pairs', type=int, default=7, help='alternating pairs per input (>= 5)')
    parser.add_argument('--size', type=int, default=1024, help='MiB per generated input')
    parser.add_argument('--keep', help='make the inputs in this directory and keep them')
    parser.add_argument('--fixtures', action='store_true',
                        help='repeat the repo fixtures even when ffmpeg is installed')
    parser.add_argument('files', nargs='*')
    args = parser.parse_args()
    if args.pairs < 5:
        parser.error('--pairs must be at least 5')
    args.gopscan, args.floor = os.path.abspath(args.gopscan), os.path.abspath(args.floor)
    if args.baseline:
        args.baseline = os.path.abspath(args.baseline)

    scratch = tempfile.mkdtemp(prefix='gopscan-bench-')
    try:
        config_home = os.path.join(scratch, 'config')  # no settings file: the defaults
        os.makedirs(config_home)
        if args.files:
            inputs = [(os.path.basename(p), p) for p in args.files]
        else:
            directory = args.keep or scratch
            os.makedirs(directory, exist_ok=True)
            names = [os.path.join(directory, n) for _, _, n in FIXTURE_INPUTS]
            ffmpeg = None if args.fixtures else shutil.which('ffmpeg')
            if args.keep and all(os.path.exists(n) for n in names):
                inputs = [(k, n) for (k, _, _), n in zip(FIXTURE_INPUTS, names)]
            elif ffmpeg:
                print('making 1080i inputs with %s ...' % ffmpeg, file=sys.stderr)
                inputs = make_encoded_inputs(directory, args.size << 20, ffmpeg)
            else:
                print('making inputs from the fixtures ...', file=sys.stderr)
                inputs = make_fixture_inputs(directory, args.size << 20)

        print('machine: %s; %d pairs per input, page-cached' % (machine(), args.pairs))
        extra = ' / baseline' if args.baseline else ''
        print('| input | size | read floor | gopscan | ratio | peak RSS | list |%s' % (
            ' gopscan%s |' % extra if extra else ''))
        print('|---|---:|---:|---:|---:|---:|---:|%s' % ('---:|' if extra else ''))
        for kind, path in inputs:
            r = measure(kind, path, args.gopscan, args.floor, args.pairs, config_home,
                        args.baseline)
            print('| %s | %.0f MiB | %.0f MB/s | %.0f MB/s | %.2f | %.1f MiB | %.0f KiB |%s' % (
                r['kind'], r['size'] / 2**20, r['floor'], r['tool'], r['ratio'], r['rss'],
                r['list'], ' %.3f |' % r['against'] if r['against'] else ''), flush=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == '__main__':
    main()
