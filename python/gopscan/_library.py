"""Loading libgopscan and declaring the C functions the module calls."""

from __future__ import annotations

import contextlib
import ctypes
import ctypes.util
import operator
import os
import threading
from collections.abc import Iterator
from typing import Any, NoReturn, TypeVar

from gopscan._errors import ArgumentError, ClosedError, make_error

_API_MAJOR = 1
_API_MINOR = 2  # the oldest library with every function the module calls
_SONAME = "libgopscan.so.%d" % _API_MAJOR


def _library_candidates() -> Iterator[str]:
    """Where the library may be, in the order tried.

    1. The file the GOPSCAN_LIBRARY variable names (and nothing else when it is set).
    2. The library of the prefix the module was installed in by CMake: _location.py, written at
       install time, holds its path from the package's folder.
    3. A library in the package's own folder (a copy laid beside the module).
    4. The system's loader: the SONAME, found through LD_LIBRARY_PATH, the ldconfig cache or
       the default folders (a pip-installed module over a system or ldconfig'd library), then
       whatever ctypes.util.find_library finds on other systems.
    """
    named = os.environ.get("GOPSCAN_LIBRARY")
    if named:
        yield named
        return
    package = os.path.dirname(os.path.abspath(__file__))
    try:
        from gopscan._location import LIBRARY_FROM_PACKAGE  # type: ignore[import]
    except ImportError:
        pass
    else:
        yield os.path.normpath(os.path.join(package, LIBRARY_FROM_PACKAGE))
    beside = os.path.join(package, _SONAME)
    if os.path.exists(beside):
        yield beside
    yield _SONAME
    found = ctypes.util.find_library("gopscan")
    if found:
        yield found


def _load() -> tuple[ctypes.CDLL, str]:
    tried = []
    for candidate in _library_candidates():
        try:
            return ctypes.CDLL(candidate), candidate
        except OSError as error:
            tried.append(str(error))
    raise ImportError(
        "gopscan: libgopscan can't be loaded (%s); name it with GOPSCAN_LIBRARY=PATH, or put "
        "its folder on the loader's path (LD_LIBRARY_PATH, or ldconfig)" % "; ".join(tried),
        name="gopscan")


def _library_path() -> str:
    """The library the module loaded, as it was named to the loader."""
    return library_path


class _Struct(ctypes.Structure):
    """A struct that starts with its size, which the library reads."""

    def __init__(self) -> None:
        super().__init__()
        self.size = ctypes.sizeof(self)


class SequenceHeaderStruct(_Struct):
    _fields_ = [("size", ctypes.c_size_t)] + [
        (name, ctypes.c_int32) for name in (
            "horizontal_size_value", "vertical_size_value", "aligned_width", "aligned_height",
            "aspect_ratio_information", "frame_rate_code", "bit_rate_value",
            "vbv_buffer_size_value", "constrained_parameters_flag",
            "load_intra_quantiser_matrix")
    ] + [
        ("intra_quantiser_matrix", ctypes.c_uint16 * 64),
        ("load_non_intra_quantiser_matrix", ctypes.c_int32),
        ("non_intra_quantiser_matrix", ctypes.c_uint16 * 64),
    ] + [
        (name, ctypes.c_int32) for name in (
            "has_sequence_extension", "profile_and_level_indication", "progressive_sequence",
            "chroma_format", "low_delay", "frame_rate_extension_n", "frame_rate_extension_d",
            "has_sequence_display_extension", "video_format", "colour_description",
            "colour_primaries", "transfer_characteristics", "matrix_coefficients",
            "display_horizontal_size", "display_vertical_size",
            "has_sequence_scalable_extension", "scalable_mode", "layer_id",
            "lower_layer_prediction_horizontal_size", "lower_layer_prediction_vertical_size",
            "horizontal_subsampling_factor_m", "horizontal_subsampling_factor_n",
            "vertical_subsampling_factor_m", "vertical_subsampling_factor_n",
            "picture_mux_enable", "mux_to_progressive_sequence", "picture_mux_order",
            "picture_mux_factor")
    ]


class EntryStruct(ctypes.Structure):
    _fields_ = [("offset", ctypes.c_int64), ("first_frame", ctypes.c_int64),
                ("frame_count", ctypes.c_int64), ("sequence_header", ctypes.c_int32)]


class LocationStruct(ctypes.Structure):
    _fields_ = [("entry", ctypes.c_int64), ("offset", ctypes.c_int64),
                ("first_frame", ctypes.c_int64), ("skip", ctypes.c_int64)]


