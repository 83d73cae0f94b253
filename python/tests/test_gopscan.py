"""The Python module over the library just built: lists equal to gldump's reading and the tool's
bytes, errors with the tool's steps, progress and cancelling, and frames by number."""

import errno
import hashlib
import json
import os
import re
import shutil
import subprocess
import threading

import pytest

import gopscan

DATA = os.environ["GOPSCAN_TEST_DATA"]
FIXTURES = os.path.join(DATA, "fixtures")
EXPECTED = os.path.join(DATA, "expected")
EXPECT_FRAMES = os.environ.get("GOPSCAN_EXPECT_FRAMES") == "1"


@pytest.fixture(autouse=True)
def default_settings(tmp_path, monkeypatch):
    """Every test runs with the default settings, whatever the user's settings file says."""
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "config"))


def write_settings(tmp_path, text):
    folder = tmp_path / "config" / "halvex"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "strandview.conf").write_text(text)


def expected_lists():
    return sorted(name for name in os.listdir(EXPECTED) if name.endswith(".gl"))


def test_version_is_the_projects():
    assert gopscan.version() == os.environ["GOPSCAN_EXPECT_VERSION"]


@pytest.mark.parametrize("name", expected_lists())
def test_a_list_reads_as_gldump_reads_it(name):
    path = os.path.join(EXPECTED, name)
    dumped = json.loads(subprocess.run([os.environ["GOPSCAN_GLDUMP"], "--json", path],
                                       check=True, capture_output=True).stdout)
    with gopscan.GopList(path) as gop_list:
        assert gop_list.stream_size == dumped["stream_size"]
        assert gop_list.total_frames == dumped["total_frames"]
        assert len(gop_list) == dumped["entry_count"]
        assert [e._asdict() for e in gop_list.entries] == dumped["entries"]
        assert len(gop_list.sequence_headers) == dumped["sequence_header_count"]
        for ours, theirs in zip(gop_list.sequence_headers, dumped["sequence_headers"]):
            # gldump names only the fields that the list holds; each must agree with ours.
            flat = {}
            for key, value in theirs.items():
                if isinstance(value, dict):
                    flat.update(value)
                else:
                    flat[key] = value
            for key, value in flat.items():
                if key in ours:
                    assert ours[key] == value, key
        with open(path, "rb") as raw:
            data = raw.read()
        assert bytes(gop_list) == data
        assert bytes(gopscan.GopList(data)) == data


def test_locate_answers_as_gldump_and_raises_index_error_outside():
    gop_list = gopscan.GopList(os.path.join(EXPECTED, "mpeg2_open.m2v.gl"))
    assert gop_list.locate(42) == gopscan.Location(entry=2, offset=297396, first_frame=30,
                                                   skip=12)
    for outside in (-1, gop_list.total_frames):
        with pytest.raises(IndexError):
            gop_list.locate(outside)


def test_a_damaged_list_raises_with_the_reason():
    with open(os.path.join(EXPECTED, "mpeg2_open.m2v.gl"), "rb") as raw:
        data = raw.read()
    with pytest.raises(gopscan.Error) as caught:
        gopscan.GopList(data[:-1])
    assert caught.value.code == "list"
    assert "byte" in str(caught.value)
    with pytest.raises(gopscan.Error) as caught:
        gopscan.GopList("/nonexistent/x.gl")
    assert caught.value.code == "io"


@pytest.mark.parametrize("name", ["mpeg2_open.m2v", "dvd_ac3.vob", "ts204.ts"])
def test_index_writes_the_tools_list_beside_the_input(tmp_path, name):
    shutil.copy(os.path.join(FIXTURES, name), tmp_path / name)
    with open(os.path.join(EXPECTED, name + ".gl"), "rb") as raw:
        expected = raw.read()
    gop_list = gopscan.index(str(tmp_path / name))
    assert bytes(gop_list) == expected
    beside = tmp_path / (os.path.splitext(name)[0] + ".gl")
    assert beside.read_bytes() == expected
    elsewhere = tmp_path / "elsewhere.gl"
    gopscan.index(tmp_path / name, list_path=elsewhere)
    assert elsewhere.read_bytes() == expected


