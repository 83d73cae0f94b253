"""gopscan: index MPEG-1 and MPEG-2 video, read GOP lists, get decoded frames by number.

    import gopscan
    gopscan.index("movie.vob")                  # writes movie.gl, returns the GopList
    with gopscan.GopList("movie.gl") as gl:
        print(gl.total_frames, gl.locate(1000))
    with gopscan.FrameSource("movie.vob") as frames:
        y, cb, cr = frames[1000].planes         # bytes of height x width, or numpy arrays

Frames are numbered in display order from 0. The module is ctypes over libgopscan: the
library of the prefix it is installed in, or the one the GOPSCAN_LIBRARY variable names.
"""

from gopscan._library import Error, version
from gopscan._lists import Entry, GopList, Location, index
from gopscan._frames import Frame, FrameSource, StreamInfo

__all__ = ["Entry", "Error", "Frame", "FrameSource", "GopList", "Location", "StreamInfo",
           "index", "version"]