PROGRESS = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_int)


class IndexSettingsStruct(_Struct):
    _fields_ = [("size", ctypes.c_size_t), ("progress", PROGRESS),
                ("progress_user", ctypes.c_void_p), ("probe_window", ctypes.c_int32),
                ("chain", ctypes.c_int32)]


class FrameSettingsStruct(_Struct):
    _fields_ = [("size", ctypes.c_size_t), ("list_path", ctypes.c_char_p),
                ("index_missing_list", ctypes.c_int32), ("threads", ctypes.c_int32),
                ("cache_bytes", ctypes.c_int64), ("missing", ctypes.c_int32),
                ("preroll_entries", ctypes.c_int32), ("probe_window", ctypes.c_int32),
                ("chain", ctypes.c_int32), ("pid", ctypes.c_int32)]


# GOPSCAN_CHAIN_*: the stored "file" setting, follow numbered continuation files, or not.
CHAIN_STORED, CHAIN_FOLLOW, CHAIN_SINGLE = 0, 1, 2


def set_open_settings(settings: IndexSettingsStruct | FrameSettingsStruct,
                      probe_window: int | None, follow_chain: bool | None) -> None:
    """The probe window and chain following a call gives in place of the stored settings
    ("limit", "file"); None keeps the stored one."""
    if probe_window is not None:
        probe_window = operator.index(probe_window)
        if not 1 <= probe_window < 2**31:
            raise ArgumentError("argument", "probe_window is %d, not 1 to 2**31 - 1"
                                % probe_window)
        settings.probe_window = probe_window
    if follow_chain is not None:
        settings.chain = CHAIN_FOLLOW if follow_chain else CHAIN_SINGLE


class StreamInfoStruct(_Struct):
    _fields_ = [("size", ctypes.c_size_t)] + [
        (name, ctypes.c_int32) for name in (
            "width", "height", "pixel_format", "frame_rate_num", "frame_rate_den",
            "sample_aspect_num", "sample_aspect_den", "display_aspect_num",
            "display_aspect_den")
    ] + [("frame_count", ctypes.c_int64), ("stream_size", ctypes.c_int64)] + [
        (name, ctypes.c_int32) for name in (
            "mpeg1", "progressive_sequence", "top_field_first", "matrix_coefficients")
    ]


class PlaneStruct(ctypes.Structure):
    _fields_ = [("data", ctypes.POINTER(ctypes.c_uint8)), ("stride", ctypes.c_ssize_t),
                ("width", ctypes.c_int32), ("height", ctypes.c_int32)]


class PictureStruct(_Struct):
    _fields_ = [("size", ctypes.c_size_t), ("reference", ctypes.c_void_p),
                ("planes", PlaneStruct * 3), ("pixel_format", ctypes.c_int32),
                ("number", ctypes.c_int64), ("picture_type", ctypes.c_char),
                ("reserved_1", ctypes.c_uint8 * 3)] + [
        (name, ctypes.c_int32) for name in (
            "top_field_first", "repeat_first_field", "progressive_frame", "field_pair",
            "second_copy", "decode_error_flags", "corrupt", "substitute")
    ] + [("substitute_of", ctypes.c_int64), ("may_differ", ctypes.c_int32),
         ("time", ctypes.c_double), ("pts", ctypes.c_int64), ("first_pts", ctypes.c_int64)]


