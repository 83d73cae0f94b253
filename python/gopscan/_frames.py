"""Decoded frames by number."""

import ctypes
import dataclasses
import operator

from gopscan import _library as _c

try:
    import numpy
except ImportError:
    numpy = None

_PIXEL_FORMATS = {1: "yuv420p", 2: "yuv422p", 3: "yuv444p"}


@dataclasses.dataclass(frozen=True)
class StreamInfo:
    width: int
    height: int
    pixel_format: str  # "yuv420p", "yuv422p" or "yuv444p"
    frame_rate: tuple  # (numerator, denominator)
    sample_aspect: tuple  # (0, 1) when unknown
    display_aspect: tuple
    frame_count: int
    stream_size: int
    mpeg1: bool
    progressive_sequence: bool
    top_field_first: bool
    matrix_coefficients: int


@dataclasses.dataclass(frozen=True)
class Frame:
    """A decoded frame. `planes` are Y, Cb and Cr, each height rows of width bytes without
    padding: bytes, or numpy arrays of shape (height, width) when numpy is installed."""
    number: int
    planes: tuple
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


_MISSING = {"error": 0, "previous": 1}


def _plane(plane):
    width, height, stride = plane.width, plane.height, plane.stride
    address = ctypes.cast(plane.data, ctypes.c_void_p).value
    if stride == width:
        data = ctypes.string_at(address, width * height)
    else:
        data = b"".join(ctypes.string_at(address + row * stride, width) for row in range(height))
    if numpy is not None:
        return numpy.frombuffer(data, dtype=numpy.uint8).reshape(height, width)
    return data


class FrameSource(_c.Handle):
    """The frames of one input, by display number: len(), [n] (negative n counts from the
    end), .info, and a context manager. `list_path` names the list to read (default: the one
    beside the input, written first when missing unless `index_missing_list` is false).
    `missing`: what a frame the decoder gives no picture for becomes, "error" (an error for
    that frame alone) or "previous" (the nearest earlier frame, marked as a substitute).
    `preroll_entries`: entries decoded before the one a decode starts at, at most, while the I
    picture it starts from comes out concealed."""

    _close_function = "gopscan_frames_close"
    _kind = "frame source"

    def __init__(self, path, list_path=None, threads=1, cache_bytes=-1, index_missing_list=True,
                 missing="error", preroll_entries=3):
        threads = operator.index(threads)
        preroll_entries = operator.index(preroll_entries)
        if missing not in _MISSING:
            raise ValueError("missing is %r, not 'error' or 'previous'" % (missing,))
        if not 0 <= preroll_entries < 2**31:
            raise ValueError("preroll_entries is %d, not 0 or more" % preroll_entries)
        cache_bytes = operator.index(cache_bytes)
        # Checked here as well as in the library: ctypes would wrap 2**32 + 1 threads to 1.
        if not 1 <= threads <= 64:
            raise ValueError("threads is %d, not 1 to 64" % threads)
        if not _c.in_int64(cache_bytes):
            raise ValueError("cache_bytes %d is not a 64-bit number" % cache_bytes)
        settings = _c.FrameSettingsStruct()
        settings.list_path = _c.encode_path(list_path) if list_path is not None else None
        settings.index_missing_list = 1 if index_missing_list else 0
        settings.threads = threads
        settings.cache_bytes = cache_bytes
        settings.missing = _MISSING[missing]
        settings.preroll_entries = preroll_entries
        self._handle = ctypes.c_void_p()
        _c.check(_c.lib.gopscan_frames_open(_c.encode_path(path), ctypes.byref(settings),
                                            ctypes.byref(self._handle)))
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

    def __len__(self):
        return self.info.frame_count

    def __getitem__(self, number):
        number = operator.index(number)
        if number < 0:
            number += len(self)
        picture = _c.PictureStruct()
        with self._using() as handle:
            if not 0 <= number < len(self):
                raise IndexError("frame %d is outside 0 to %d" % (number, len(self) - 1))
            _c.check(_c.lib.gopscan_frames_get(handle, number, ctypes.byref(picture)))
        # The picture holds its own reference: its planes stay valid if the source is closed now.
        try:
            return Frame(
                number=picture.number,
                planes=tuple(_plane(picture.planes[i]) for i in range(3)),
                pixel_format=_PIXEL_FORMATS.get(picture.pixel_format, str(picture.pixel_format)),
                picture_type=picture.picture_type.decode(),
                top_field_first=bool(picture.top_field_first),
                repeat_first_field=bool(picture.repeat_first_field),
                progressive_frame=bool(picture.progressive_frame),
                field_pair=bool(picture.field_pair), second_copy=bool(picture.second_copy),
                decode_error_flags=picture.decode_error_flags, corrupt=bool(picture.corrupt),
                substitute=bool(picture.substitute), substitute_of=picture.substitute_of,
                may_differ=bool(picture.may_differ))
        finally:
            _c.lib.gopscan_picture_release(ctypes.byref(picture))
