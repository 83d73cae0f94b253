"""Loading libgopscan and declaring the C functions the module calls."""

import contextlib
import ctypes
import ctypes.util
import os
import threading

_API_MAJOR = 1


class Error(Exception):
    """A failed call: `code` is the result's name ("index", "list", "range", ...), `step` the
    indexing step that failed ("" for other failures), `message` the library's text.

    A failure that Python has a builtin for is raised as a subclass of both Error and that
    builtin: a file that can't be opened, read or written as the OSError subclass its errno
    selects (FileNotFoundError, IsADirectoryError, PermissionError, ...; `errno` set), a bad
    argument as ValueError, memory running out as MemoryError.
    """

    def __init__(self, code, message, step=""):
        super().__init__(message.rstrip())
        self.code = code
        self.message = message
        self.step = step

    def __str__(self):
        return self.message.rstrip()


_combined_errors = {}


def _error_class(builtin):
    """Error and `builtin` in one class, named as the builtin, made once per builtin."""
    combined = _combined_errors.get(builtin)
    if combined is None:
        # OSError's own constructor reads its arguments as (errno, strerror, filename); Error's
        # are (code, message, step), so the builtin is made without them.
        combined = type(builtin.__name__, (Error, builtin), {
            "__module__": __name__.rpartition(".")[0] or __name__,
            "__new__": lambda cls, *args, **kwargs: builtin.__new__(cls),
            "__str__": Error.__str__,
        })
        _combined_errors[builtin] = combined
    return combined


def _error(code, message, step, system_error):
    if code == "io":
        # OSError picks the subclass for an errno itself (ENOENT: FileNotFoundError, ...).
        builtin = type(OSError(system_error, "")) if system_error else OSError
        error = _error_class(builtin)(code, message, step)
        error.args = (message.rstrip(),)
        error.errno = system_error or None
        error.strerror = message.rstrip()
        return error
    builtin = {"argument": ValueError, "memory": MemoryError}.get(code)
    if builtin is not None:
        return _error_class(builtin)(code, message, step)
    return Error(code, message, step)


def _library_path():
    named = os.environ.get("GOPSCAN_LIBRARY")
    if named:
        return named
    try:
        # Written at install time: the library of the prefix the module is installed in.
        from gopscan._location import LIBRARY_FROM_PACKAGE
    except ImportError:
        found = ctypes.util.find_library("gopscan")
        return found or "libgopscan.so.%d" % _API_MAJOR
    return os.path.normpath(os.path.join(os.path.dirname(__file__), LIBRARY_FROM_PACKAGE))


class _Struct(ctypes.Structure):
    """A struct that starts with its size, which the library reads."""

    def __init__(self):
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
                ("progress_user", ctypes.c_void_p)]


class FrameSettingsStruct(_Struct):
    _fields_ = [("size", ctypes.c_size_t), ("list_path", ctypes.c_char_p),
                ("index_missing_list", ctypes.c_int), ("threads", ctypes.c_int32),
                ("cache_bytes", ctypes.c_int64), ("missing", ctypes.c_int32),
                ("preroll_entries", ctypes.c_int32)]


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
                ("number", ctypes.c_int64), ("picture_type", ctypes.c_char)] + [
        (name, ctypes.c_int32) for name in (
            "top_field_first", "repeat_first_field", "progressive_frame", "field_pair",
            "second_copy", "decode_error_flags", "corrupt", "substitute")
    ] + [("substitute_of", ctypes.c_int64), ("may_differ", ctypes.c_int32)]


def _declare(lib):
    p, i64, res = ctypes.c_void_p, ctypes.c_int64, ctypes.c_int
    signatures = {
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
        "gopscan_list_entry": (res, [p, i64, ctypes.POINTER(EntryStruct)]),
        "gopscan_list_sequence_header": (res, [p, i64, ctypes.POINTER(SequenceHeaderStruct)]),
        "gopscan_list_locate": (res, [p, i64, ctypes.POINTER(LocationStruct)]),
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
        "gopscan_frames_get": (res, [p, i64, ctypes.POINTER(PictureStruct)]),
        "gopscan_picture_release": (None, [ctypes.POINTER(PictureStruct)]),
    }
    for name, (restype, argtypes) in signatures.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib


lib = _declare(ctypes.CDLL(_library_path()))


class Handle:
    """An object over a library handle, closed by `_close_function` (the name of the library's
    close call): by close(), by leaving a with block, or when the object goes.

    Objects may be shared between threads: every call on the handle, close() included, holds
    the object's lock, since ctypes lets other threads run while the library works and the
    library serves one thread at a time on a frame source.
    """

    _close_function = None
    _handle = None
    _kind = "handle"  # what the closed object's error calls it

    def __new__(cls, *args, **kwargs):
        self = super().__new__(cls)
        self._lock = threading.RLock()
        return self

    @contextlib.contextmanager
    def _using(self):
        """The open handle, held against other threads; ValueError once closed."""
        with self._lock:
            if not self._handle:
                raise ValueError("the %s is closed" % self._kind)
            yield self._handle

    def close(self):
        with self._lock:
            if self._handle:
                getattr(lib, self._close_function)(self._handle)
                self._handle = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        self.close()


def check(result):
    """Raises Error (or the subclass of Error and a builtin) for a failed call's result."""
    if result != 0:
        raise _error(lib.gopscan_result_name(result).decode(),
                     lib.gopscan_error_message().decode(errors="replace"),
                     lib.gopscan_error_step().decode(), lib.gopscan_error_system())


def encode_path(path):
    """The path's bytes for the library, which ends a path at its first NUL: one with a NUL
    inside is refused, as open() refuses it."""
    encoded = os.fsencode(path)
    if b"\0" in encoded:
        raise ValueError("embedded null byte")
    return encoded


INT64_MIN, INT64_MAX = -2 ** 63, 2 ** 63 - 1


def in_int64(value):
    """Whether an integer fits the library's int64_t, which ctypes would silently wrap."""
    return INT64_MIN <= value <= INT64_MAX


def version():
    """The library's version, as the programs print it."""
    return lib.gopscan_version().decode()
