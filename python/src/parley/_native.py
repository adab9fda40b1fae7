"""The C interface of libparley.so as one Python object.

`Parley` is the loaded library. Its class body is the binding table: every
export of parley.h is one method decorated with `_export` (the C name and
the kinds of its parameters), every callback one setter decorated with
`_callback` (the C setter, the event name and the kinds of the callback's
arguments). Adding an export or a callback is adding one such method; the
loader, the ctypes prototypes, the trampolines and the event layer all read
the table.

Callbacks: the package makes one ctypes trampoline per callback slot, once,
and never frees it, so no library thread can ever call freed code, also
after Close or while the interpreter shuts down. The trampoline turns the
C arguments into Python values (copying buffers that live only during the
call) and hands them to the host's function and to the listeners (the
asyncio layer is one). At interpreter exit every slot is switched off in
the library before Python finalises, because a library thread that enters
Python after that point is ended by the interpreter in the middle of the
library's code.
"""

from __future__ import annotations

import atexit
import ctypes
import ctypes.util
import functools
import inspect
import logging
import os
import threading
import time
from dataclasses import dataclass
from typing import (Any, Callable, Dict, Iterator, List, Optional, Tuple,
                    TypeVar)

from .records import (
    EnterRoomResult,
    RoomSettings,
    Text,
    _EnterRoomResultStruct,
    _RoomSettingsStruct,
    decode_text,
    encode_text,
)

_log = logging.getLogger("parley")

# The library's SONAME: what the loader finds after `cmake --install` and
# ldconfig, or through LD_LIBRARY_PATH.
_SONAME = "libparley.so.1"
LIBRARY_ENV = "PARLEY_LIBRARY"


class ParleyError(Exception):
    """A call the loaded library cannot serve."""


class LibraryNotFound(ParleyError, OSError):
    """libparley.so could not be found or loaded."""


# --- Parameter kinds of the exports -------------------------------------


@dataclass(frozen=True)
class _Param:
    """How one Python argument becomes one C argument."""

    ctype: Any
    convert: Callable[[Any, str], Any]


def _settings_arg(value: Optional[RoomSettings], name: str) -> Any:
    # None passes NULL, which the library answers with a warning and no
    # request, as in C.
    if value is None:
        return None
    if not isinstance(value, RoomSettings):
        raise TypeError(f"{name} must be a RoomSettings")
    return ctypes.pointer(value.to_struct())


TEXT = _Param(ctypes.c_char_p, encode_text)
INT = _Param(ctypes.c_int, lambda v, name: int(v))
BOOL = _Param(ctypes.c_bool, lambda v, name: bool(v))
SETTINGS = _Param(ctypes.POINTER(_RoomSettingsStruct), _settings_arg)
RESERVED = _Param(ctypes.c_void_p, lambda v, name: None)


# --- Argument kinds of the callbacks --------------------------------------


@dataclass(frozen=True)
class _Arg:
    """How one C callback argument becomes one Python value. The decoding
    runs inside the callback: pointed-to buffers die when it returns."""

    ctype: Any
    decode: Callable[[Any], Any]


C_INT = _Arg(ctypes.c_int, int)
C_TEXT = _Arg(ctypes.c_char_p, decode_text)
C_ENTER_RESULT = _Arg(
    ctypes.POINTER(_EnterRoomResultStruct),
    lambda p: EnterRoomResult.from_struct(p.contents) if p else None,
)


@dataclass(frozen=True)
class ExportSpec:
    c_name: str
    method: str
    params: Tuple[_Param, ...]


@dataclass(frozen=True)
class CallbackSpec:
    setter: str
    method: str
    event: str
    args: Tuple[_Arg, ...]
    # Listeners (the event layer) get every callback but the log.
    broadcast: bool = True


F = TypeVar("F", bound=Callable[..., Any])


def _export(c_name: str, *params: _Param) -> Callable[[F], F]:
    """Binds the decorated stub to the export `c_name`."""

    def wrap(stub: F) -> F:
        signature = inspect.signature(stub)
        names = list(signature.parameters)[1:]
        if len(names) != len(params):
            raise TypeError(f"{stub.__name__}: {len(names)} parameters, "
                            f"{c_name} takes {len(params)}")

        @functools.wraps(stub)
        def call(self: Parley, *args: Any, **kwargs: Any) -> None:
            bound = signature.bind(self, *args, **kwargs)
            bound.apply_defaults()
            values = [
                p.convert(bound.arguments[n], n) for p, n in zip(params, names)
            ]
            self._function(c_name)(*values)

        spec = ExportSpec(c_name, stub.__name__, params)
        call._parley_export = spec  # type: ignore[attr-defined]
        return call  # type: ignore[return-value]

    return wrap


