"""Decoded frames by number, their planes in the library's memory."""

from __future__ import annotations

import ctypes
import dataclasses
import operator
import os
import warnings
from collections.abc import Iterator, Sequence
from typing import Any, Union, overload

from gopscan import _library as _c
from gopscan._errors import ArgumentError, RangeError

_Path = Union[str, bytes, "os.PathLike[Any]"]

_PIXEL_FORMATS = {1: "yuv420p", 2: "yuv422p", 3: "yuv444p"}


@dataclasses.dataclass(frozen=True)
class StreamInfo:
    width: int
    height: int
    pixel_format: str  # "yuv420p", "yuv422p" or "yuv444p"
    frame_rate: tuple[int, int]  # (numerator, denominator)
    sample_aspect: tuple[int, int]  # (0, 1) when unknown
    display_aspect: tuple[int, int]
    frame_count: int
    stream_size: int
    mpeg1: bool
    progressive_sequence: bool
    top_field_first: bool
    matrix_coefficients: int


class _Picture:
    """A picture the library filled: holds the library's reference to the decoded frame until
    the last plane over its memory (and every view of one) is gone."""

    __slots__ = ("struct",)

    def __init__(self) -> None:
        self.struct = _c.PictureStruct()

    # Bound at definition: at interpreter exit the module's globals may go before the last frame.
    def __del__(self, _release: Any = _c.lib.gopscan_picture_release,
                _byref: Any = ctypes.byref) -> None:
        _release(_byref(self.struct))


class Plane:
    """One plane of a decoded frame, in the library's memory, never copied: `height` rows of
    `width` bytes, `stride` bytes apart.

    numpy.asarray(plane) is a read-only (height, width) uint8 view of it (through the array
    interface, with the stride); `plane.memory` is a read-only memoryview of its bytes (row y
    starts at y * stride; the last row is `width` long) and `plane.row(y)` a memoryview of one
    row; bytes(plane) and plane.tobytes() copy the rows without their padding. The plane, its
    views and arrays over it keep the frame's memory alive, also after the source is closed.
    """

    __slots__ = ("width", "height", "stride", "memory", "_address")

    def __init__(self, struct: _c.PlaneStruct, picture: _Picture) -> None:
        self.width: int = struct.width
        self.height: int = struct.height
        self.stride: int = struct.stride
        self._address: int = ctypes.cast(struct.data, ctypes.c_void_p).value or 0
        size = (self.height - 1) * self.stride + self.width if self.height > 0 else 0
        window = (ctypes.c_uint8 * size).from_address(self._address)
        # A memoryview keeps the ctypes array it was made from; the array keeps the picture.
        window._picture = picture  # type: ignore[attr-defined]
        self.memory: memoryview = memoryview(window).cast("B").toreadonly()

    @property
    def __array_interface__(self) -> dict[str, Any]:
        return {"version": 3, "shape": (self.height, self.width), "typestr": "|u1",
                "data": (self._address, True), "strides": (self.stride, 1)}

    @property
    def shape(self) -> tuple[int, int]:
        return (self.height, self.width)

    def row(self, y: int) -> memoryview:
        y = operator.index(y)
        if y < 0:
            y += self.height
        if not 0 <= y < self.height:
            raise IndexError("row %d is outside 0 to %d" % (y, self.height - 1))
        return self.memory[y * self.stride:y * self.stride + self.width]

    def tobytes(self) -> bytes:
        if self.stride == self.width:
            return bytes(self.memory)
        return b"".join(self.row(y) for y in range(self.height))

    __bytes__ = tobytes

    def __repr__(self) -> str:
        return "<gopscan.Plane %dx%d stride %d>" % (self.width, self.height, self.stride)


