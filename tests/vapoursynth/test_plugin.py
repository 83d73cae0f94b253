"""The VapourSynth source plug-in against glframe: the same frames through vspipe and through
VapourSynth's Python module (in any order, from one thread and from eight), the properties of
field-picture, soft-pulldown, 4:2:2 and MPEG-1 streams, and our messages for what fails."""

import ctypes
import hashlib
import os
import random
import shutil
import struct
from fractions import Fraction
import subprocess

import pytest
import vapoursynth as vs

DATA = os.environ["GOPSCAN_TEST_DATA"]
PLUGIN = os.environ["GOPSCAN_VS_PLUGIN"]
VSPIPE = os.environ["GOPSCAN_VSPIPE"]
GLFRAME = os.environ["GOPSCAN_GLFRAME"]

# One input of every kind: bare MPEG-1 and MPEG-2 streams (open and closed groups, interlaced,
# soft pulldown, intra only, field pictures, 4:2:2), an MPEG-1 system stream, program streams
# and transport streams of 188, 192 and 204 bytes a packet.
INPUTS = [
    "fixtures/mpeg1_cif.m1v",
    "fixtures/mpeg2_closed.m2v",
    "fixtures/mpeg2_open.m2v",
    "fixtures/mpeg2_interlaced_tff.m2v",
    "fixtures/mpeg2_pulldown.m2v",
    "fixtures/mpeg2_intra_only.m2v",
    "fixtures/mpeg2_field_pictures.m2v",
    "fixtures/dvd_ac3.vob",
    "fixtures/mpeg1_system.mpg",
    "fixtures/ts188.ts",
    "fixtures/ts192.m2ts",
    "fixtures/ts204.ts",
    "vapoursynth/mpeg2_422.m2v",
]


@pytest.fixture(scope="module")
def core():
    core = vs.core
    if not hasattr(core, "gopscan"):
        core.std.LoadPlugin(PLUGIN)
    return core


@pytest.fixture
def copy(tmp_path):
    """Copies an input into the test's folder, where its list is written beside it."""

    def copy_input(name):
        path = tmp_path / os.path.basename(name)
        shutil.copyfile(os.path.join(DATA, name), path)
        return str(path)

    return copy_input


def glframe(*args):
    return subprocess.run([GLFRAME, *args], capture_output=True, check=False)


def glframe_md5s(path):
    run = glframe("--md5", path)
    assert run.returncode == 0, run.stderr
    return [line.split()[1] for line in run.stdout.decode().splitlines()]


def frame_md5(frame):
    """Of the planes Y, Cb, Cr row by row at their width, as glframe --md5 hashes them."""
    digest = hashlib.md5()
    for plane in range(frame.format.num_planes):
        stride = frame.get_stride(plane)
        width = frame.width >> (frame.format.subsampling_w if plane else 0)
        height = frame.height >> (frame.format.subsampling_h if plane else 0)
        data = ctypes.string_at(frame.get_read_ptr(plane).value, stride * height)
        for row in range(height):
            digest.update(data[row * stride : row * stride + width])
    return digest.hexdigest()


def y4m_parts(data):
    """The header's fields by letter and the rest: FRAME lines and planes."""
    header, _, body = data.partition(b"\n")
    fields = header.decode().split()
    assert fields[0] == "YUV4MPEG2"
    return {field[0]: field[1:] for field in fields[1:]}, body


@pytest.mark.parametrize("name", INPUTS)
def test_vspipe_gives_the_y4m_of_glframe(core, copy, tmp_path, name):
    path = copy(name)
    expected = glframe("--y4m", "-", path)
    assert expected.returncode == 0, expected.stderr
    script = tmp_path / "source.vpy"
    script.write_text(
        f"import vapoursynth as vs; vs.core.std.LoadPlugin({PLUGIN!r}); "
        f"vs.core.gopscan.Source({path!r}).set_output()\n"
    )
    got = subprocess.run([VSPIPE, "-c", "y4m", str(script), "-"], capture_output=True)
    assert got.returncode == 0, got.stderr
    ours, expected_body = y4m_parts(expected.stdout)
    theirs, body = y4m_parts(got.stdout)
    # vspipe writes what a clip's format says: the size, the rate and the subsampling (C420,
    # C422, C444). Interlacing, sample aspect and chroma siting it writes as "Ip A0:0" and no
    # siting whatever the clip is; ours carry them as frame properties, tested below.
    assert (theirs["W"], theirs["H"], theirs["F"]) == (ours["W"], ours["H"], ours["F"])
    assert theirs["C"] == ours["C"][:3]
    assert theirs["X"] == f"LENGTH={expected_body.count(b'FRAME')}"
    assert body == expected_body


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("name", INPUTS)
def test_frames_in_any_order_have_the_md5s_of_glframe(core, copy, name, threads):
    path = copy(name)
    expected = glframe_md5s(path)
    core.num_threads = threads
    clip = core.gopscan.Source(path)
    assert clip.num_frames == len(expected)
    order = list(range(clip.num_frames))
    random.Random(22).shuffle(order)
    # One request at a time, then every frame asked for at once.
    assert {n: frame_md5(clip.get_frame(n)) for n in order} == dict(enumerate(expected))
    requests = {n: clip.get_frame_async(n) for n in order}
    assert {n: frame_md5(f.result()) for n, f in requests.items()} == dict(enumerate(expected))


