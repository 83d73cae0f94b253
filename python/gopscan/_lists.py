"""GOP lists: indexing an input, and reading a list from a file or from bytes."""

from __future__ import annotations

import ctypes
import operator
import os
from collections.abc import Callable
from typing import Any, NamedTuple, Union

from gopscan import _library as _c
from gopscan._errors import RangeError

_Path = Union[str, bytes, "os.PathLike[Any]"]


class Entry(NamedTuple):
    """One row of a list: where to decode a group from and which display frames it holds."""
    offset: int
    first_frame: int
    frame_count: int  # negative for a cut-off last group
    sequence_header: int


class Location(NamedTuple):
    """Where decoding must start for a display frame, and how many decoded frames to drop."""
    entry: int
    offset: int
    first_frame: int
    skip: int


class GopList(_c.Handle):
    """A list file, checked as gldump checks it: `source` is a path or the file's bytes.

    len() is the entry count; `entries`, `sequence_headers` (dicts keyed by field name) and
    `bytes(list)` give its contents; locate(n) says where to start decoding display frame n.
    """

    _close_function = "gopscan_list_close"
    _kind = "list"

    stream_size: int
    total_frames: int
    entries: list[Entry]
    sequence_headers: list[dict[str, Any]]

    def __init__(self, source: _Path | bytes | bytearray | memoryview) -> None:
        handle = ctypes.c_void_p()
        if isinstance(source, (bytes, bytearray, memoryview)):
            data = bytes(source)
            _c.check(_c.lib.gopscan_list_open_bytes(data, len(data), ctypes.byref(handle)))
        else:
            _c.check(_c.lib.gopscan_list_open(_c.encode_path(source), ctypes.byref(handle)))
        self._adopt(handle)

    @classmethod
    def _from_handle(cls, handle: ctypes.c_void_p) -> GopList:
        self = cls.__new__(cls)
        self._adopt(handle)
        return self

    def _adopt(self, handle: ctypes.c_void_p) -> None:
        self._handle = handle
        lib = _c.lib
        self.stream_size = lib.gopscan_list_stream_size(handle)
        self.total_frames = lib.gopscan_list_total_frames(handle)
        entry = _c.EntryStruct()
        self.entries = []
        for i in range(lib.gopscan_list_entry_count(handle)):
            _c.check(lib.gopscan_list_entry_sized(handle, i, ctypes.byref(entry),
                                                  ctypes.sizeof(entry)))
            self.entries.append(Entry(entry.offset, entry.first_frame, entry.frame_count,
                                      entry.sequence_header))
        self.sequence_headers = []
        for i in range(lib.gopscan_list_sequence_header_count(handle)):
            header = _c.SequenceHeaderStruct()
            _c.check(lib.gopscan_list_sequence_header(handle, i, ctypes.byref(header)))
            fields: dict[str, Any] = {}
            for name, _ in header._fields_[1:]:
                value = getattr(header, name)
                fields[name] = value if isinstance(value, int) else list(value)
            self.sequence_headers.append(fields)
        size = ctypes.c_size_t()
        data = lib.gopscan_list_bytes(handle, ctypes.byref(size))
        self._bytes = ctypes.string_at(data, size.value)

    def locate(self, frame: int) -> Location:
        """Where decoding must start for display frame `frame`; RangeError (an IndexError)
        outside the list."""
        frame = operator.index(frame)
        location = _c.LocationStruct()
        with self._using() as handle:
            if not _c.in_int64(frame):
                raise RangeError("range", "frame %d is outside the list's frames 0 to %d"
                                 % (frame, self.total_frames - 1))
            _c.check(_c.lib.gopscan_list_locate_sized(handle, frame, ctypes.byref(location),
                                                      ctypes.sizeof(location)))
        return Location(location.entry, location.offset, location.first_frame, location.skip)

    def __len__(self) -> int:
        return len(self.entries)

    def __bytes__(self) -> bytes:
        return self._bytes

    def __repr__(self) -> str:
        return "<gopscan.GopList %d entries %d frames %d bytes of stream%s>" % (
            len(self.entries), self.total_frames, self.stream_size,
            " closed" if self.closed else "")

    def save(self, path: _Path) -> None:
        """Writes the list file to `path`, replacing a file there only once it is whole."""
        encoded = _c.encode_path(path)
        with self._using() as handle:
            _c.check(_c.lib.gopscan_list_write(handle, encoded))

def index(path: _Path, list_path: _Path | None = None, write: bool = True,
          progress: Callable[[int], object] | None = None, probe_window: int | None = None,
          follow_chain: bool | None = None) -> GopList:
    """Indexes `path` as the gopscan tool does and returns its GopList.

    With `write` (the default) the list is also written as the tool writes it: beside the input
    as INPUT-without-suffix.gl, or to `list_path`. `progress(percent)` is called as the scan
    goes; returning True from it cancels (CancelledError). Failures raise gopscan.Error (an
    IndexingError when the input can't be indexed), whose `step` names the failing step as the
    tool's message does. `probe_window` (bytes) and `follow_chain` (numbered continuation
    files) stand in for the stored settings "limit" and "file" for this call; None reads the
    stored one.
    """
    settings = _c.IndexSettingsStruct()
    _c.set_open_settings(settings, probe_window, follow_chain)
    failure: list[BaseException] = []
    if progress is not None:
        callback = progress

        def report(_user: object, percent: int) -> int:
            try:
                return 1 if callback(percent) else 0
            except BaseException as error:  # an exception can't cross C: cancel and re-raise
                failure.append(error)
                return 1
        settings.progress = _c.PROGRESS(report)
    handle = ctypes.c_void_p()
    result = _c.lib.gopscan_index(_c.encode_path(path), ctypes.byref(settings),
                                  ctypes.byref(handle))
    if failure:
        raise failure[0]
    _c.check(result)
    gop_list = GopList._from_handle(handle)
    if write:
        gop_list.save(list_path if list_path is not None else list_name(path))
    return gop_list


def list_name(path: _Path) -> str:
    """The name the tool gives the list of `path`: its last suffix replaced by .gl."""
    encoded = _c.encode_path(path)
    size = _c.lib.gopscan_list_name(encoded, None, 0)
    buffer = ctypes.create_string_buffer(size + 1)
    _c.lib.gopscan_list_name(encoded, buffer, size + 1)
    return os.fsdecode(buffer.value)
