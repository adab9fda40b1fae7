"""A Python host exits cleanly right after Close, and also without it:
every callback and the log are set from Python, so any library thread that
entered Python once the interpreter had begun to shut down would end the
process with "terminate called without an active exception" or a crash.
Each way of ending is run several times, since the tear-down races the
interpreter's exit."""

from __future__ import annotations

from typing import Callable, List

import pytest

from conftest import HostProcess

RUNS = 5

# name -> the host's commands after start (all end by returning from the
# script at once).
ENDINGS = {
    # Close as soon as the room link is up: the gateway link may still be
    # opening, and its log lines come during the exit.
    "close_when_connected": [["wait", "conn", "20"], ["close"]],
    # Close with a room entered and the media up or coming up.
    "close_in_a_room": [["wait", "conn", "20"], ["create", "erin", "1234"],
                        ["wait", "enter_room", "20"], ["close"]],
    # No Close: the library's own exit handler ends the session after the
    # interpreter has finalised.
    "no_close": [["wait", "conn", "20"]],
}


@pytest.mark.parametrize("ending", sorted(ENDINGS))
def test_the_host_exits_cleanly(
        host_process: Callable[..., HostProcess], ending: str) -> None:
    failures: List[str] = []
    for run in range(RUNS):
        host = host_process()
        host.send("start")
        for command in ENDINGS[ending]:
            host.send(*command)
        host.send("exit")
        status = host.exit_status(timeout=60)
        if status != 0 or "terminate called" in host.stderr:
            failures.append(f"run {run}: status {status}\n{host.stderr}")
    assert failures == []
