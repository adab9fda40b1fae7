"""Rooms driven from Python against the real parley-roomd and Janus: this
process is one participant through the asyncio layer, a room_host.py
process (the plain thread API) is the other. Runs inside scripts/netns-run.
"""

from __future__ import annotations

import asyncio
import subprocess
from pathlib import Path
from typing import Any, Callable, Coroutine, List, Optional, Tuple, TypeVar

import pytest

import parley
from parley.aio import (EntryRefused, Event, RoomClient, RoomLinkFailed,
                        SessionClosed)

from conftest import HostProcess, Roomd, free_port

T = TypeVar("T")


def run(coroutine: Callable[[], Coroutine[Any, Any, T]]) -> T:
    return asyncio.run(coroutine())


SETTINGS = parley.RoomSettings("alice's room", "1234",
                               allow_join_in_meeting=True)


def test_a_room_from_create_to_kick(
        library: parley.Parley, roomd: Roomd,
        host_process: Callable[..., HostProcess]) -> None:
    """alice here creates a room, bob (another process) enters with its id
    and key, alice starts a meeting, changes the settings, speaks, mutes
    and then kicks bob; each request's future resolves with its completion,
    bob sees each action, mute before kick, and both leave cleanly."""
    bob = host_process()

    async def scenario() -> List[Event]:
        async with RoomClient(library) as alice:
            # Two streams: one to wait on, one that records everything.
            stream = alice.events()
            record = alice.events()
            await alice.start()
            room_id, entry = await alice.create_room("alice", SETTINGS)
            assert len(room_id) == 6 and room_id.isdigit()
            assert (entry.result, entry.room_theme, entry.room_admin,
                    entry.allow_join_in_meeting) == (
                        0, "alice's room", "alice", True)

            bob.send("start")
            assert bob.wait_for("conn") == [0]
            bob.send("enter", "bob", room_id, "1234")
            (bob_entry,) = bob.wait_for("enter_room")
            assert (bob_entry["result"], bob_entry["room_admin"],
                    bob_entry["nums_of_participants"]) == (0, "alice", 2)
            # The gateway tells alice that bob joined the audio room.
            await stream.next("enter", where=lambda e: e.value == "bob")

            # Requests completed by a broadcast event, by the settings
            # answer, and by the event naming alice herself.
            await alice.start_meeting()
            assert bob.wait_for("meeting_start") == []
            await alice.change_room_settings(parley.RoomSettings(
                "new theme", "1234", allow_join_in_meeting=True))
            assert bob.wait_for("change_settings") == ["new theme"]
            await alice.speak()
            assert bob.wait_for("unmuted_by_user",
                                lambda args: args == ["alice"]) == ["alice"]

            await alice.mute_one("bob")
            assert bob.wait_for("muted_by_admin") == ["bob"]
            await alice.kick_one("bob")
            assert bob.wait_for("kick") == ["bob"]
            # Mute reached bob before the kick, as alice sent them.
            names = [e["event"] for e in bob.seen]
            assert names.index("muted_by_admin") < names.index("kick")
            bob.send("close")
            bob.send("exit")

            await alice.leave_room()
            seen = []
            record.close()
            async for event in record:
                seen.append(event)
            return seen

    events = run(scenario)
    names = [e.name for e in events]
    # What alice's stream saw of her own requests, in order.
    order = [n for n in names if n in (
        "conn", "create_room", "enter_room", "muted_by_admin", "kick_one",
        "kick", "leave_room")]
    assert order == ["conn", "create_room", "enter_room", "muted_by_admin",
                     "kick_one", "kick", "leave_room"]
    assert bob.exit_status() == 0, bob.stderr
    assert "terminate called" not in bob.stderr
    assert roomd.wait_for_log("uid alice left room")


@pytest.mark.parametrize("room, key, code", [
    ("000000", "1234", parley.EnterResult.NO_SUCH_ROOM),
    (None, "9999", parley.EnterResult.WRONG_KEY),
    (None, "1234", parley.EnterResult.ALREADY_IN_ROOM),
])
def test_a_refused_entry_raises_with_the_result(
        library: parley.Parley, host_process: Callable[..., HostProcess],
        room: str, key: str, code: int) -> None:
    """The future of enter_room fails with EntryRefused carrying the
    library's record: its code and nothing else."""
    carol = host_process()
    carol.send("start")
    carol.wait_for("conn")
    carol.send("create", "carol", "1234")
    (room_id,) = carol.wait_for("create_room")
    carol.wait_for("enter_room")
    # ALREADY_IN_ROOM: this process enters under carol's own uid.
    uid = "carol" if code == parley.EnterResult.ALREADY_IN_ROOM else "dave"

    async def scenario() -> EntryRefused:
        async with RoomClient(library) as dave:
            await dave.start()
            with pytest.raises(EntryRefused) as refused:
                await dave.enter_room(uid, room or room_id, key)
            return refused.value

    refused = run(scenario)
    assert refused.result == parley.EnterRoomResult(code)
    carol.send("close")
    carol.send("exit")
    assert carol.exit_status() == 0, carol.stderr


