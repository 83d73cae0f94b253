"""The module as Python users meet it: exception classes, planes as views of the library's memory,
short reprs, lazy slices, and ctypes layouts equal to the C header's."""

import ctypes
import gc
import hashlib
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import gopscan
from gopscan import _frames, _library
from test_gopscan import EXPECT_FRAMES, EXPECTED, FIXTURES, glframe_md5, with_a_missing_picture

needs_frames = pytest.mark.skipif(not EXPECT_FRAMES,
                                  reason="the library was built without the frame source")
# Its rows are padded: 720 samples wide, 768 bytes apart.
CLOSED = os.path.join(FIXTURES, "mpeg2_closed.m2v")
CLOSED_LIST = os.path.join(EXPECTED, "mpeg2_closed.m2v.gl")
OPEN_LIST = os.path.join(EXPECTED, "mpeg2_open.m2v.gl")


@pytest.fixture(autouse=True)
def default_settings(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "config"))


def test_each_failure_raises_its_class_and_the_builtin_python_code_catches(tmp_path):
    gop_list = gopscan.GopList(OPEN_LIST)
    closed = gopscan.GopList(OPEN_LIST)
    closed.close()
    with open(OPEN_LIST, "rb") as raw:
        damaged = raw.read()[:-1]
    cases = [
        (lambda: gopscan.GopList(str(tmp_path / "none.gl")),
         (gopscan.FileError, FileNotFoundError)),
        (lambda: gopscan.GopList(damaged), (gopscan.ListError,)),
        (lambda: gopscan.index(str(tmp_path / "clip.mts")), (gopscan.IndexingError,)),
        (lambda: gopscan.index(os.path.join(FIXTURES, "mpeg2_open.m2v"), write=False,
                               progress=lambda percent: True), (gopscan.CancelledError,)),
        (lambda: gop_list.locate(gop_list.total_frames), (gopscan.RangeError, IndexError)),
        (lambda: gop_list.locate(2 ** 64), (gopscan.RangeError, IndexError)),
        (lambda: gopscan.GopList(OPEN_LIST + "\0"), (gopscan.ArgumentError, ValueError)),
        (lambda: closed.locate(0), (gopscan.ClosedError, ValueError)),
    ]
    if EXPECT_FRAMES:
        frames = gopscan.FrameSource(CLOSED, list_path=CLOSED_LIST)
        cases += [
            (lambda: frames[len(frames)], (gopscan.RangeError, IndexError)),
            (lambda: frames[2:4][2], (gopscan.RangeError, IndexError)),
            (lambda: gopscan.FrameSource(CLOSED, threads=0), (gopscan.ArgumentError, ValueError)),
            (lambda: gopscan.FrameSource(CLOSED, missing="nearest"),
             (gopscan.ArgumentError, ValueError)),
        ]
    for call, classes in cases:
        with pytest.raises(gopscan.Error) as caught:
            call()
        for expected in classes:
            assert isinstance(caught.value, expected), (caught.value, expected)
        assert type(caught.value).__module__ == "gopscan"
        assert str(caught.value) == caught.value.message.rstrip()


@needs_frames
def test_a_frame_without_a_picture_is_a_missing_frame_error_and_slices_decode_lazily(tmp_path):
    path = str(tmp_path / "missing.m2v")
    with_a_missing_picture(CLOSED, path)
    with gopscan.FrameSource(path) as frames:
        every = frames[:]  # nothing is decoded yet, so the missing frame raises nothing here
        assert isinstance(every, gopscan.FrameRange) and len(every) == len(frames)
        served, missing = [], []
        iterator = iter(every)
        for number in range(len(frames)):
            try:
                served.append(next(iterator).number)
            except gopscan.MissingFrameError as error:
                assert isinstance(error, gopscan.DecodeError) and error.code == "decode"
                missing.append(number)
                iterator = iter(frames[number + 1:])
        assert len(missing) == 1
        assert served == [n for n in range(len(frames)) if n not in missing]


