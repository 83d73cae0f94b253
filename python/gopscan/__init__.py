"""gopscan: index MPEG-1 and MPEG-2 video, read GOP lists, get decoded frames by number.

    import gopscan
    gopscan.index("movie.vob")                  # writes movie.gl, returns the GopList
    with gopscan.GopList("movie.gl") as gl:
        print(gl.total_frames, gl.locate(1000))
    with gopscan.FrameSource("movie.vob") as frames:
        y, cb, cr = frames[1000].planes         # numpy.asarray(y): a (height, width) view
        for frame in frames[0:100:10]:          # decoded one by one, as asked for
            ...

Frames are numbered in display order from 0. The module is ctypes over libgopscan: the library
the GOPSCAN_LIBRARY variable names, else the one of the prefix CMake installed the module in,
else one in the package's folder, else the system loader's libgopscan.so.1.

Every failure raises a subclass of gopscan.Error; where Python has a builtin for the failure it
is also that builtin: FileError is the OSError subclass its errno selects (FileNotFoundError,
...), ArgumentError and ClosedError are ValueError, RangeError is IndexError, OutOfMemoryError
is MemoryError. A frame the decoder gives no picture for raises MissingFrameError.
"""

from gopscan._errors import (ArgumentError, BusyError, CancelledError, ClosedError, DecodeError,
                             Error, FileError, IndexingError, ListError, MismatchError,
                             MissingFrameError, OutOfMemoryError, RangeError, UnsupportedError)
from gopscan._frames import Frame, FrameRange, FrameSource, Plane, StreamInfo
from gopscan._library import version
from gopscan._lists import Entry, GopList, Location, index, list_name

__all__ = ["ArgumentError", "BusyError", "CancelledError", "ClosedError", "DecodeError", "Entry",
           "Error", "FileError", "Frame", "FrameRange", "FrameSource", "GopList", "IndexingError",
           "ListError", "Location", "MismatchError", "MissingFrameError", "OutOfMemoryError",
           "Plane", "RangeError", "StreamInfo", "UnsupportedError", "index", "list_name",
           "version"]

# Shown as gopscan.NAME in tracebacks and reprs, where users find them.
for _name in __all__:
    _value = globals()[_name]
    if isinstance(_value, type):
        _value.__module__ = __name__
del _name, _value