def props_of(clip):
    return [dict(frame.props) for frame in clip.frames()]


def same_for_all(props, **expected):
    for frame, p in enumerate(props):
        assert {key: p.get(key) for key in expected} == expected, f"frame {frame}"


def test_field_picture_stream(core, copy):
    clip = core.gopscan.Source(copy("fixtures/mpeg2_field_pictures.m2v"))
    assert (clip.format.name, clip.fps) == ("YUV420P8", Fraction(30000, 1001))
    props = props_of(clip)
    # Top field coded first; every frame a pair of I fields; no colour description.
    same_for_all(props, GopscanFieldPair=1, _FieldBased=2, GopscanTopFieldFirst=1,
                 GopscanProgressiveFrame=0, _PictType="I", _DurationNum=1001,
                 _DurationDen=30000, _SARNum=1, _SARDen=1, _ChromaLocation=0, _ColorRange=1,
                 GopscanCorrupt=0, GopscanSecondCopy=0, _Matrix=None)
    assert [p["_AbsoluteTime"] for p in props] == pytest.approx(
        [n * 1001 / 30000 for n in range(len(props))])


def test_soft_pulldown_stream(core, copy):
    path = copy("fixtures/mpeg2_pulldown.m2v")
    clip = core.gopscan.Source(path)
    props = props_of(clip)
    md5s = glframe_md5s(path)
    # 36 coded pictures, some shown for three fields: those of the first picture's field order
    # count twice, and the second copy is the same picture again.
    assert len(props) == 45
    seconds = [n for n, p in enumerate(props) if p["GopscanSecondCopy"]]
    assert len(seconds) == 45 - 36
    for n in seconds:
        assert props[n]["GopscanRepeatFirstField"] == 1
        assert props[n - 1]["GopscanRepeatFirstField"] == 1
        assert props[n]["GopscanTopFieldFirst"] == props[0]["GopscanTopFieldFirst"]
        assert md5s[n] == md5s[n - 1]
    # Progressive film frames in an interlaced sequence; the sequence display extension's
    # colours (SMPTE 170M); 4:3 at 720x480.
    same_for_all(props, _FieldBased=0, GopscanProgressiveFrame=1, _Matrix=6, _Primaries=6,
                 _Transfer=6, _SARNum=8, _SARDen=9, _DurationNum=1001, _DurationDen=30000)
    assert {p["_PictType"] for p in props} == {"I", "P", "B"}


def test_422_stream(core, copy):
    clip = core.gopscan.Source(copy("vapoursynth/mpeg2_422.m2v"))
    assert (clip.format.name, clip.width, clip.height, clip.fps) == ("YUV422P8", 176, 144, 25)
    # Made with BT.709 colours and a 4:3 display at 176x144.
    same_for_all(props_of(clip), _ChromaLocation=0, _Matrix=1, _Primaries=1, _Transfer=1,
                 _SARNum=12, _SARDen=11, _DurationNum=1, _DurationDen=25, _FieldBased=0)


def test_mpeg1_stream(core, copy):
    clip = core.gopscan.Source(copy("fixtures/mpeg1_cif.m1v"))
    # MPEG-1 places chroma between the luma samples and has no colour description.
    same_for_all(props_of(clip), _ChromaLocation=1, _FieldBased=0, _Matrix=None,
                 _ColorRange=1, _DurationNum=1, _DurationDen=25)


def test_missing_previous_is_accepted(core, copy):
    path = copy("fixtures/mpeg2_open.m2v")
    clip = core.gopscan.Source(path, missing="previous", threads=2, cache=0)
    assert [frame_md5(f) for f in clip.frames()] == glframe_md5s(path)
    same_for_all(props_of(clip), GopscanSubstitute=0, GopscanSubstituteOf=None)


def write_damaged(path):
    """Blanks the header the list's third entry decodes from, the size left as it was."""
    with open(os.path.splitext(path)[0] + ".gl", "rb") as list_file:
        entries = list_file.read()[56:]
    offset, first_frame = struct.unpack_from("<qq", entries, 2 * 28)
    with open(path, "r+b") as stream:
        stream.seek(offset)
        stream.write(bytes(16))
    return first_frame