def _callback(setter: str, event: str, *args: _Arg,
              broadcast: bool = True) -> Callable[[F], F]:
    """Binds the decorated setter stub to the C setter `setter`."""

    def wrap(stub: F) -> F:
        spec = CallbackSpec(setter, stub.__name__, event, args, broadcast)

        @functools.wraps(stub)
        def call(self: Parley, fn: Optional[Callable[..., Any]]) -> None:
            self.set_callback(spec.event, fn)

        call._parley_callback = spec  # type: ignore[attr-defined]
        return call  # type: ignore[return-value]

    return wrap


Listener = Callable[[str, Tuple[Any, ...]], None]


class Parley:
    """The loaded libparley.so. Get it with `parley.load()`; one per
    library file per process, since the library holds one session.

    Every method may be called from any thread. Callbacks run on library
    threads; see `set_callback`.
    """

    EXPORTS: Dict[str, ExportSpec]  # C name -> spec, filled below the class
    CALLBACKS: Dict[str, CallbackSpec]  # event name -> spec

    def __init__(self, cdll: ctypes.CDLL, path: str) -> None:
        """Use `parley.load()`: it makes one Parley per library file."""
        self._cdll = cdll
        self.path = path
        # C name -> bound function, or None when this build lacks it.
        self._functions: Dict[str, Any] = {}
        for spec in self.EXPORTS.values():
            self._functions[spec.c_name] = self._bind(
                spec.c_name, [p.ctype for p in spec.params])
        for spec in self.CALLBACKS.values():
            self._functions[spec.setter] = self._bind(
                spec.setter, [self._thunk_type(spec)])
        # Guards the handler and listener tables and the library's slots,
        # so that a slot always holds what the tables say. Never held while
        # a host function runs.
        self._lock = threading.Lock()
        self._handlers: Dict[str, Callable[..., Any]] = {}
        self._listeners: List[Listener] = []
        # The trampolines, made on first use and kept for the life of the
        # process (see _thunk).
        self._thunks: Dict[str, Any] = {}
        # Callbacks running right now, and whether the interpreter is
        # exiting; guarded by _flight_lock.
        self._flight_lock = threading.Lock()
        self._in_flight = 0
        self._exiting = False
        atexit.register(self._at_exit)

    # -- plumbing --------------------------------------------------------

    def _bind(self, name: str, argtypes: List[Any]) -> Any:
        try:
            fn = getattr(self._cdll, name)
        except AttributeError:
            return None
        fn.argtypes = argtypes
        fn.restype = None
        return fn

    def _function(self, c_name: str) -> Any:
        fn = self._functions.get(c_name)
        if fn is None:
            raise ParleyError(f"{self.path} has no export {c_name}")
        return fn

    def has_export(self, c_name: str) -> bool:
        """Whether the loaded library has this export (an older build may
        lack newer ones)."""
        return self._functions.get(c_name) is not None

    @staticmethod
    def _thunk_type(spec: CallbackSpec) -> Any:
        return ctypes.CFUNCTYPE(None, *[a.ctype for a in spec.args])

    def _thunk(self, spec: CallbackSpec) -> Any:
        """The slot's trampoline, made once. An extra reference is taken
        so that not even the interpreter's final clean-up frees it: the
        library may call a slot it read just before the slot was cleared."""
        thunk = self._thunks.get(spec.event)
        if thunk is None:
            thunk = self._thunk_type(spec)(self._trampoline_for(spec))
            ctypes.pythonapi.Py_IncRef(ctypes.py_object(thunk))
            self._thunks[spec.event] = thunk
        return thunk

    def _trampoline_for(self, spec: CallbackSpec) -> Callable[..., None]:
        decoders = [a.decode for a in spec.args]

        def trampoline(*raw: Any) -> None:
            with self._flight_lock:
                if self._exiting:
                    return
                self._in_flight += 1
            try:
                # Copied now: the buffers die when the callback returns.
                args = tuple(d(r) for d, r in zip(decoders, raw))
                handler = self._handlers.get(spec.event)
                listeners = tuple(self._listeners) if spec.broadcast else ()
                if handler is not None:
                    _run(handler, spec.event, args)
                for listener in listeners:
                    _run(listener, spec.event, (spec.event, args))
            except BaseException:  # noqa: B902 - must not reach C
                _log.exception("parley: %s callback failed", spec.event)
            finally:
                with self._flight_lock:
                    self._in_flight -= 1

        return trampoline

    def _sync_slot(self, spec: CallbackSpec) -> None:
        # Called with _lock held. The C setter only stores a pointer; it
        # never calls back, so holding the lock across it is safe.
        setter = self._functions.get(spec.setter)
        if setter is None:
            return
        wanted = spec.event in self._handlers or (
            spec.broadcast and bool(self._listeners))
        if self._exiting:
            wanted = False
        # A null function pointer of the slot's type switches it off.
        setter(self._thunk(spec) if wanted else self._thunk_type(spec)())

    def _at_exit(self) -> None:
        """Switches every slot off while the interpreter still runs and
        waits for callbacks under way. A library thread that reaches a
        trampoline once finalisation has begun is ended by the interpreter
        (pthread_exit) inside the library's code, which aborts the
        process."""
        with self._flight_lock:
            self._exiting = True
        with self._lock:
            for spec in self.CALLBACKS.values():
                self._sync_slot(spec)
        # A thread that read a slot just before it was cleared may still be
        # on its way into the trampoline: give it the interpreter lock
        # briefly, then wait for the callbacks that are running.
        deadline = time.monotonic() + 2.0
        time.sleep(0.02)
        while time.monotonic() < deadline:
            with self._flight_lock:
                if self._in_flight == 0:
                    break
            time.sleep(0.005)

    # -- callbacks -------------------------------------------------------

    def set_callback(self, event: str,
                     fn: Optional[Callable[..., Any]]) -> None:
        """Sets the host's function for one callback by event name (the
        keys of Parley.CALLBACKS); None switches it off. The function gets
        the callback's arguments as Python values and runs on a library
        thread; an exception it raises is logged to the "parley" logger.
        The package keeps the function for as long as it is set."""
        spec = self.CALLBACKS.get(event)
        if spec is None:
            raise KeyError(f"no callback {event!r}")
        with self._lock:
            if fn is None:
                self._handlers.pop(event, None)
            else:
                self._handlers[event] = fn
            self._sync_slot(spec)

    def add_listener(self, listener: Listener) -> None:
        """Adds a function that gets every callback but the log one as
        (event name, arguments), besides the host's own functions. Runs on
        library threads."""
        with self._lock:
            self._listeners.append(listener)
            for spec in self.CALLBACKS.values():
                self._sync_slot(spec)

    def remove_listener(self, listener: Listener) -> None:
        with self._lock:
            self._listeners = [x for x in self._listeners if x != listener]
            for spec in self.CALLBACKS.values():
                self._sync_slot(spec)

    def log_to(self, logger: Optional[logging.Logger] = None) -> None:
        """Sends the library's log lines to a `logging` logger (default
        "parley.native"): severity 0 info, 1 warning, 2 error."""
        target = logger or logging.getLogger("parley.native")
        levels = {0: logging.INFO, 1: logging.WARNING, 2: logging.ERROR}

        def forward(severity: int, file: str, line: int, message: str) -> None:
            target.log(levels.get(severity, logging.ERROR), "%s (%s:%d)",
                       message, file, line)

        self.set_log_callback(forward)

    # -- the exports -----------------------------------------------------
    # Lifecycle.

    @_export("Start", RESERVED)
    def start(self, reserved: None = None) -> None:
        """Starts a session; ConnCallback reports the room link."""

    @_export("Close")
    def close(self) -> None:
        """Ends the session; returns at once, the tear-down goes on."""

    # Entering and leaving a room.

    @_export("CreateRoom", TEXT, INT, SETTINGS)
    def create_room(self, uid: Text, muted: bool,
                    settings: Optional[RoomSettings]) -> None:
        """Creates a room and enters it."""

    @_export("EnterRoom", TEXT, TEXT, TEXT, BOOL)
    def enter_room(self, uid: Text, room_id: Text, room_key: Text,
                   muted: bool = False) -> None:
        """Enters a room."""

    @_export("LeaveRoom")
    def leave_room(self) -> None:
        """Leaves the audio room, then the room."""

    @_export("DestroyRoom")
    def destroy_room(self) -> None:
        """Destroys the room (administrator)."""

    # Administering a room.

    @_export("KickOne", TEXT)
    def kick_one(self, uid: Text) -> None:
        """Kicks a member (administrator)."""

    @_export("MuteOne", TEXT)
    def mute_one(self, uid: Text) -> None:
        """Mutes a member (administrator)."""

    @_export("UnMuteOne", TEXT)
    def unmute_one(self, uid: Text) -> None:
        """Unmutes a member (administrator); the member must speak."""

    @_export("MuteAll")
    def mute_all(self) -> None:
        """Mutes everyone but the administrator."""

    @_export("UnMuteAll")
    def unmute_all(self) -> None:
        """Unmutes everyone (switches no microphone on)."""

    @_export("ChangeAdmin", TEXT)
    def change_admin(self, uid: Text) -> None:
        """Hands the administrator role over."""

    @_export("ChangeRoomSettings", SETTINGS)
    def change_room_settings(self, settings: Optional[RoomSettings]) -> None:
        """New theme, key and join flag for the room."""

    # Meetings.

    @_export("StartMeeting")
    def start_meeting(self) -> None:
        """Starts a meeting (administrator)."""

    @_export("PauseMeeting")
    def pause_meeting(self) -> None:
        """Pauses the meeting."""

    @_export("ContinueMeeting")
    def continue_meeting(self) -> None:
        """Continues a paused meeting."""

    @_export("EndMeeting")
    def end_meeting(self) -> None:
        """Ends the meeting; the room is destroyed after a delay."""

    # Own microphone.

    @_export("Speak")
    def speak(self) -> None:
        """Switches the own microphone on and tells the room."""

    @_export("Silence")
    def silence(self) -> None:
        """Switches the own microphone off and tells the room."""

    # Extensions.

    @_export("SetOption", TEXT, TEXT)
    def set_option(self, name: Text, value: Text) -> None:
        """Overrides a setting for the next start (see README)."""

    def set_options(self, **options: object) -> None:
        """set_option for each keyword; values are turned into texts."""
        for name, value in options.items():
            self.set_option(name, str(value))

    # -- the callback setters --------------------------------------------

    @_callback("SetConnCallback", "conn", C_INT)
    def set_conn_callback(self, fn: Optional[Callable[[int], Any]]) -> None:
        """fn(status): 0 connected, -1 failed; after every attempt."""

    @_callback("SetCreateRoomCallback", "create_room", C_TEXT)
    def set_create_room_callback(
            self, fn: Optional[Callable[[str], Any]]) -> None:
        """fn(room_id)."""

    @_callback("SetEnterRoomCallback", "enter_room", C_ENTER_RESULT)
    def set_enter_room_callback(
            self, fn: Optional[Callable[[EnterRoomResult], Any]]) -> None:
        """fn(result)."""

    @_callback("SetLeaveRoomCallback", "leave_room")
    def set_leave_room_callback(self, fn: Optional[Callable[[], Any]]) -> None:
        """fn()."""

    @_callback("SetKickOneCallback", "kick_one")
    def set_kick_one_callback(self, fn: Optional[Callable[[], Any]]) -> None:
        """fn()."""

    @_callback("SetMutedByAdminEventCallback", "muted_by_admin", C_TEXT)
    def set_muted_by_admin_event_callback(
            self, fn: Optional[Callable[[str], Any]]) -> None:
        """fn(uid)."""

    @_callback("SetUnMutedByAdminEventCallback", "unmuted_by_admin", C_TEXT)
    def set_unmuted_by_admin_event_callback(
            self, fn: Optional[Callable[[str], Any]]) -> None:
        """fn(uid)."""

    @_callback("SetMuteAllEventCallback", "mute_all")
    def set_mute_all_event_callback(
            self, fn: Optional[Callable[[], Any]]) -> None:
        """fn()."""

    @_callback("SetUnMuteAllEventCallback", "unmute_all")
    def set_unmute_all_event_callback(
            self, fn: Optional[Callable[[], Any]]) -> None:
        """fn()."""

    @_callback("SetMutedByUserEventCallback", "muted_by_user", C_TEXT)
    def set_muted_by_user_event_callback(
            self, fn: Optional[Callable[[str], Any]]) -> None:
        """fn(uid)."""

    @_callback("SetUnMutedByUserEventCallback", "unmuted_by_user", C_TEXT)
    def set_unmuted_by_user_event_callback(
            self, fn: Optional[Callable[[str], Any]]) -> None:
        """fn(uid)."""

    @_callback("SetKickEventCallback", "kick", C_TEXT)
    def set_kick_event_callback(
            self, fn: Optional[Callable[[str], Any]]) -> None:
        """fn(uid of the kicked member)."""

    @_callback("SetEnterEventCallback", "enter", C_TEXT)
    def set_enter_event_callback(
            self, fn: Optional[Callable[[str], Any]]) -> None:
        """fn(uid of a participant who joined the audio room)."""

    @_callback("SetLeaveEventCallback", "leave", C_TEXT)
    def set_leave_event_callback(
            self, fn: Optional[Callable[[str], Any]]) -> None:
        """fn(uid)."""

    @_callback("SetNewAdminEventCallback", "new_admin", C_TEXT)
    def set_new_admin_event_callback(
            self, fn: Optional[Callable[[str], Any]]) -> None:
        """fn(uid of the new administrator)."""

    @_callback("SetRoomDestroyedEventCallback", "room_destroyed")
    def set_room_destroyed_event_callback(
            self, fn: Optional[Callable[[], Any]]) -> None:
        """fn()."""

    @_callback("SetMeetingStartEventCallback", "meeting_start")
    def set_meeting_start_event_callback(
            self, fn: Optional[Callable[[], Any]]) -> None:
        """fn()."""

    @_callback("SetMeetingEndEventCallback", "meeting_end")
    def set_meeting_end_event_callback(
            self, fn: Optional[Callable[[], Any]]) -> None:
        """fn()."""

    @_callback("SetMeetingPauseEventCallback", "meeting_pause")
    def set_meeting_pause_event_callback(
            self, fn: Optional[Callable[[], Any]]) -> None:
        """fn()."""

    @_callback("SetMeetingContinueEventCallback", "meeting_continue")
    def set_meeting_continue_event_callback(
            self, fn: Optional[Callable[[], Any]]) -> None:
        """fn()."""

    @_callback("SetChangeRoomSettingsCallback", "change_room_settings")
    def set_change_room_settings_callback(
            self, fn: Optional[Callable[[], Any]]) -> None:
        """fn()."""

    @_callback("SetChangeSettingsEventCallback", "change_settings", C_TEXT)
    def set_change_settings_event_callback(
            self, fn: Optional[Callable[[str], Any]]) -> None:
        """fn(new room theme)."""

    # What hosts expect beyond the room: who is talking, levels, statistics,
    # the whole roster and audio devices.

    @_export("GetStats", INT)
    def get_stats(self, interval_ms: int) -> None:
        """Statistics to the stats callback: 0 once, >0 every interval_ms,
        <0 stops."""

    @_export("ListAudioDevices")
    def list_audio_devices(self) -> None:
        """The capture and playback devices to the device-list callback."""

    @_export("SetCaptureDevice", TEXT)
    def set_capture_device(self, device_id: Text) -> None:
        """Chooses the microphone by id; "" or "default" follows the
        system's default. Switches at once during a call."""

    @_export("SetPlaybackDevice", TEXT)
    def set_playback_device(self, device_id: Text) -> None:
        """Chooses the output device by id; "" or "default" follows the
        system's default. Switches at once during a call."""

    @_callback("SetParticipantsCallback", "participants", C_TEXT)
    def set_participants_callback(
            self, fn: Optional[Callable[[str], Any]]) -> None:
        """fn(the whole participant list as JSON), before the entry
        record."""

    @_callback("SetTalkingEventCallback", "talking", C_TEXT, C_INT)
    def set_talking_event_callback(
            self, fn: Optional[Callable[[str, int], Any]]) -> None:
        """fn(uid, talking)."""

    @_callback("SetLocalLevelCallback", "local_level", C_INT)
    def set_local_level_callback(
            self, fn: Optional[Callable[[int], Any]]) -> None:
        """fn(level of what is sent, in dBov)."""

    @_callback("SetStatsCallback", "stats", C_TEXT)
    def set_stats_callback(self, fn: Optional[Callable[[str], Any]]) -> None:
        """fn(statistics as compact JSON)."""

    @_callback("SetDeviceListCallback", "device_list", C_TEXT)
    def set_device_list_callback(
            self, fn: Optional[Callable[[str], Any]]) -> None:
        """fn(JSON array of {id, kind, name})."""

    @_callback("SetDeviceChangeCallback", "device_change", C_TEXT, C_INT)
    def set_device_change_callback(
            self, fn: Optional[Callable[[str, int], Any]]) -> None:
        """fn(device as JSON, added)."""

    @_callback("SetLinkStateCallback", "link_state", C_INT, C_INT, C_TEXT)
    def set_link_state_callback(
            self, fn: Optional[Callable[[int, int, str], Any]]) -> None:
        """fn(link, state, reason): PARLEY_LINK_* and PARLEY_LINK_STATE_*
        of parley.h."""

    @_callback("SetRequestRefusedCallback", "request_refused", C_INT, C_INT)
    def set_request_refused_callback(
            self, fn: Optional[Callable[[int, int], Any]]) -> None:
        """fn(request code, reason): the room service refused a request of
        this host; reason is one of the PARLEY_REFUSED_* constants."""

    @_callback("SetLogCallback", "log", C_INT, C_TEXT, C_INT, C_TEXT,
               broadcast=False)
    def set_log_callback(
            self, fn: Optional[Callable[[int, str, int, str], Any]]) -> None:
        """fn(severity, file, line, message); None restores the library's
        own sink (standard error)."""