@dataclasses.dataclass(frozen=True, eq=False, repr=False)
class Frame:
    """A decoded frame. `planes` are Y, Cb and Cr, Plane objects over the library's memory."""
    number: int
    planes: tuple[Plane, Plane, Plane]
    pixel_format: str
    picture_type: str  # "I", "P", "B" or "D", of the coded picture
    top_field_first: bool
    repeat_first_field: bool
    progressive_frame: bool
    field_pair: bool
    second_copy: bool
    decode_error_flags: int
    # The decoder flagged or concealed damage in the picture; the same however it is reached.
    corrupt: bool
    # The decoder gave no picture for this frame: frame substitute_of's stands in
    # (missing="previous" only).
    substitute: bool
    substitute_of: int
    # Damage reaches further back than the preroll: the frame may differ from the one a decode
    # from the stream's start gives.
    may_differ: bool
    # Seconds from the stream's first frame: the number times the frame duration.
    time: float
    # The presentation time stamp of the coded picture and that of frame 0's, 90 kHz, 33 bits
    # as the container carries them (wrapping to 0 after 2**33 - 1: (pts - first_pts) % 2**33
    # is the time from frame 0); None where there is none: in a bare stream, and for a picture
    # that does not begin first in its PES packet.
    pts: int | None
    first_pts: int | None

    def __repr__(self) -> str:
        marks = [name for name in ("corrupt", "substitute", "may_differ") if getattr(self, name)]
        return "<gopscan.Frame %d %s %dx%d %s%s>" % (
            self.number, self.picture_type, self.planes[0].width, self.planes[0].height,
            self.pixel_format, "".join(" " + mark for mark in marks))


_MISSING = {"error": 0, "previous": 1}


class FrameRange(Sequence["Frame"]):
    """Frames of a source by a range of numbers, each decoded only when it is asked for."""

    __slots__ = ("_source", "_numbers")

    def __init__(self, source: FrameSource, numbers: range) -> None:
        self._source = source
        self._numbers = numbers

    @property
    def numbers(self) -> range:
        return self._numbers

    def __len__(self) -> int:
        return len(self._numbers)

    @overload
    def __getitem__(self, index: int) -> Frame: ...
    @overload
    def __getitem__(self, index: slice) -> FrameRange: ...

    def __getitem__(self, index: int | slice) -> Frame | FrameRange:
        if isinstance(index, slice):
            return FrameRange(self._source, self._numbers[index])
        try:
            number = self._numbers[operator.index(index)]
        except IndexError:
            raise RangeError("range", "index %d is outside the %d frames of the range"
                             % (index, len(self))) from None
        return self._source[number]

    def __iter__(self) -> Iterator[Frame]:
        for number in self._numbers:
            yield self._source[number]

    def __repr__(self) -> str:
        numbers = self._numbers
        return "<gopscan.FrameRange %d frames: range(%d, %d, %d)>" % (
            len(numbers), numbers.start, numbers.stop, numbers.step)


