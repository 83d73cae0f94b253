#!/usr/bin/env python3
"""Runs two builds of gopscan over the same inputs and reports every difference in the list,
the standard error stream or the exit status.

    compare-builds.py OLD_GOPSCAN NEW_GOPSCAN [--mutants N] [--seed S] INPUT...

Each input is run as it is and, with --mutants, as N damaged copies in all (bytes flipped,
runs zeroed, cut short, ranges repeated or dropped), spread over the inputs. Exit status 1
when any run differs.
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile


def mutate(data, rng):
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        kind = rng.randrange(5)
        if not data:
            break
        at = rng.randrange(len(data))
        if kind == 0:
            for _ in range(rng.randint(1, 16)):
                data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
        elif kind == 1:
            n = rng.randint(1, 4096)
            data[at:at + n] = bytes(len(data[at:at + n]))
        elif kind == 2:
            del data[at:]
        elif kind == 3:
            n = rng.randint(1, 65536)
            data[at:at] = data[at:at + n]
        else:
            n = rng.randint(1, 65536)
            del data[at:at + n]
    return bytes(data)


def run(tool, path, env):
    listing = os.path.splitext(path)[0] + ".gl"
    if os.path.exists(listing):
        os.remove(listing)
    done = subprocess.run([tool, path], capture_output=True, env=env, timeout=600)
    written = open(listing, "rb").read() if os.path.exists(listing) else None
    return done.returncode, done.stderr, written


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("inputs", nargs="+")
    parser.add_argument("--mutants", type=int, default=0)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    work = tempfile.mkdtemp()
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "config"))
    compared = differing = 0
    try:
        jobs = [(path, None) for path in args.inputs]
        jobs += [(args.inputs[i % len(args.inputs)], i) for i in range(args.mutants)]
        for path, number in jobs:
            data = open(path, "rb").read()
            if number is not None:
                data = mutate(data, rng)
            target = os.path.join(work, "input" + os.path.splitext(path)[1])
            with open(target, "wb") as out:
                out.write(data)
            old = run(args.old, target, env)
            new = run(args.new, target, env)
            compared += 1
            if old != new:
                differing += 1
                kept = os.path.join(work, "differs-%d%s" % (compared, os.path.splitext(path)[1]))
                shutil.copy(target, kept)
                print("differs: %s mutant %s (kept as %s)" % (path, number, kept))
        print("%d runs compared, %d differ" % (compared, differing))
    finally:
        if not differing:
            shutil.rmtree(work)
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