def _run(fn: Callable[..., Any], event: str, args: Tuple[Any, ...]) -> None:
    try:
        fn(*args)
    except Exception:
        _log.exception("parley: the %s callback raised", event)


Parley.EXPORTS = {
    s.c_name: s
    for s in (getattr(v, "_parley_export", None)
              for v in vars(Parley).values())
    if s is not None
}
Parley.CALLBACKS = {
    s.event: s
    for s in (getattr(v, "_parley_callback", None)
              for v in vars(Parley).values())
    if s is not None
}


# --- Finding the library ------------------------------------------------

_loaded: Dict[str, Parley] = {}
_load_lock = threading.Lock()


class _DlInfo(ctypes.Structure):
    _fields_ = [("dli_fname", ctypes.c_char_p), ("dli_fbase", ctypes.c_void_p),
                ("dli_sname", ctypes.c_char_p), ("dli_saddr", ctypes.c_void_p)]


def _file_of(cdll: ctypes.CDLL, fallback: str) -> str:
    """The file the loader opened for `cdll`, so that one library reached
    by two names (SONAME, path, link) is bound once."""
    try:
        dladdr = ctypes.CDLL(None).dladdr
        dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(_DlInfo)]
        info = _DlInfo()
        address = ctypes.cast(cdll.Start, ctypes.c_void_p)
        if dladdr(address, ctypes.byref(info)) and info.dli_fname:
            return os.path.realpath(os.fsdecode(info.dli_fname))
    except (AttributeError, OSError):
        pass
    return os.path.realpath(fallback) if os.sep in fallback else fallback


