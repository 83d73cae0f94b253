"""Damaged streams (tests/data/damaged): frame N is the same frame however it is reached. glframe
in order, in a shuffled order, reversed and one frame per process gives the same MD5 lines, equal
to ffmpeg's whole decode on one thread wherever that decode has a defined picture; the Python
module (over the C API) gives the same pictures and the same `corrupt` marks on the same paths,
with the cache and without, and marks every frame the decoder flagged or left undefined."""

import dataclasses
import hashlib
import os
import random
import shutil
import subprocess

import pytest

import gopscan

DATA = os.path.join(os.environ["GOPSCAN_TEST_DATA"], "damaged")
GLFRAME = os.environ["GOPSCAN_GLFRAME"]
NO_PICTURE = "-" * 32  # the reference's mark for a frame ffmpeg gives no picture for
SEED = 19


@dataclasses.dataclass(frozen=True)
class Variant:
    name: str
    # Frames libavcodec flags (decode_error_flags) in a whole decode on one thread.
    flagged: frozenset
    # Frames whose pixels are partly whatever a buffer held before: macroblocks libavcodec
    # neither decodes nor conceals (it conceals nothing in field pictures), or a reference it
    # never decoded. ffmpeg's MD5 for them says nothing, and they are damaged as much as a
    # flagged frame.
    undefined: frozenset = frozenset()
    # Frames the frame source's decoder gives otherwise than ffmpeg's default: it runs
    # libavcodec in low-delay mode (each picture out as soon as decoded), which, where an I
    # picture lost every slice, gives that picture concealed and none for the P picture after
    # it; ffmpeg gives the P picture and none for the I picture.
    low_delay: frozenset = frozenset()

    def __str__(self):
        return self.name


# Measured with libavcodec 59 (Debian's ffmpeg 5.1); tests/data/damaged/README.md says how.
VARIANTS = [
    Variant("open_gops.m2v", frozenset({0, 2, 15, 17, 20})),
    Variant("field_pictures.m2v", frozenset(), frozenset({0, 1, 2, 3, 4})),
    # The first I picture has no picture: the pictures after it are decoded from references
    # libavcodec never filled.
    Variant("dvd.vob", frozenset({1, 4, 8, 15, 17, 18, 22}), frozenset(range(1, 15)),
            frozenset({0, 3})),
    Variant("ts188.ts", frozenset({0, 1, 5, 7, 10, 11, 13, 14, 15})),
]


@pytest.fixture(autouse=True)
def default_settings(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "config"))


@pytest.fixture
def staged(tmp_path, request):
    """The variant copied into a fresh directory (its list is written there) and its
    reference lines by frame number."""
    variant = request.param
    shutil.copy(os.path.join(DATA, variant.name), tmp_path / variant.name)
    reference = {}
    with open(os.path.join(DATA, os.path.splitext(variant.name)[0] + ".md5")) as lines:
        for line in lines:
            number, md5 = line.split()
            reference[int(number)] = md5
    return variant, str(tmp_path / variant.name), reference


def orders(count):
    shuffled = list(range(count))
    random.Random(SEED).shuffle(shuffled)
    return {"in order": list(range(count)), "shuffled": shuffled,
            "reversed": list(range(count - 1, -1, -1))}


def glframe(path, frames=None, threads=1):
    """(exit status, {frame: md5}) of one glframe --md5 run; the lines must be in the order
    asked for, each frame at most once."""
    arguments = [GLFRAME, "--threads", str(threads), "--md5", path]
    if frames is not None:
        arguments.append(",".join(str(n) for n in frames))
    run = subprocess.run(arguments, capture_output=True, text=True)
    served, numbers = {}, []
    for line in run.stdout.splitlines():
        number, md5 = line.split(" ")
        numbers.append(int(number))
        served[int(number)] = md5
    if frames is None:
        assert numbers == sorted(served), run.stderr
    else:
        assert numbers == [n for n in frames if n in served], run.stderr
    return run.returncode, served


def glframe_paths(path, count):
    runs = {name: glframe(path, order if name != "in order" else None)
            for name, order in orders(count).items()}
    one_each = {}
    for n in range(count):
        status, served = glframe(path, [n])
        assert status == (0 if n in served else 1), n
        one_each.update(served)
    runs["one per process"] = (1 if len(one_each) < count else 0, one_each)
    return runs


def frame_facts(frames, number):
    try:
        frame = frames[number]
    except gopscan.Error as error:
        return ("error", error.code)
    planes = b"".join(p.tobytes() if hasattr(p, "tobytes") else bytes(p) for p in frame.planes)
    return (hashlib.md5(planes).hexdigest(), frame.corrupt, frame.decode_error_flags)


def python_paths(path, count):
    paths = {}
    for name, order in orders(count).items():
        with gopscan.FrameSource(path, threads=1) as frames:
            paths[name] = {n: frame_facts(frames, n) for n in order}
    with gopscan.FrameSource(path, threads=1, cache_bytes=0) as frames:
        paths["shuffled, no cache"] = {n: frame_facts(frames, n) for n in orders(count)["shuffled"]}
    fresh = {}
    for n in range(count):
        with gopscan.FrameSource(path, threads=1) as frames:
            fresh[n] = frame_facts(frames, n)
    paths["fresh source per frame"] = fresh
    return paths


@pytest.mark.parametrize("staged", VARIANTS, indirect=True, ids=str)
def test_glframe_gives_the_same_frames_on_every_path(staged):
    variant, path, reference = staged
    runs = glframe_paths(path, len(reference))
    status, in_order = runs["in order"]
    for name, (other_status, served) in runs.items():
        assert (other_status, served) == (status, in_order), name
    assert status == (0 if len(in_order) == len(reference) else 1)
    for n, md5 in reference.items():
        if n in variant.low_delay:
            continue
        if md5 == NO_PICTURE:
            assert n not in in_order, n
        elif n not in variant.undefined:
            assert in_order.get(n) == md5, n


@pytest.mark.parametrize("staged", VARIANTS, indirect=True, ids=str)
def test_the_module_gives_the_same_frames_and_marks_on_every_path(staged):
    variant, path, reference = staged
    paths = python_paths(path, len(reference))
    in_order = paths["in order"]
    for name, facts in paths.items():
        assert facts == in_order, name
    _, served = glframe(path)
    for n, facts in in_order.items():
        if facts[0] == "error":
            assert n not in served, n
            continue
        md5, corrupt, decode_error_flags = facts
        assert md5 == served[n], n
        if decode_error_flags or n in variant.flagged or n in variant.undefined:
            assert corrupt, n


@pytest.mark.parametrize("threads", [2, 3, 8])
@pytest.mark.parametrize("staged", VARIANTS, indirect=True, ids=str)
def test_more_threads_give_the_frames_and_marks_of_one(staged, threads):
    """Entries decoded side by side, the caller's thread among the decoders: every frame and
    its marks are those of one thread, whichever lane decoded it and in whatever order."""
    _, path, reference = staged
    count = len(reference)
    one_thread = glframe(path)
    for name, order in orders(count).items():
        assert glframe(path, order if name != "in order" else None, threads) == one_thread, name
    with gopscan.FrameSource(path, threads=1) as frames:
        expected = {n: frame_facts(frames, n) for n in range(count)}
    for name, order in orders(count).items():
        with gopscan.FrameSource(path, threads=threads) as frames:
            assert {n: frame_facts(frames, n) for n in order} == expected, name