def test_index_in_memory_writes_nothing(tmp_path):
    shutil.copy(os.path.join(FIXTURES, "ts188.ts"), tmp_path / "ts188.ts")
    gop_list = gopscan.index(str(tmp_path / "ts188.ts"), write=False)
    assert gop_list.total_frames == gopscan.GopList(os.path.join(EXPECTED, "ts188.ts.gl")).total_frames
    assert sorted(os.listdir(tmp_path)) == ["ts188.ts"]


def test_index_failures_carry_the_tools_step_and_message(tmp_path):
    clip = os.path.join(FIXTURES, "clip_1.vob")
    write_settings(tmp_path, "limit=0\n")
    with pytest.raises(gopscan.Error) as caught:
        gopscan.index(clip)
    assert caught.value.code == "index"
    assert caught.value.step == "picture_start_code"
    assert caught.value.message == \
        "error - picture_start_code is not found in 2084 bytes.\n\t" + clip
    with pytest.raises(gopscan.Error) as caught:
        gopscan.index(str(tmp_path / "clip.mts"))
    assert caught.value.step == "check_suffix"
    assert str(caught.value) == "error - '.mts' is unknown suffix.\n\t" + str(tmp_path / "clip.mts")


def test_a_call_gives_the_probe_window_and_chain_in_place_of_the_stored_ones(tmp_path):
    clip = os.path.join(FIXTURES, "clip_1.vob")
    with pytest.raises(gopscan.Error) as caught:
        gopscan.index(clip, write=False, probe_window=1)
    assert caught.value.step == "picture_start_code"
    write_settings(tmp_path, "limit=0\nfile=1\n")
    for follow_chain, expected in ((None, "clip_1.vob@chain.gl"), (False, "clip_1.vob.gl")):
        gop_list = gopscan.index(clip, write=False, probe_window=0x800000,
                                 follow_chain=follow_chain)
        with open(os.path.join(EXPECTED, expected), "rb") as raw:
            assert bytes(gop_list) == raw.read()
    for window in (0, -1, 2**31):
        with pytest.raises(ValueError):
            gopscan.index(clip, write=False, probe_window=window)


def test_progress_rises_and_can_cancel(tmp_path):
    input_path = os.path.join(FIXTURES, "mpeg2_open.m2v")
    seen = []
    gopscan.index(input_path, write=False, progress=seen.append)
    assert seen == sorted(set(seen)) and seen and seen[-1] <= 100

    with pytest.raises(gopscan.Error) as caught:
        gopscan.index(input_path, list_path=tmp_path / "x.gl", progress=lambda percent: True)
    assert caught.value.code == "cancelled"
    assert not (tmp_path / "x.gl").exists()

    # An exception raised by the callback cancels the scan and comes out of index().
    def fail(percent):
        raise KeyError(percent)
    with pytest.raises(KeyError):
        gopscan.index(input_path, write=False, progress=fail)


def glframe_md5(input_path, number):
    glframe = os.environ.get("GOPSCAN_GLFRAME")
    if not glframe:
        return None
    out = subprocess.run([glframe, "--md5", input_path, str(number)], check=True,
                         capture_output=True, text=True).stdout
    return re.search(r"[0-9a-f]{32}", out).group(0)


def plane_bytes(plane):
    return plane.tobytes() if hasattr(plane, "tobytes") else bytes(plane)


