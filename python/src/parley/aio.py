"""asyncio layer over the library: requests as coroutines that finish with
the callback reporting their completion, and every callback as an event of
an async iterator.

    async with RoomClient() as client:
        await client.start()
        room_id, entry = await client.create_room("alice", RoomSettings(
            "alice's room", "1234", allow_join_in_meeting=True))
        async for event in client.events():
            print(event.name, event.args)

Callbacks arrive on library threads; the client hands each one to its
event loop with call_soon_threadsafe, and everything below runs on the
loop. The library reports no failure of an administrative request: one the
room service refuses never completes, so every request takes a time-out.
A connection failure (ConnCallback -1) fails every request that is still
waiting, since the room link has lost it.
"""

from __future__ import annotations

import asyncio
from dataclasses import dataclass
from typing import Any, Callable, List, Optional, Tuple

from ._native import Parley, ParleyError, load
from .records import (EnterRoomResult, RoomSettings, Text, decode_text,
                      encode_text)

DEFAULT_TIMEOUT = 30.0


@dataclass(frozen=True)
class Event:
    """One callback: its event name (Parley.CALLBACKS) and its arguments."""

    name: str
    args: Tuple[Any, ...] = ()

    @property
    def value(self) -> Any:
        """The one argument of the callback, or None for those without."""
        return self.args[0] if self.args else None


class SessionClosed(ParleyError):
    """The client was closed while a request waited."""


class EntryRefused(ParleyError):
    """The room service or the gateway refused the entry."""

    def __init__(self, result: EnterRoomResult,
                 room_id: Optional[str] = None) -> None:
        super().__init__(f"entry refused: {result.result}")
        self.result = result
        self.room_id = room_id


class RoomLinkFailed(ParleyError, ConnectionError):
    """The room link could not connect (ConnCallback -1)."""


_END = object()


class EventStream:
    """The events from the moment `RoomClient.events()` was called until
    the client is closed. Iterate it with `async for`."""

    def __init__(self, client: RoomClient) -> None:
        self._client = client
        self._queue: asyncio.Queue[Any] = asyncio.Queue()

    def __aiter__(self) -> EventStream:
        return self

    async def __anext__(self) -> Event:
        item = await self._queue.get()
        if item is _END:
            # Later calls end too.
            self._queue.put_nowait(_END)
            raise StopAsyncIteration
        return item  # type: ignore[no-any-return]

    async def next(self, name: Optional[str] = None,
                   timeout: Optional[float] = DEFAULT_TIMEOUT,
                   where: Optional[Callable[[Event], bool]] = None) -> Event:
        """The next event (of that name, and for which `where` is true),
        skipping others; raises asyncio.TimeoutError, or StopAsyncIteration
        once the client is closed."""

        async def wanted() -> Event:
            async for event in self:
                if (name is None or event.name == name) and (
                        where is None or where(event)):
                    return event
            raise StopAsyncIteration

        return await asyncio.wait_for(wanted(), timeout)

    def close(self) -> None:
        """Stops this stream (the client's other streams go on)."""
        client = self._client
        client._streams = [s for s in client._streams if s is not self]
        self._queue.put_nowait(_END)


@dataclass
class _Waiter:
    name: str
    where: Optional[Callable[[Tuple[Any, ...]], bool]]
    future: asyncio.Future[Tuple[Any, ...]]
    # Fails when the room link reports a failed connection.
    link_bound: bool = True