class FrameSource(_c.Handle):
    """The frames of one input, by display number: len(), [n] (negative n counts from the
    end), .info, and a context manager. `list_path` names the list to read (default: the one
    beside the input, written first when missing unless `index_missing_list` is false).
    `missing`: what a frame the decoder gives no picture for becomes, "error" (an error for
    that frame alone) or "previous" (the nearest earlier frame, marked as a substitute).
    `preroll_entries`: entries decoded before the one a decode starts at, at most, while the I
    picture it starts from comes out concealed. `probe_window` and `follow_chain` stand in for
    the stored settings "limit" and "file", as for gopscan.index().
    `pid`: the video stream to serve instead of the one the indexer chooses, a transport
    stream's PID (1 to 0x1FFF) or a program stream's stream_id (0xE0 to 0xEF); its list is
    "INPUT.pid0xN.glp" beside the input by default. An input without that video stream raises
    ArgumentError.

    `source[n]` is a Frame; `source[a:b:c]` a FrameRange that decodes each frame only when it
    is asked for; iterating gives the frames in order.
    """

    _close_function = "gopscan_frames_close"
    _kind = "frame source"

    def __init__(self, path: _Path, list_path: _Path | None = None, threads: int = 1,
                 cache_bytes: int = -1, index_missing_list: bool = True, missing: str = "error",
                 preroll_entries: int = 3, probe_window: int | None = None,
                 follow_chain: bool | None = None, pid: int | None = None) -> None:
        threads = operator.index(threads)
        if pid is not None:
            pid = operator.index(pid)
            if not 1 <= pid <= 0x1FFF:
                raise ArgumentError("argument", "pid is %d, not 1 to 8191 (0x1FFF)" % pid)
        preroll_entries = operator.index(preroll_entries)
        if missing not in _MISSING:
            raise ArgumentError("argument", "missing is %r, not 'error' or 'previous'" % (missing,))
        if not 0 <= preroll_entries < 2**31:
            raise ArgumentError("argument",
                                "preroll_entries is %d, not 0 or more" % preroll_entries)
        cache_bytes = operator.index(cache_bytes)
        # Checked here as well as in the library: ctypes would wrap 2**32 + 1 threads to 1.
        if not 1 <= threads <= 64:
            raise ArgumentError("argument", "threads is %d, not 1 to 64" % threads)
        if not _c.in_int64(cache_bytes):
            raise ArgumentError("argument", "cache_bytes %d is not a 64-bit number" % cache_bytes)
        settings = _c.FrameSettingsStruct()
        settings.list_path = _c.encode_path(list_path) if list_path is not None else None
        settings.index_missing_list = 1 if index_missing_list else 0
        settings.threads = threads
        settings.cache_bytes = cache_bytes
        settings.missing = _MISSING[missing]
        settings.preroll_entries = preroll_entries
        _c.set_open_settings(settings, probe_window, follow_chain)
        settings.pid = pid or 0
        self.path = path
        handle = ctypes.c_void_p()
        _c.check(_c.lib.gopscan_frames_open(_c.encode_path(path), ctypes.byref(settings),
                                            ctypes.byref(handle)))
        self._handle = handle
        # "" or a remark on how the source was opened: that the list beside the input belongs to
        # another input, which was indexed into memory (said once, as a warning, too).
        self.note: str = (_c.lib.gopscan_frames_note(self._handle) or b"").decode(errors="replace")
        if self.note:
            warnings.warn("%s: %s" % (os.fsdecode(path), self.note), stacklevel=2)
        info = _c.StreamInfoStruct()
        _c.check(_c.lib.gopscan_frames_info(self._handle, ctypes.byref(info)))
        self.info = StreamInfo(
            width=info.width, height=info.height,
            pixel_format=_PIXEL_FORMATS.get(info.pixel_format, str(info.pixel_format)),
            frame_rate=(info.frame_rate_num, info.frame_rate_den),
            sample_aspect=(info.sample_aspect_num, info.sample_aspect_den),
            display_aspect=(info.display_aspect_num, info.display_aspect_den),
            frame_count=info.frame_count, stream_size=info.stream_size, mpeg1=bool(info.mpeg1),
            progressive_sequence=bool(info.progressive_sequence),
            top_field_first=bool(info.top_field_first),
            matrix_coefficients=info.matrix_coefficients)

    def __len__(self) -> int:
        return self.info.frame_count

    @overload
    def __getitem__(self, number: int) -> Frame: ...
    @overload
    def __getitem__(self, number: slice) -> FrameRange: ...

    def __getitem__(self, number: int | slice) -> Frame | FrameRange:
        if isinstance(number, slice):
            return FrameRange(self, range(len(self))[number])
        number = operator.index(number)
        if number < 0:
            number += len(self)
        picture = _Picture()
        with self._using() as handle:
            if not 0 <= number < len(self):
                raise RangeError("range", "frame %d is outside 0 to %d" % (number, len(self) - 1))
            _c.check(_c.lib.gopscan_frames_get(handle, number, ctypes.byref(picture.struct)))
        # The picture holds its own reference: its planes stay valid if the source is closed now,
        # and until the last plane (or view of one) goes.
        p = picture.struct
        return Frame(
            number=p.number,
            planes=(Plane(p.planes[0], picture), Plane(p.planes[1], picture),
                    Plane(p.planes[2], picture)),
            pixel_format=_PIXEL_FORMATS.get(p.pixel_format, str(p.pixel_format)),
            picture_type=p.picture_type.decode(),
            top_field_first=bool(p.top_field_first),
            repeat_first_field=bool(p.repeat_first_field),
            progressive_frame=bool(p.progressive_frame),
            field_pair=bool(p.field_pair), second_copy=bool(p.second_copy),
            decode_error_flags=p.decode_error_flags, corrupt=bool(p.corrupt),
            substitute=bool(p.substitute), substitute_of=p.substitute_of,
            may_differ=bool(p.may_differ), time=p.time,
            pts=p.pts if p.pts >= 0 else None,
            first_pts=p.first_pts if p.first_pts >= 0 else None)

    def __iter__(self) -> Iterator[Frame]:
        for number in range(len(self)):
            yield self[number]

    def __repr__(self) -> str:
        if self.closed:
            return "<gopscan.FrameSource %r closed>" % (self.path,)
        info = self.info
        return "<gopscan.FrameSource %r %d frames %dx%d %s %d/%d fps>" % (
            self.path, info.frame_count, info.width, info.height, info.pixel_format,
            info.frame_rate[0], info.frame_rate[1])