@pytest.mark.skipif(not EXPECT_FRAMES, reason="the library was built without the frame source")
def test_frames_by_number(tmp_path):
    shutil.copy(os.path.join(FIXTURES, "mpeg2_open.m2v"), tmp_path / "open.m2v")
    input_path = str(tmp_path / "open.m2v")
    with gopscan.FrameSource(input_path) as frames:
        assert len(frames) == 43
        assert (frames.info.width, frames.info.height) == (704, 480)
        assert frames.info.pixel_format == "yuv420p"
        frame = frames[42]
        assert frame.number == 42
        assert frames[-1].number == 42
        sizes = [(480, 704), (240, 352), (240, 352)]
        for plane, (height, width) in zip(frame.planes, sizes):
            if hasattr(plane, "shape"):
                assert plane.shape == (height, width)
            assert len(plane_bytes(plane)) == height * width
        digest = hashlib.md5(b"".join(plane_bytes(p) for p in frame.planes)).hexdigest()
        assert plane_bytes(frames[42].planes[0]) == plane_bytes(frame.planes[0])
        with pytest.raises(IndexError):
            frames[43]
    with pytest.raises(ValueError):
        frames[0]
    expected = glframe_md5(input_path, 42)
    if expected is not None:
        assert digest == expected


@pytest.mark.skipif(EXPECT_FRAMES, reason="the library has the frame source")
def test_without_the_frame_source_opening_says_so():
    with pytest.raises(gopscan.Error) as caught:
        gopscan.FrameSource(os.path.join(FIXTURES, "mpeg2_open.m2v"))
    assert caught.value.code == "unsupported"


def frame_digest(frame):
    return hashlib.md5(b"".join(plane_bytes(p) for p in frame.planes)).hexdigest()


def expect_answered_then_closed(threads, outcomes):
    """Joins the threads, each of which asked until the object was closed under it: every
    answer was right or found it closed, and each thread's last found it closed."""
    for thread in threads:
        thread.join()
    assert len(outcomes) == len(threads)
    for mine in outcomes:
        assert all(o is True or o == "closed" for o in mine), set(map(str, mine))
        assert mine[-1] == "closed"