def numbered_values(path):
    """Lines "N VALUE" of a file, by N."""
    with open(path) as lines:
        return [line.split()[1] for line in lines]


@needs_frames
def test_a_chosen_stream_is_served_with_its_time_stamps(tmp_path):
    streams = os.path.join(os.path.dirname(FIXTURES), "streams")
    shutil.copy(os.path.join(streams, "two_videos.vob"), tmp_path)
    path = str(tmp_path / "two_videos.vob")
    md5s = numbered_values(os.path.join(streams, "two_videos.vob@0xe1.md5"))
    stamps = numbered_values(os.path.join(streams, "two_videos.vob@0xe1.pts"))
    with gopscan.FrameSource(path, pid=0xE1) as frames:
        assert len(frames) == len(md5s)
        for frame in frames[::-3]:
            digest = hashlib.md5(b"".join(bytes(plane) for plane in frame.planes)).hexdigest()
            assert digest == md5s[frame.number], frame.number
            assert frame.pts == (None if stamps[frame.number] == "-"
                                 else int(stamps[frame.number])), frame.number
            assert frame.first_pts == int(stamps[0])
    assert (tmp_path / "two_videos.vob.pid0xe1.glp").exists()
    assert not (tmp_path / "two_videos.gl").exists()
    for pid, message in ((0xE5, "has no MPEG video stream with stream_id 0xE5"),
                         (0, "pid is 0, not 1 to 8191 (0x1FFF)")):
        with pytest.raises(gopscan.ArgumentError) as caught:
            gopscan.FrameSource(path, pid=pid)
        assert isinstance(caught.value, ValueError)
        assert caught.value.message.endswith(message), caught.value.message
    with gopscan.FrameSource(os.path.join(FIXTURES, "mpeg2_open.m2v")) as bare:
        assert bare[0].pts is None and bare[0].first_pts is None