def _declare(lib: ctypes.CDLL, path: str) -> ctypes.CDLL:
    p, i64, res = ctypes.c_void_p, ctypes.c_int64, ctypes.c_int
    signatures: dict[str, tuple[Any, list[Any]]] = {
        "gopscan_version": (ctypes.c_char_p, []),
        "gopscan_result_name": (ctypes.c_char_p, [res]),
        "gopscan_error_message": (ctypes.c_char_p, []),
        "gopscan_error_step": (ctypes.c_char_p, []),
        "gopscan_error_system": (ctypes.c_int, []),
        "gopscan_list_open": (res, [ctypes.c_char_p, ctypes.POINTER(p)]),
        "gopscan_list_open_bytes": (res, [ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(p)]),
        "gopscan_list_close": (None, [p]),
        "gopscan_list_stream_size": (i64, [p]),
        "gopscan_list_total_frames": (i64, [p]),
        "gopscan_list_entry_count": (i64, [p]),
        "gopscan_list_sequence_header_count": (i64, [p]),
        "gopscan_list_entry_sized": (res, [p, i64, ctypes.POINTER(EntryStruct),
                                           ctypes.c_size_t]),
        "gopscan_list_sequence_header": (res, [p, i64, ctypes.POINTER(SequenceHeaderStruct)]),
        "gopscan_list_locate_sized": (res, [p, i64, ctypes.POINTER(LocationStruct),
                                            ctypes.c_size_t]),
        "gopscan_list_bytes": (ctypes.POINTER(ctypes.c_uint8), [p, ctypes.POINTER(ctypes.c_size_t)]),
        "gopscan_list_write": (res, [p, ctypes.c_char_p]),
        "gopscan_list_name": (ctypes.c_size_t, [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t]),
        "gopscan_index": (res, [ctypes.c_char_p, ctypes.POINTER(IndexSettingsStruct),
                                ctypes.POINTER(p)]),
        "gopscan_index_to_file": (res, [ctypes.c_char_p, ctypes.c_char_p,
                                        ctypes.POINTER(IndexSettingsStruct)]),
        "gopscan_frames_open": (res, [ctypes.c_char_p, ctypes.POINTER(FrameSettingsStruct),
                                      ctypes.POINTER(p)]),
        "gopscan_frames_close": (None, [p]),
        "gopscan_frames_info": (res, [p, ctypes.POINTER(StreamInfoStruct)]),
        "gopscan_frames_note": (ctypes.c_char_p, [p]),
        "gopscan_frames_get": (res, [p, i64, ctypes.POINTER(PictureStruct)]),
        "gopscan_picture_release": (None, [ctypes.POINTER(PictureStruct)]),
    }
    missing = [name for name in signatures if not hasattr(lib, name)]
    if missing:
        # An older library, or another one: said at the import, not at the first call.
        found = ""
        if "gopscan_version" not in missing:
            lib.gopscan_version.restype = ctypes.c_char_p
            found = ", version %s," % lib.gopscan_version().decode(errors="replace")
        raise ImportError(
            "gopscan: %s%s is not a libgopscan of API %d.%d or newer: it lacks %s" %
            (path, found, _API_MAJOR, _API_MINOR, ", ".join(missing)), name="gopscan")
    for name, (restype, argtypes) in signatures.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib


_loaded, library_path = _load()
lib = _declare(_loaded, library_path)


_Handle = TypeVar("_Handle", bound="Handle")


class Handle:
    """An object over a library handle, closed by `_close_function` (the name of the library's
    close call): by close(), by leaving a with block, or when the object goes.

    Objects may be shared between threads: every call on the handle, close() included, holds
    the object's lock, since ctypes lets other threads run while the library works and the
    library serves one thread at a time on a frame source.
    """

    _close_function: str = ""
    _handle: ctypes.c_void_p | None = None
    _kind = "handle"  # what the closed object's error calls it
    _lock: threading.RLock

    def __new__(cls: type[_Handle], *args: Any, **kwargs: Any) -> _Handle:
        self = super().__new__(cls)
        self._lock = threading.RLock()
        return self

    @contextlib.contextmanager
    def _using(self) -> Iterator[ctypes.c_void_p]:
        """The open handle, held against other threads; ClosedError (a ValueError) once
        closed."""
        with self._lock:
            if not self._handle:
                raise ClosedError("closed", "the %s is closed" % self._kind)
            yield self._handle

    @property
    def closed(self) -> bool:
        return not self._handle

    def close(self) -> None:
        with self._lock:
            if self._handle:
                getattr(lib, self._close_function)(self._handle)
                self._handle = None

    def __enter__(self: _Handle) -> _Handle:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()


def check(result: int) -> None:
    """Raises the Error subclass for a failed call's result."""
    if result != 0:
        raise_error(result)


def raise_error(result: int) -> NoReturn:
    raise make_error(lib.gopscan_result_name(result).decode(),
                     lib.gopscan_error_message().decode(errors="replace"),
                     lib.gopscan_error_step().decode(), lib.gopscan_error_system())


def encode_path(path: str | bytes | os.PathLike[Any]) -> bytes:
    """The path's bytes for the library, which ends a path at its first NUL: one with a NUL
    inside is refused, as open() refuses it."""
    encoded = os.fsencode(path)
    if b"\0" in encoded:
        raise ArgumentError("argument", "embedded null byte")
    return encoded


INT64_MIN, INT64_MAX = -2 ** 63, 2 ** 63 - 1


def in_int64(value: int) -> bool:
    """Whether an integer fits the library's int64_t, which ctypes would silently wrap."""
    return INT64_MIN <= value <= INT64_MAX


def version() -> str:
    """The library's version, as the programs print it."""
    return str(lib.gopscan_version().decode())

