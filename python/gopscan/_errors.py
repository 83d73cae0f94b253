"""The exceptions: one base class, gopscan.Error, and a subclass per kind of failure that is
also the builtin Python code catches for it."""

from __future__ import annotations

import re


class Error(Exception):
    """A failed call: `code` is the result's name ("index", "list", "range", ...), `step` the
    indexing step that failed ("" for other failures), `message` the library's text."""

    code: str = "error"

    def __init__(self, code: str, message: str, step: str = "") -> None:
        super().__init__(message.rstrip())
        self.code = code
        self.message = message
        self.step = step

    def __str__(self) -> str:
        return self.message.rstrip()


class FileError(Error, OSError):
    """A file that can't be opened, read or written. Raised as a class that is also the OSError
    subclass its errno selects (FileNotFoundError, IsADirectoryError, PermissionError, ...)."""

    # OSError's own constructor reads its arguments as (errno, strerror, filename) and picks a
    # subclass from them; Error's are (code, message, step), so the builtin is made without.
    def __new__(cls, *args: object, **kwargs: object) -> FileError:
        return OSError.__new__(cls)

    def __init__(self, code: str, message: str, step: str = "", system_error: int = 0) -> None:
        Error.__init__(self, code, message, step)
        self.args = (message.rstrip(),)
        self.errno = system_error or None  # type: ignore[assignment]  # None, as OSError's
        self.strerror = message.rstrip()

    __str__ = Error.__str__


class ArgumentError(Error, ValueError):
    """A bad argument: a path with a NUL in it, a setting out of its range, ..."""


class ClosedError(Error, ValueError):
    """A call on a list or frame source that has been closed."""


class RangeError(Error, IndexError):
    """A frame number outside the list or the stream."""


class IndexingError(Error):
    """The input can't be indexed: `step` names the step, as the tool's message does."""


class CancelledError(Error):
    """The progress callback asked the indexing to stop."""


class ListError(Error):
    """The list is damaged or belongs to another input."""


class MismatchError(Error):
    """The stream does not count as its list says."""


class DecodeError(Error):
    """The decoder could not give the frame."""


class MissingFrameError(DecodeError):
    """The decoder gave no picture for the frame (FrameSource(missing="error")); the frames
    around it are served."""


class UnsupportedError(Error):
    """The library was built without the frame source."""


class BusyError(Error):
    """Another thread is inside a call on the same frame source."""


class OutOfMemoryError(Error, MemoryError):
    """The library ran out of memory."""


_BY_CODE: dict[str, type[Error]] = {
    "argument": ArgumentError,
    "index": IndexingError,
    "cancelled": CancelledError,
    "list": ListError,
    "range": RangeError,
    "mismatch": MismatchError,
    "decode": DecodeError,
    "memory": OutOfMemoryError,
    "unsupported": UnsupportedError,
    "busy": BusyError,
}

# The library has one result for both failures of a frame; the missing picture is told by its
# message, which the library words the same in every build.
_MISSING_PICTURE = re.compile(r"the decoder gave no picture for frame -?\d+$")

_file_errors: dict[type[OSError], type[FileError]] = {}


def file_error_class(system_error: int) -> type[FileError]:
    """FileError and the OSError subclass for `system_error` in one class, named as that
    builtin, made once per builtin."""
    builtin = type(OSError(system_error, "")) if system_error else OSError
    if builtin is OSError:
        return FileError
    combined = _file_errors.get(builtin)
    if combined is None:
        combined = type(builtin.__name__, (FileError, builtin), {"__module__": "gopscan"})
        _file_errors[builtin] = combined
    return combined


def make_error(code: str, message: str, step: str, system_error: int) -> Error:
    """The exception for a failed call's result name, message, step and errno."""
    if code == "io":
        return file_error_class(system_error)(code, message, step, system_error)
    if code == "decode" and _MISSING_PICTURE.search(message.rstrip()):
        return MissingFrameError(code, message, step)
    return _BY_CODE.get(code, Error)(code, message, step)