def candidates(path: Optional[str] = None) -> Iterator[str]:
    """What `load` tries, in order: `path`; else $PARLEY_LIBRARY; else the
    SONAME through the dynamic loader's own search (LD_LIBRARY_PATH, the
    runpath, the ldconfig cache, the default folders), then what
    ctypes.util.find_library finds."""
    if path:
        yield os.fspath(path)
        return
    env = os.environ.get(LIBRARY_ENV)
    if env:
        yield env
        return
    yield _SONAME
    # Runs ldconfig and the compiler, so only when the SONAME failed.
    found = ctypes.util.find_library("parley")
    if found and found != _SONAME:
        yield found


def load(path: Optional[str] = None) -> Parley:
    """The library, bound once per file (see `candidates` for the search).
    Raises LibraryNotFound with what was tried."""
    errors = []
    with _load_lock:
        for candidate in candidates(path):
            try:
                cdll = ctypes.CDLL(candidate)
            except OSError as e:
                errors.append(f"{candidate}: {e}")
                continue
            key = _file_of(cdll, candidate)
            if key not in _loaded:
                _loaded[key] = Parley(cdll, key)
            return _loaded[key]
    raise LibraryNotFound(
        "libparley not found; pass its path to load(), set "
        f"{LIBRARY_ENV}, or install it where the loader looks ("
        + "; ".join(errors) + ")")
