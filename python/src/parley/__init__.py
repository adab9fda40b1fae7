"""Parley for Python: audio meeting rooms through libparley.so.

    import parley
    lib = parley.load()            # path, $PARLEY_LIBRARY, or the loader
    lib.set_conn_callback(print)
    lib.start()

`parley.aio.RoomClient` wraps the same library for asyncio: futures for
request results and the callbacks as an async iterator of events.
"""

from ._native import (
    LIBRARY_ENV,
    CallbackSpec,
    ExportSpec,
    LibraryNotFound,
    Parley,
    ParleyError,
    candidates,
    load,
)
from .records import EnterResult, EnterRoomResult, Link, LinkState, RoomSettings

__all__ = [
    "LIBRARY_ENV",
    "CallbackSpec",
    "EnterResult",
    "Link",
    "LinkState",
    "EnterRoomResult",
    "ExportSpec",
    "LibraryNotFound",
    "Parley",
    "ParleyError",
    "RoomSettings",
    "candidates",
    "load",
]

__version__ = "1.0.0"
