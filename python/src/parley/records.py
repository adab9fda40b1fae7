"""The two records of the C interface, as Python objects.

`RoomSettings` is what `create_room` and `change_room_settings` send;
`EnterRoomResult` is what the enter-room callback reports. Each has a
ctypes twin laid out as in parley.h (84 and 624 bytes, 4-byte alignment);
the twins are private, the dataclasses are what a host handles.

Texts cross the interface as bytes without any character-set conversion.
A `str` is encoded as UTF-8 (with surrogateescape, so bytes that came in
undecodable go back out unchanged); `bytes` are passed as they are.
"""

from __future__ import annotations

import ctypes
import enum
import json
from dataclasses import dataclass
from typing import Any, Union

Text = Union[str, bytes]

_ENCODING = "utf-8"
_ERRORS = "surrogateescape"


def encode_text(value: Text | None, what: str) -> bytes:
    """The bytes of a text argument; None is the empty text.

    A NUL inside the text would silently cut it short on the library's side,
    so it is refused here.
    """
    if value is None:
        return b""
    if isinstance(value, bytes):
        data = value
    else:
        data = value.encode(_ENCODING, _ERRORS)
    if b"\0" in data:
        raise ValueError(f"{what} contains a NUL byte")
    return data


def decode_text(data: bytes | None) -> str:
    """A text from the library as str; undecodable bytes survive as
    surrogates (encode_text gives them back unchanged)."""
    return (data or b"").decode(_ENCODING, _ERRORS)


class EnterResult(enum.IntEnum):
    """Values of EnterRoomResult.result."""

    ENTERED = 0
    NO_SUCH_ROOM = -1
    WRONG_KEY = -2
    MEETING_RUNNING = -3
    ALREADY_IN_ROOM = -4
    ROOM_FULL = -5
    GATEWAY_REFUSED = -6
    # A text too long for its field or holding control bytes, refused by
    # the library before sending or by the room service (newer libraries).
    INVALID_REQUEST = -7
    NOT_CONNECTED = -8
    TIMED_OUT = -9
    GATEWAY_LOST = -10
    MEDIA_FAILED = -11


class Link(enum.IntEnum):
    """The `link` of the link-state callback."""

    ROOM_SERVICE = 0
    GATEWAY = 1
    MEDIA = 2


class LinkState(enum.IntEnum):
    """The `state` of the link-state callback."""

    CONNECTING = 0
    UP = 1
    RECONNECTING = 2
    DOWN = 3


class _RoomSettingsStruct(ctypes.Structure):
    _fields_ = [
        ("room_theme", ctypes.c_char * 64),
        ("room_key", ctypes.c_char * 16),
        ("allow_join_in_meeting", ctypes.c_int32),
    ]


class _EnterRoomResultStruct(ctypes.Structure):
    _fields_ = [
        ("result", ctypes.c_int32),
        ("room_theme", ctypes.c_char * 64),
        ("is_meeting", ctypes.c_int32),
        ("allow_join_in_meeting", ctypes.c_int32),
        ("nums_of_participants", ctypes.c_int32),
        ("room_admin", ctypes.c_char * 32),
        ("participants", ctypes.c_char * 512),
    ]


# The sizes parley.h asserts; a mismatch means this module and the header
# disagree, and every call with a record would read or write past it.
ROOM_SETTINGS_SIZE = 84
ENTER_ROOM_RESULT_SIZE = 624
if (
    ctypes.sizeof(_RoomSettingsStruct) != ROOM_SETTINGS_SIZE
    or ctypes.sizeof(_EnterRoomResultStruct) != ENTER_ROOM_RESULT_SIZE
):  # pragma: no cover - only on an ABI this package does not know
    raise ImportError("parley: record layouts do not match parley.h")


def _field(value: Text, size: int, what: str) -> bytes:
    # The field keeps its terminating NUL, as a C host fills it. A longer
    # text is refused rather than cut, since a cut room key would lock the
    # host out of its own room.
    data = encode_text(value, what)
    if len(data) > size - 1:
        raise ValueError(
            f"{what} is {len(data)} bytes; at most {size - 1} fit")
    return data


@dataclass
class RoomSettings:
    """What a room is created with or changed to (C `RoomSettings`)."""

    room_theme: Text = ""
    room_key: Text = ""
    allow_join_in_meeting: bool = False

    def to_struct(self) -> _RoomSettingsStruct:
        """The C record; raises ValueError for a text that does not fit."""
        record = _RoomSettingsStruct()
        record.room_theme = _field(self.room_theme, 64, "room_theme")
        record.room_key = _field(self.room_key, 16, "room_key")
        record.allow_join_in_meeting = 1 if self.allow_join_in_meeting else 0
        return record


def _raw_text(field: bytes) -> str:
    # ctypes gives a char-array field as the bytes before its first NUL.
    return decode_text(field)


@dataclass(frozen=True)
class EnterRoomResult:
    """The outcome of entering a room (C `EnterRoomResult`).

    On a refusal only `result` is set; the other fields are empty.
    """

    result: int
    room_theme: str = ""
    is_meeting: bool = False
    allow_join_in_meeting: bool = False
    nums_of_participants: int = 0
    room_admin: str = ""
    participants: str = ""

    @property
    def entered(self) -> bool:
        return self.result == EnterResult.ENTERED

    def participant_list(self) -> Any:
        """The room service's participant list, parsed (None if empty)."""
        return json.loads(self.participants) if self.participants else None

    @classmethod
    def from_struct(cls, record: _EnterRoomResultStruct) -> EnterRoomResult:
        return cls(
            result=int(record.result),
            room_theme=_raw_text(record.room_theme),
            is_meeting=record.is_meeting != 0,
            allow_join_in_meeting=record.allow_join_in_meeting != 0,
            nums_of_participants=int(record.nums_of_participants),
            room_admin=_raw_text(record.room_admin),
            participants=_raw_text(record.participants),
        )