@pytest.mark.skipif(not EXPECT_FRAMES, reason="the library was built without the frame source")
def test_one_frame_source_shared_by_threads_serves_the_right_frames(tmp_path):
    # ctypes lets other threads run while the library decodes: without a lock per object, two
    # threads inside one source killed the interpreter.
    input_path = os.path.join(FIXTURES, "mpeg2_open.m2v")
    list_path = os.path.join(EXPECTED, "mpeg2_open.m2v.gl")
    with gopscan.FrameSource(input_path, list_path=list_path) as alone:
        expected = [frame_digest(alone[n]) for n in range(len(alone))]
    shared = gopscan.FrameSource(input_path, list_path=list_path, cache_bytes=0)
    outcomes = []

    def take(seed, count):
        mine = []
        for i in range(count):
            number = (seed + 7 * i) % len(expected)
            try:
                mine.append(frame_digest(shared[number]) == expected[number])
            except ValueError:  # closed meanwhile
                mine.append("closed")
            except Exception as error:  # anything else is wrong, and must not end the thread
                mine.append(repr(error))
        outcomes.append(mine)

    threads = [threading.Thread(target=take, args=(seed, 12)) for seed in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(outcomes) == 4
    for mine in outcomes:
        assert all(o is True for o in mine), set(map(str, mine))

    # close() racing the gets: each get gives the right frame or finds the source closed.
    outcomes.clear()
    threads = [threading.Thread(target=take, args=(seed, 40)) for seed in range(3)]
    for thread in threads:
        thread.start()
    shared.close()
    expect_answered_then_closed(threads, outcomes)


def test_a_shared_list_answers_or_is_closed_while_another_thread_closes_it():
    gop_list = gopscan.GopList(os.path.join(EXPECTED, "mpeg2_open.m2v.gl"))
    started = threading.Barrier(4)
    outcomes = []

    def ask():
        started.wait()
        mine = []
        for _ in range(2000):
            try:
                mine.append(gop_list.locate(42).offset == 297396)
            except ValueError:
                mine.append("closed")
            except Exception as error:  # anything else is wrong, and must not end the thread
                mine.append(repr(error))
        outcomes.append(mine)

    threads = [threading.Thread(target=ask) for _ in range(3)]
    for thread in threads:
        thread.start()
    started.wait()
    gop_list.close()
    expect_answered_then_closed(threads, outcomes)


def test_files_that_cant_be_used_raise_the_builtin_os_errors(tmp_path):
    missing = str(tmp_path / "missing.m2v")
    folder = tmp_path / "folder.m2v"
    folder.mkdir()
    fifo = str(tmp_path / "fifo.m2v")
    os.mkfifo(fifo)
    gop_list = gopscan.GopList(os.path.join(EXPECTED, "ts188.ts.gl"))
    long_name = str(tmp_path / ("x" * 300 + ".gl"))
    cases = [
        (lambda: gopscan.GopList(str(tmp_path / "missing.gl")), FileNotFoundError, errno.ENOENT),
        (lambda: gopscan.GopList(str(tmp_path)), IsADirectoryError, errno.EISDIR),
        (lambda: gopscan.index(missing), FileNotFoundError, errno.ENOENT),
        (lambda: gopscan.index(str(folder)), IsADirectoryError, errno.EISDIR),
        (lambda: gopscan.index(fifo), OSError, errno.ESPIPE),
        (lambda: gop_list.save(tmp_path / "no" / "x.gl"), FileNotFoundError, errno.ENOENT),
        (lambda: gop_list.save(long_name), OSError, errno.ENAMETOOLONG),
        (lambda: gopscan.index(os.path.join(FIXTURES, "ts188.ts"), list_path=long_name),
         OSError, errno.ENAMETOOLONG),
    ]
    if EXPECT_FRAMES:
        cases += [
            (lambda: gopscan.FrameSource(missing), FileNotFoundError, errno.ENOENT),
            (lambda: gopscan.FrameSource(str(folder)), IsADirectoryError, errno.EISDIR),
            (lambda: gopscan.FrameSource(fifo), OSError, errno.ESPIPE),
            (lambda: gopscan.FrameSource(os.path.join(FIXTURES, "mpeg2_open.m2v"),
                                         list_path=str(tmp_path / "none.gl"),
                                         index_missing_list=False),
             FileNotFoundError, errno.ENOENT),
        ]
    for call, builtin, number in cases:
        with pytest.raises(builtin) as caught:
            call()
        assert isinstance(caught.value, gopscan.Error)
        assert caught.value.code == "io"
        assert caught.value.errno == number, caught.value
        assert str(caught.value) == caught.value.message
    assert sorted(os.listdir(tmp_path)) == ["fifo.m2v", "folder.m2v"]


def test_numbers_and_paths_ctypes_would_bend_are_refused(tmp_path):
    gop_list = gopscan.GopList(os.path.join(EXPECTED, "mpeg2_open.m2v.gl"))
    # ctypes wraps an integer to 64 bits: 2**64 + 5 would be frame 5.
    for outside in (2 ** 64 + 5, 2 ** 63, -2 ** 64 + 5):
        with pytest.raises(IndexError):
            gop_list.locate(outside)
    # The library ends a path at its first NUL; open() refuses such a path. (Cut short, the
    # paths below name a copy of a real input, so a call that got through would index it.)
    inputs = tmp_path / "inputs"
    inputs.mkdir()
    input_path = str(inputs / "ts188.ts")
    shutil.copy(os.path.join(FIXTURES, "ts188.ts"), input_path)
    calls = [
        lambda: gopscan.GopList(os.path.join(EXPECTED, "mpeg2_open.m2v.gl") + "\0.x"),
        lambda: gopscan.index(input_path + "\0.m2v"),
        lambda: gopscan.index(input_path, list_path=str(tmp_path / "a.gl\0b")),
        lambda: gop_list.save(str(tmp_path / "a.gl\0b")),
        lambda: gopscan.FrameSource(input_path + "\0.m2v"),
        lambda: gopscan.FrameSource(input_path, list_path=str(tmp_path / "a.gl\0b")),
    ]
    for call in calls:
        with pytest.raises(ValueError):
            call()
    assert os.listdir(tmp_path) == ["inputs"]
    assert os.listdir(inputs) == ["ts188.ts"]
    # Decoder threads: 2**32 + 1 would wrap to 1.
    for threads in (0, 65, 2 ** 32 + 1, -1):
        with pytest.raises(ValueError):
            gopscan.FrameSource(input_path, threads=threads)


def test_a_closed_list_raises_what_a_closed_frame_source_raises():
    gop_list = gopscan.GopList(os.path.join(EXPECTED, "mpeg2_open.m2v.gl"))
    gop_list.close()
    with pytest.raises(ValueError, match="closed"):
        gop_list.locate(1)
    with pytest.raises(ValueError, match="closed"):
        gop_list.save("/nonexistent/x.gl")
    gop_list.close()
    if EXPECT_FRAMES:
        frames = gopscan.FrameSource(os.path.join(FIXTURES, "mpeg2_open.m2v"),
                                     list_path=os.path.join(EXPECTED, "mpeg2_open.m2v.gl"))
        frames.close()
        with pytest.raises(ValueError, match="closed"):
            frames[0]


def with_a_missing_picture(source, target):
    """A copy of a closed-group stream with every slice of its fourth B picture made unreadable
    (their start codes broken): the decoder gives no picture for that frame."""
    data = bytearray(open(source, "rb").read())
    pictures = [m.start() for m in re.finditer(b"\x00\x00\x01\x00", bytes(data))]
    b_pictures = [k for k, at in enumerate(pictures[:-1]) if (data[at + 5] >> 3) & 7 == 3]
    k = b_pictures[3]
    for at in range(pictures[k] + 4, pictures[k + 1] - 4):
        if data[at:at + 3] == b"\x00\x00\x01" and 1 <= data[at + 3] <= 0xAF:
            data[at + 2] = 2
    with open(target, "wb") as out:
        out.write(data)


@pytest.mark.skipif(not EXPECT_FRAMES, reason="the library was built without the frame source")
def test_a_frame_without_a_picture_fails_alone_or_is_substituted(tmp_path):
    path = str(tmp_path / "missing.m2v")
    with_a_missing_picture(os.path.join(FIXTURES, "mpeg2_closed.m2v"), path)
    with gopscan.FrameSource(path) as frames:
        missing = None
        for n in range(len(frames)):
            try:
                frame = frames[n]
            except gopscan.MissingFrameError as error:
                assert error.code == "decode"
                assert str(error).endswith("the decoder gave no picture for frame %d" % n)
                missing = n
                continue
            assert not frame.substitute and frame.substitute_of == -1
        assert missing is not None
        previous = plane_bytes(frames[missing - 1].planes[0])
    with gopscan.FrameSource(path, missing="previous") as frames:
        frame = frames[missing]
        assert (frame.number, frame.substitute, frame.substitute_of) == (missing, True, missing - 1)
        assert plane_bytes(frame.planes[0]) == previous
        assert not frames[missing + 1].substitute
    with pytest.raises(ValueError):
        gopscan.FrameSource(path, missing="nearest")
    with pytest.raises(ValueError):
        gopscan.FrameSource(path, preroll_entries=-1)


@pytest.mark.skipif(not EXPECT_FRAMES, reason="the library was built without the frame source")
def test_a_list_beside_the_input_of_another_input_is_noted_and_left(tmp_path):
    path = str(tmp_path / "clip.m2v")
    shutil.copy(os.path.join(FIXTURES, "mpeg2_open.m2v"), path)
    shutil.copy(os.path.join(EXPECTED, "mpeg2_closed.m2v.gl"), tmp_path / "clip.gl")
    before = (tmp_path / "clip.gl").read_bytes()
    with pytest.warns(UserWarning, match="belongs to another input"):
        frames = gopscan.FrameSource(path)
    with frames:
        assert "belongs to another input" in frames.note
        assert len(frames) == 43
        assert abs(frames[30].time - 30 * 1001 / 30000) < 1e-9
    assert (tmp_path / "clip.gl").read_bytes() == before
