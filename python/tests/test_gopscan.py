"""The Python module over the library just built: lists equal to gldump's reading and the tool's
bytes, errors with the tool's steps, progress and cancelling, and frames by number."""

import hashlib
import json
import os
import re
import shutil
import subprocess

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