class RoomClient:
    """A session of the library driven from one asyncio event loop.

    The library holds one session per process, so only one open RoomClient
    may use a library at a time. The client registers as a listener of the
    library: the host's own callbacks set with Parley.set_*_callback keep
    working beside it.
    """

    def __init__(self, library: Optional[Parley] = None, *,
                 loop: Optional[asyncio.AbstractEventLoop] = None) -> None:
        self.library = library if library is not None else load()
        self._loop = loop or asyncio.get_running_loop()
        self._waiters: List[_Waiter] = []
        self._streams: List[EventStream] = []
        self._closed = False
        self.uid: Optional[str] = None
        self.room_id: Optional[str] = None
        self.library.add_listener(self._on_callback)

    # -- from library threads --------------------------------------------

    def _on_callback(self, name: str, args: Tuple[Any, ...]) -> None:
        # Library thread: nothing here but the hand-over to the loop.
        try:
            self._loop.call_soon_threadsafe(self._dispatch, Event(name, args))
        except RuntimeError:
            pass  # the loop is closed; nobody is waiting any more

    # -- on the loop -----------------------------------------------------

    def _dispatch(self, event: Event) -> None:
        if self._closed:
            return
        for stream in self._streams:
            stream._queue.put_nowait(event)
        if event.name == "create_room" and event.args:
            self.room_id = event.value
        for waiter in list(self._waiters):
            if waiter.future.done():
                self._waiters.remove(waiter)
                continue
            if waiter.name == event.name and (
                    waiter.where is None or waiter.where(event.args)):
                waiter.future.set_result(event.args)
                self._waiters.remove(waiter)
                # One completion per event: two equal requests wait for two.
                break
        if event.name == "conn" and event.value != 0:
            failure = RoomLinkFailed(
                "the room link failed to connect; waiting requests are lost")
            for waiter in list(self._waiters):
                if waiter.link_bound:
                    if not waiter.future.done():
                        waiter.future.set_exception(failure)
                    self._waiters.remove(waiter)

    def _expect(self, name: str,
                where: Optional[Callable[[Tuple[Any, ...]], bool]] = None,
                link_bound: bool = True) -> _Waiter:
        if self._closed:
            raise SessionClosed("the client is closed")
        waiter = _Waiter(name, where, self._loop.create_future(), link_bound)
        self._waiters.append(waiter)
        return waiter

    async def _wait(self, waiter: _Waiter,
                    timeout: Optional[float]) -> Tuple[Any, ...]:
        try:
            return await asyncio.wait_for(asyncio.shield(waiter.future),
                                          timeout)
        finally:
            if waiter in self._waiters and not waiter.future.done():
                waiter.future.cancel()
                self._waiters.remove(waiter)

    async def _request(self, call: Callable[[], None], name: str,
                       where: Optional[Callable[[Tuple[Any, ...]], bool]],
                       timeout: Optional[float]) -> Tuple[Any, ...]:
        # The waiter exists before the call: the completion may come on
        # another thread before the call has even returned.
        waiter = self._expect(name, where)
        try:
            call()
        except BaseException:
            self._waiters.remove(waiter)
            raise
        return await self._wait(waiter, timeout)

    def _uid_is(self, uid: Text) -> Callable[[Tuple[Any, ...]], bool]:
        text = decode_text(encode_text(uid, "uid"))
        return lambda args: bool(args) and args[0] == text

    # -- events ----------------------------------------------------------

    def events(self) -> EventStream:
        """Every callback from now on as an Event, until close()."""
        if self._closed:
            raise SessionClosed("the client is closed")
        stream = EventStream(self)
        self._streams.append(stream)
        return stream

    # -- lifecycle -------------------------------------------------------

    async def start(self, timeout: Optional[float] = DEFAULT_TIMEOUT) -> None:
        """Starts the session and waits for the room link to connect;
        RoomLinkFailed when it cannot."""
        waiter = self._expect("conn", link_bound=False)
        self.library.start()
        (status,) = await self._wait(waiter, timeout)
        if status != 0:
            raise RoomLinkFailed(f"the room link did not connect ({status})")

    async def close(self) -> None:
        """Closes the session (Close returns at once; the library ends it in
        the background) and fails every request still waiting."""
        if self._closed:
            return
        self.library.close()
        self._closed = True
        self.library.remove_listener(self._on_callback)
        for waiter in self._waiters:
            if not waiter.future.done():
                waiter.future.set_exception(SessionClosed("closed"))
        self._waiters.clear()
        for stream in self._streams:
            stream._queue.put_nowait(_END)
        self._streams.clear()

    async def __aenter__(self) -> RoomClient:
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.close()

    # -- rooms -----------------------------------------------------------

    async def create_room(
            self, uid: Text, settings: RoomSettings, muted: bool = False,
            timeout: Optional[float] = DEFAULT_TIMEOUT,
    ) -> Tuple[str, EnterRoomResult]:
        """Creates a room and enters it; (room id, entry). EntryRefused when
        the entry that follows the creation is refused."""
        created = self._expect("create_room")
        entered = self._expect("enter_room")
        self.uid = decode_text(encode_text(uid, "uid"))
        try:
            self.library.create_room(uid, muted, settings)
            (result,) = await self._wait(entered, timeout)
        finally:
            # The creation's own report is read here or dropped; it is never
            # awaited on its own.
            if created in self._waiters:
                self._waiters.remove(created)
            if entered in self._waiters:
                self._waiters.remove(entered)
            room_id: Optional[str] = None
            if created.future.done() and not created.future.cancelled():
                if created.future.exception() is None:
                    room_id = created.future.result()[0]
            else:
                created.future.cancel()
        if not result.entered:
            raise EntryRefused(result, room_id)
        return room_id or "", result

    async def enter_room(self, uid: Text, room_id: Text, room_key: Text,
                         muted: bool = False,
                         timeout: Optional[float] = DEFAULT_TIMEOUT,
                         ) -> EnterRoomResult:
        """Enters a room; EntryRefused with the result on a refusal."""
        self.uid = decode_text(encode_text(uid, "uid"))
        (result,) = await self._request(
            lambda: self.library.enter_room(uid, room_id, room_key, muted),
            "enter_room", None, timeout)
        if not result.entered:
            raise EntryRefused(result, decode_text(encode_text(room_id, "")))
        self.room_id = decode_text(encode_text(room_id, "room_id"))
        return result  # type: ignore[no-any-return]

    async def leave_room(self,
                         timeout: Optional[float] = DEFAULT_TIMEOUT) -> None:
        await self._request(self.library.leave_room, "leave_room", None,
                            timeout)

    async def destroy_room(self,
                           timeout: Optional[float] = DEFAULT_TIMEOUT) -> None:
        await self._request(self.library.destroy_room, "room_destroyed", None,
                            timeout)

    # -- administration --------------------------------------------------

    async def kick_one(self, uid: Text,
                       timeout: Optional[float] = DEFAULT_TIMEOUT) -> None:
        await self._request(lambda: self.library.kick_one(uid), "kick_one",
                            None, timeout)

    async def mute_one(self, uid: Text,
                       timeout: Optional[float] = DEFAULT_TIMEOUT) -> None:
        await self._request(lambda: self.library.mute_one(uid),
                            "muted_by_admin", self._uid_is(uid), timeout)

    async def unmute_one(self, uid: Text,
                         timeout: Optional[float] = DEFAULT_TIMEOUT) -> None:
        await self._request(lambda: self.library.unmute_one(uid),
                            "unmuted_by_admin", self._uid_is(uid), timeout)

    async def mute_all(self,
                       timeout: Optional[float] = DEFAULT_TIMEOUT) -> None:
        await self._request(self.library.mute_all, "mute_all", None, timeout)

    async def unmute_all(self,
                         timeout: Optional[float] = DEFAULT_TIMEOUT) -> None:
        await self._request(self.library.unmute_all, "unmute_all", None,
                            timeout)

    async def change_admin(self, uid: Text,
                           timeout: Optional[float] = DEFAULT_TIMEOUT) -> None:
        await self._request(lambda: self.library.change_admin(uid),
                            "new_admin", self._uid_is(uid), timeout)

    async def change_room_settings(
            self, settings: RoomSettings,
            timeout: Optional[float] = DEFAULT_TIMEOUT) -> None:
        await self._request(
            lambda: self.library.change_room_settings(settings),
            "change_room_settings", None, timeout)

    # -- meetings --------------------------------------------------------

    async def start_meeting(
            self, timeout: Optional[float] = DEFAULT_TIMEOUT) -> None:
        await self._request(self.library.start_meeting, "meeting_start", None,
                            timeout)

    async def pause_meeting(
            self, timeout: Optional[float] = DEFAULT_TIMEOUT) -> None:
        await self._request(self.library.pause_meeting, "meeting_pause", None,
                            timeout)

    async def continue_meeting(
            self, timeout: Optional[float] = DEFAULT_TIMEOUT) -> None:
        await self._request(self.library.continue_meeting, "meeting_continue",
                            None, timeout)

    async def end_meeting(self,
                          timeout: Optional[float] = DEFAULT_TIMEOUT) -> None:
        await self._request(self.library.end_meeting, "meeting_end", None,
                            timeout)

    # -- own microphone --------------------------------------------------

    async def speak(self, timeout: Optional[float] = DEFAULT_TIMEOUT) -> None:
        """Switches the microphone on; done when the room reports it."""
        await self._request(self.library.speak, "unmuted_by_user",
                            self._own_uid(), timeout)

    async def silence(self,
                      timeout: Optional[float] = DEFAULT_TIMEOUT) -> None:
        await self._request(self.library.silence, "muted_by_user",
                            self._own_uid(), timeout)

    def _own_uid(self) -> Callable[[Tuple[Any, ...]], bool]:
        if self.uid is None:
            raise ParleyError("not in a room: create or enter one first")
        return self._uid_is(self.uid)