@needs_frames
def test_slices_number_frames_as_ranges_do():
    with gopscan.FrameSource(CLOSED, list_path=CLOSED_LIST) as frames:
        count = len(frames)
        for chosen in (slice(3, 11, 3), slice(None, None, -7), slice(-4, None), slice(9, 2),
                       slice(2, 10 ** 9, count // 2)):
            frames_of = frames[chosen]
            expected = list(range(count)[chosen])
            assert len(frames_of) == len(expected)
            assert [frame.number for frame in frames_of] == expected
            assert [frames_of[i].number for i in range(-len(expected), 0)] == expected
        assert [f.number for f in frames[1:20][::4][1:]] == list(range(1, 20))[::4][1:]


@needs_frames
def test_planes_are_read_only_views_of_the_librarys_memory():
    with gopscan.FrameSource(CLOSED, list_path=CLOSED_LIST) as frames:
        frame = frames[5]
        again = frames[5]  # from the cache: another reference to the same decoded frame
    for plane, other in zip(frame.planes, again.planes):
        assert plane.stride > plane.width
        assert plane.shape == (plane.height, plane.width)
        memory = plane.memory
        assert memory.readonly and memory.format == "B"
        assert memory.nbytes == (plane.height - 1) * plane.stride + plane.width
        with pytest.raises(TypeError):
            memory[0] = 0
        # No copy: both frames' views lie on the one buffer.
        assert ctypes.addressof(memory.obj) == ctypes.addressof(other.memory.obj)
        packed = bytes(plane)
        assert packed == plane.tobytes() and len(packed) == plane.width * plane.height
        for y in (0, plane.height // 2, -1):
            row = plane.row(y)
            start = (y % plane.height) * plane.width
            assert row.readonly and bytes(row) == packed[start:start + plane.width]
        with pytest.raises(IndexError):
            plane.row(plane.height)
    digest = hashlib.md5(b"".join(bytes(plane) for plane in frame.planes)).hexdigest()
    expected = glframe_md5(CLOSED, 5)
    if expected is not None:
        assert digest == expected


@needs_frames
def test_a_view_keeps_its_frame_alive_after_the_frame_and_source_are_gone():
    with gopscan.FrameSource(CLOSED, list_path=CLOSED_LIST, cache_bytes=0) as frames:
        expected = bytes(frames[5].planes[0])
        row = frames[5].planes[0].row(7)
    gc.collect()
    # Decoding more frames reuses whatever memory was given back.
    with gopscan.FrameSource(CLOSED, list_path=CLOSED_LIST, cache_bytes=0) as frames:
        for frame in frames:
            del frame
    width = len(row)
    assert bytes(row) == expected[7 * width:8 * width]


@needs_frames
def test_numpy_asarray_is_a_read_only_strided_view_without_a_copy():
    numpy = pytest.importorskip("numpy")
    with gopscan.FrameSource(CLOSED, list_path=CLOSED_LIST) as frames:
        frame = frames[5]
        again = frames[5]
    for plane, other in zip(frame.planes, again.planes):
        array = numpy.asarray(plane)
        assert array.dtype == numpy.uint8 and array.shape == (plane.height, plane.width)
        assert array.strides == (plane.stride, 1)
        assert not array.flags.writeable
        with pytest.raises(ValueError):
            array[0, 0] = 0
        assert array.__array_interface__["data"][0] == ctypes.addressof(plane.memory.obj)
        assert numpy.shares_memory(array, numpy.asarray(other))
        assert array.tobytes() == bytes(plane)
    # The array alone keeps the frame's memory.
    expected = bytes(frame.planes[1])
    array = numpy.asarray(frame.planes[1])
    del frame, again, plane, other
    gc.collect()
    assert array.tobytes() == expected


@needs_frames
def test_planes_work_where_numpy_cant_be_imported():
    script = textwrap.dedent("""
        import hashlib, sys
        sys.modules["numpy"] = None  # import numpy raises ImportError
        import gopscan
        with gopscan.FrameSource(sys.argv[1], list_path=sys.argv[2]) as frames:
            frame = frames[5]
        print(hashlib.md5(b"".join(bytes(p) for p in frame.planes)).hexdigest())
    """)
    out = subprocess.run([sys.executable, "-c", script, CLOSED, CLOSED_LIST], check=True,
                         capture_output=True, text=True).stdout.strip()
    with gopscan.FrameSource(CLOSED, list_path=CLOSED_LIST) as frames:
        frame = frames[5]
    assert out == hashlib.md5(b"".join(bytes(p) for p in frame.planes)).hexdigest()


def test_reprs_are_short():
    gop_list = gopscan.GopList(OPEN_LIST)
    shown = [repr(gop_list)]
    if EXPECT_FRAMES:
        frames = gopscan.FrameSource(CLOSED, list_path=CLOSED_LIST)
        frame = frames[5]
        shown += [repr(frames), repr(frame), repr(frame.planes[0]), repr(frames[2:9:3])]
        assert repr(frame) == "<gopscan.Frame 5 %s 720x576 yuv420p>" % frame.picture_type
        assert repr(frames[2:9:3]) == "<gopscan.FrameRange 3 frames: range(2, 9, 3)>"
        frames.close()
        assert "closed" in repr(frames)
        shown.append(repr(frames))
    gop_list.close()
    shown.append(repr(gop_list))
    for text in shown:
        assert text.startswith("<gopscan.") and len(text) < 160, text


# ctypes structure -> the C header's struct.
STRUCTS = {
    "SequenceHeaderStruct": "gopscan_sequence_header",
    "EntryStruct": "gopscan_entry",
    "LocationStruct": "gopscan_location",
    "IndexSettingsStruct": "gopscan_index_settings",
    "FrameSettingsStruct": "gopscan_frame_settings",
    "StreamInfoStruct": "gopscan_stream_info",
    "PlaneStruct": "gopscan_plane",
    "PictureStruct": "gopscan_picture",
}


# The C header's constant -> the value the module mirrors it with.
CONSTANTS = {
    "GOPSCAN_CHAIN_STORED": _library.CHAIN_STORED,
    "GOPSCAN_CHAIN_FOLLOW": _library.CHAIN_FOLLOW,
    "GOPSCAN_CHAIN_SINGLE": _library.CHAIN_SINGLE,
    "GOPSCAN_MISSING_ERROR": _frames._MISSING["error"],
    "GOPSCAN_MISSING_PREVIOUS": _frames._MISSING["previous"],
}


def test_ctypes_layouts_are_the_headers(tmp_path):
    compiler, include = os.environ.get("GOPSCAN_CC"), os.environ.get("GOPSCAN_INCLUDE")
    if not compiler or not include:
        pytest.skip("GOPSCAN_CC and GOPSCAN_INCLUDE name no compiler and header")
    # Every field the ctypes structures declare, its offset and size as the compiler lays out
    # the header's struct; with each struct's size, a field left out shows too; and the constants
    # the module mirrors.
    lines, ours = [], []
    for name, c_name in STRUCTS.items():
        struct = getattr(_library, name)
        lines.append('printf("%s %%zu\\n", sizeof(%s));' % (c_name, c_name))
        ours.append("%s %d" % (c_name, ctypes.sizeof(struct)))
        for field, _ in struct._fields_:
            lines.append('printf("%s.%s %%zu %%zu\\n", offsetof(%s, %s), sizeof(((%s*)0)->%s));'
                         % (c_name, field, c_name, field, c_name, field))
            ours.append("%s.%s %d %d" % (c_name, field, getattr(struct, field).offset,
                                         getattr(struct, field).size))
    for c_name, value in CONSTANTS.items():
        lines.append('printf("%s %%d\\n", (int)%s);' % (c_name, c_name))
        ours.append("%s %d" % (c_name, value))
    source = tmp_path / "layout.c"
    source.write_text("#include <stddef.h>\n#include <stdio.h>\n#include <gopscan/gopscan.h>\n"
                      "int main(void) {\n" + "\n".join(lines) + "\nreturn 0;\n}\n")
    program = tmp_path / "layout"
    subprocess.run([compiler, "-std=c99", "-I", include, str(source), "-o", str(program)],
                   check=True)
    theirs = subprocess.run([str(program)], check=True, capture_output=True,
                            text=True).stdout.splitlines()
    assert theirs == ours


def test_another_library_is_refused_at_the_import_with_what_it_lacks(tmp_path):
    compiler = os.environ.get("GOPSCAN_CC")
    if not compiler:
        pytest.skip("GOPSCAN_CC names no compiler")
    # A library that says its version and has none of the other functions.
    source = tmp_path / "old.c"
    source.write_text('const char* gopscan_version(void) { return "1.1.0"; }\n')
    old = tmp_path / "libgopscan-old.so"
    subprocess.run([compiler, "-shared", "-fPIC", str(source), "-o", str(old)], check=True)
    run = subprocess.run([sys.executable, "-c", "import gopscan"], capture_output=True, text=True,
                         env=dict(os.environ, GOPSCAN_LIBRARY=str(old)))
    assert run.returncode != 0
    assert run.stderr.splitlines()[-1].startswith(
        "ImportError: gopscan: %s, version 1.1.0, is not a libgopscan of API 1.2 or newer: it "
        "lacks gopscan_result_name, gopscan_error_message, " % old)


def test_the_package_carries_the_projects_version_and_its_type_marker():
    tomllib = pytest.importorskip("tomllib")
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with open(os.path.join(root, "pyproject.toml"), "rb") as raw:
        project = tomllib.load(raw)
    assert project["project"]["version"] == os.environ["GOPSCAN_EXPECT_VERSION"]
    assert "py.typed" in project["tool"]["setuptools"]["package-data"]["gopscan"]
    assert os.path.exists(os.path.join(root, "gopscan", "py.typed"))


def test_the_type_hints_check_strictly(tmp_path):
    pytest.importorskip("mypy")  # Debian: python3-mypy
    package = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "gopscan")
    checked = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir",
                              str(tmp_path / "cache"), package], capture_output=True, text=True)
    assert checked.returncode == 0, checked.stdout + checked.stderr