def test_start_fails_when_the_room_service_refuses(
        library: parley.Parley) -> None:
    port = free_port()  # nothing listens there
    library.set_option("room_service_port", str(port))

    async def scenario() -> None:
        async with RoomClient(library) as client:
            with pytest.raises(RoomLinkFailed):
                await client.start(timeout=20)

    run(scenario)


def test_close_fails_waiting_requests_and_ends_streams(
        library: parley.Parley) -> None:
    """A request without a completion callback (an administrative one
    from a host in no room, which the room service refuses with an
    answer only RequestRefusedCallback reports) waits until close(),
    which fails it; the event stream ends; the client refuses new
    requests."""

    async def scenario() -> None:
        client = RoomClient(library)
        stream = client.events()
        await client.start()
        waiting = asyncio.ensure_future(client.mute_all())
        await asyncio.sleep(0.3)
        assert not waiting.done()
        await client.close()
        with pytest.raises(SessionClosed):
            await waiting
        # Link-state reports come and go with the links; not pinned here.
        assert [e.name async for e in stream
                if e.name != "link_state"] == ["conn", "request_refused"]
        with pytest.raises(SessionClosed):
            await client.mute_all()

    run(scenario)


def test_an_unanswered_request_times_out(library: parley.Parley) -> None:
    async def scenario() -> None:
        async with RoomClient(library) as client:
            await client.start()
            with pytest.raises(asyncio.TimeoutError):
                await client.start_meeting(timeout=0.5)
            # The timed-out waiter is gone: a later event completes nothing.
            assert client._waiters == []

    run(scenario)


def _openssl(*args: str) -> None:
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def _certificate(folder: Path, name: str,
                 ca: Optional[Tuple[Path, Path]] = None) -> Tuple[Path, Path]:
    """A P-256 certificate for 127.0.0.1: self-signed (a CA of its own)
    without `ca`, else signed by it. Returns (certificate, key)."""
    cert, key = folder / f"{name}.pem", folder / f"{name}.key"
    new_key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
               "-nodes", "-keyout", str(key), "-subj", f"/CN={name}"]
    if ca is None:
        _openssl("req", "-x509", *new_key, "-out", str(cert), "-days", "2",
                 "-addext", "subjectAltName=IP:127.0.0.1")
        return cert, key
    request = folder / f"{name}.csr"
    extensions = folder / f"{name}.ext"
    extensions.write_text("subjectAltName=IP:127.0.0.1\n")
    _openssl("req", *new_key, "-out", str(request))
    _openssl("x509", "-req", "-in", str(request), "-CA", str(ca[0]),
             "-CAkey", str(ca[1]), "-CAcreateserial", "-days", "2",
             "-out", str(cert), "-extfile", str(extensions))
    return cert, key


@pytest.mark.parametrize("trusted", [True, False])
def test_start_over_tls_verifies_the_service(
        library: parley.Parley, tmp_path: Path, trusted: bool) -> None:
    """The TLS options pass through set_options as any other (an integer
    becomes "1"); the link comes up against the CA that signed the
    service's certificate and fails against another."""
    ca = _certificate(tmp_path, "ca")
    other_ca = _certificate(tmp_path, "other-ca")
    served = _certificate(tmp_path, "roomd", ca=ca)
    service = Roomd(tmp_path, ["--tls-cert", str(served[0]),
                               "--tls-key", str(served[1])])
    library.set_options(room_service_port=service.port, room_service_tls=1,
                        room_service_ca=str(ca[0] if trusted else other_ca[0]))

    async def scenario() -> None:
        async with RoomClient(library) as client:
            if trusted:
                await client.start(timeout=20)
            else:
                with pytest.raises(RoomLinkFailed):
                    await client.start(timeout=20)

    try:
        run(scenario)
        if trusted:
            assert "tls handshake failed" not in service.log()
        else:
            assert service.wait_for_log("tls handshake failed")
    finally:
        library.set_options(room_service_tls=0, room_service_ca="")
        service.stop()
