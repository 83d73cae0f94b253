#!/usr/bin/env python3
"""Measures the VapourSynth plug-in against ffms2's VapourSynth source, in one run.

For each input and each source: frames per second in order (every frame) and at random
(--random distinct frames, shuffled with --seed), with core.num_threads 1 and 8, asking as
vspipe does (as many frames outstanding at once as the core has threads); and how many of the
random frames are right, against `glframe --md5`. Each measurement runs in a process of its
own, after a warm-up run that makes the source's index (our list, ffms2's cache file), so the
figures are of serving frames only; the indexing times are printed apart.

    bench/vapoursynth_bench.py --plugin build/release/src/vapoursynth/libgopscan_vs.so \
        --glframe build/release/glframe [--ffms2 /usr/lib/x86_64-linux-gnu/libffms2.so.5] \
        [--random 200] [--seed 22] [--keep DIR] [FILES...]

Without FILES it makes the 40 s 1080i clips of bench/frames.py (bare ES, program stream, TS 188,
TS 192) with bench.py's maker in a temporary directory or in --keep DIR (reused there). It needs
VapourSynth's Python module; ffms2 is Debian's libffms2-5, left out when not found.
"""

import argparse
import collections
import ctypes
import glob
import hashlib
import json
import os
import random
import subprocess
import sys
import tempfile
import time

import bench

THREADS = (1, 8)


def child(source, plugin, path, threads, frames_file, cache_file, hashed):
    """Serves the frames named in frames_file; prints the seconds and each frame's MD5."""
    import vapoursynth as vs

    core = vs.core
    core.num_threads = threads
    core.std.LoadPlugin(plugin)
    started = time.perf_counter()
    if source == "gopscan":
        clip = core.gopscan.Source(path)
    else:
        clip = core.ffms2.Source(path, cachefile=cache_file, threads=1)
    opened = time.perf_counter() - started
    with open(frames_file) as f:
        frames = json.load(f)
    # Timed: the frames are taken and dropped, so that the figure is the source's and not this
    # process's, which hashes at about the rate a 1080 source serves at 8 threads.
    outstanding = collections.deque()
    started = time.perf_counter()
    served_frames = 0
    for n in frames:
        if n < clip.num_frames:
            outstanding.append(clip.get_frame_async(n))
        while len(outstanding) >= threads:
            outstanding.popleft().result()
            served_frames += 1
    while outstanding:
        outstanding.popleft().result()
        served_frames += 1
    served = time.perf_counter() - started
    md5s = {}
    if hashed:
        for n in frames:
            if n < clip.num_frames:
                md5s[n] = frame_md5(clip.get_frame(n))
    print(json.dumps({"open": opened, "seconds": served, "served": served_frames,
                      "frames": clip.num_frames,
                      "md5s": md5s}))


def frame_md5(frame):
    digest = hashlib.md5()
    for plane in range(frame.format.num_planes):
        stride = frame.get_stride(plane)
        width = frame.width >> (frame.format.subsampling_w if plane else 0)
        height = frame.height >> (frame.format.subsampling_h if plane else 0)
        data = ctypes.string_at(frame.get_read_ptr(plane).value, stride * height)
        for row in range(height):
            digest.update(data[row * stride:row * stride + width])
    return digest.hexdigest()


def measure(source, plugin, path, threads, frames, cache_file, scratch, hashed=False):
    frames_file = os.path.join(scratch, "frames.json")
    with open(frames_file, "w") as f:
        json.dump(frames, f)
    run = subprocess.run([sys.executable, __file__, "--child", source, plugin, path,
                          str(threads), frames_file, cache_file, "1" if hashed else "0"],
                         capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit("vapoursynth: %s on %s failed:\n%s" % (source, path, run.stderr))
    result = json.loads(run.stdout)
    result["md5s"] = {int(n): md5 for n, md5 in result["md5s"].items()}
    return result


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        source, plugin, path, threads, frames_file, cache_file, hashed = sys.argv[2:9]
        child(source, plugin, path, int(threads), frames_file, cache_file, hashed == "1")
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--glframe", required=True)
    parser.add_argument("--ffms2", default=next(iter(sorted(
        glob.glob("/usr/lib/*/libffms2.so.*"))), None))
    parser.add_argument("--random", type=int, default=200)
    parser.add_argument("--seed", type=int, default=22)
    parser.add_argument("--keep")
    parser.add_argument("--ffmpeg", default="ffmpeg")
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as scratch:
        if args.files:
            inputs = [(os.path.basename(p), os.path.abspath(p)) for p in args.files]
        else:
            directory = os.path.abspath(args.keep or scratch)
            os.makedirs(directory, exist_ok=True)
            names = [("bare ES", "es.m2v"), ("program stream", "ps.vob"),
                     ("TS 188", "ts188.ts"), ("TS 192", "ts192.m2ts")]
            if all(os.path.exists(os.path.join(directory, n)) for _, n in names):
                inputs = [(k, os.path.join(directory, n)) for k, n in names]
            else:
                inputs = bench.make_encoded_inputs(directory, 1, args.ffmpeg)
        sources = [("gopscan", args.plugin)]
        if args.ffms2:
            sources.append(("ffms2", args.ffms2))
        else:
            print("ffms2 not found (Debian: libffms2-5): measured alone")

        print("| input | source | frames | index s | threads | in order fps | random fps | "
              "random right |")
        print("|---|---|---:|---:|---:|---:|---:|---:|")
        for kind, path in inputs:
            listed = subprocess.run([args.glframe, "--md5", path], capture_output=True,
                                    text=True, check=True)
            expected = [line.split()[1] for line in listed.stdout.splitlines()]
            count = len(expected)
            chosen = random.Random(args.seed).sample(range(count), min(args.random, count))
            for source, plugin in sources:
                cache_file = os.path.join(scratch, os.path.basename(path) + ".ffindex")
                if source == "gopscan" and os.path.exists(os.path.splitext(path)[0] + ".gl"):
                    os.remove(os.path.splitext(path)[0] + ".gl")
                # The warm-up makes the index; its open time is the indexing.
                warm = measure(source, plugin, path, 1, [0], cache_file, scratch)
                for threads in THREADS:
                    in_order = measure(source, plugin, path, threads, list(range(count)),
                                       cache_file, scratch)
                    at_random = measure(source, plugin, path, threads, chosen, cache_file,
                                        scratch, hashed=True)
                    right = sum(at_random["md5s"].get(n) == expected[n] for n in chosen)
                    print("| %s | %s | %d | %.2f | %d | %.1f | %.1f | %d of %d |" % (
                        kind, source, warm["frames"], warm["open"], threads,
                        in_order["served"] / in_order["seconds"],
                        at_random["served"] / at_random["seconds"], right, len(chosen)),
                        flush=True)


if __name__ == "__main__":
    main()