def test_errors_say_what_glframe_says(core, copy, tmp_path):
    closed = copy("fixtures/mpeg2_closed.m2v")
    open_gop = copy("fixtures/mpeg2_open.m2v")
    glframe_md5s(open_gop)
    other_list = os.path.splitext(open_gop)[0] + ".gl"
    text = tmp_path / "notes.m2v"
    text.write_text("not a video stream\n" * 100)
    absent = str(tmp_path / "absent.m2v")
    # Each case: the arguments, and glframe's arguments for the same failure.
    cases = [
        ({"source": absent}, [absent]),
        ({"source": str(text)}, [str(text)]),
        ({"source": closed, "pid": 0xE0}, ["--pid", "0xE0", closed]),
        ({"source": closed, "list": other_list}, ["--list", other_list, closed]),
    ]
    for arguments, glframe_arguments in cases:
        run = glframe("--md5", *glframe_arguments)
        assert run.returncode == 1
        reason = run.stderr.decode().strip().split(": ", 2)[2]
        with pytest.raises(vs.Error) as raised:
            core.gopscan.Source(**arguments)
        assert str(raised.value) == f"gopscan.Source: {arguments['source']}: {reason}"
    assert "does not belong to this input" in reason

    for arguments, message in [
        ({"pid": 0}, "pid must be from 1 to 8191"),
        ({"missing": "skip"}, 'missing must be "error" or "previous", not "skip"'),
        ({"threads": 0}, "threads must be from 1 to 64"),
    ]:
        with pytest.raises(vs.Error, match=f"^gopscan.Source: {message}"):
            core.gopscan.Source(closed, **arguments)


def numbered_values(name):
    """Lines "N VALUE" of a file of the test data, by N."""
    with open(os.path.join(DATA, name)) as lines:
        return [line.split()[1] for line in lines]


def test_a_chosen_stream_is_served_with_its_time_stamps(core, copy):
    # The second program of a transport stream, as ffmpeg decodes it and ffprobe reads its
    # time stamps, in a shuffled order.
    path = copy("streams/two_programs.ts")
    md5s = numbered_values("streams/two_programs.ts@0x101.md5")
    stamps = numbered_values("streams/two_programs.ts@0x101.pts")
    clip = core.gopscan.Source(path, pid=0x101)
    assert clip.num_frames == len(md5s)
    order = list(range(clip.num_frames))
    random.Random(22).shuffle(order)
    for n in order:
        frame = clip.get_frame(n)
        assert frame_md5(frame) == md5s[n], n
        assert frame.props["GopscanPts"] == int(stamps[n]), n
        assert frame.props["GopscanFirstPts"] == int(stamps[0])
    assert os.path.exists(path + ".pid0x101.glp")
    # A bare stream carries no time stamps.
    bare = core.gopscan.Source(copy("fixtures/mpeg2_closed.m2v")).get_frame(0)
    assert "GopscanPts" not in bare.props and "GopscanFirstPts" not in bare.props


def test_a_frame_that_cant_be_given_is_a_frame_error(core, copy):
    path = copy("fixtures/mpeg2_closed.m2v")
    glframe_md5s(path)
    first_frame = write_damaged(path)
    run = glframe("--md5", path, str(first_frame))
    assert run.returncode == 1
    reason = run.stderr.decode().strip().split(": ", 2)[2]
    clip = core.gopscan.Source(path)
    with pytest.raises(vs.Error) as raised:
        clip.get_frame(first_frame)
    assert f"gopscan.Source: {path}: {reason}" in str(raised.value)
    # The source goes on serving the frames it can.
    assert frame_md5(clip.get_frame(0)) == glframe("--md5", path, "0").stdout.split()[1].decode()


def test_a_list_beside_the_input_of_another_input_is_left_and_the_input_served(core, copy):
    path = copy("fixtures/mpeg2_open.m2v")
    other_list = os.path.splitext(path)[0] + ".gl"
    shutil.copyfile(os.path.join(DATA, "expected/mpeg2_closed.m2v.gl"), other_list)
    before = open(other_list, "rb").read()
    expected = glframe_md5s(path)
    assert open(other_list, "rb").read() == before
    core.num_threads = 4
    clip = core.gopscan.Source(path)
    order = list(range(clip.num_frames))
    random.Random(5).shuffle(order)
    requests = {n: clip.get_frame_async(n) for n in order}
    assert {n: frame_md5(f.result()) for n, f in requests.items()} == dict(enumerate(expected))
    assert open(other_list, "rb").read() == before
    with pytest.raises(vs.Error, match="does not belong to this input"):
        core.gopscan.Source(path, list=other_list)
