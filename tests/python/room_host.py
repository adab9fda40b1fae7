"""A host process on the package's plain (thread) API, for the suites: a
second participant beside the test process, and the host whose exit is
checked. Reads one command a line from standard input, a JSON list of
words, and prints every callback as one JSON line {"event", "args"} on
standard output; the library's log lines go to standard error through the
package's log callback.

Commands: ["start"], ["create", uid, key], ["enter", uid, room_id, key],
["leave"], ["speak"], ["close"], ["wait", event, seconds] (exit status 3
if it does not come), ["exit"] (returns from the script at once, whatever
runs). End of input is ["exit"].

Environment: PARLEY_LIBRARY, PARLEY_HOST_OPTIONS (JSON object of options).
"""

from __future__ import annotations

import json
import os
import sys
import threading
from typing import Any, List

import parley

_print_lock = threading.Lock()
_seen = threading.Condition()
_events: List[str] = []


def _emit(event: str, args: List[Any]) -> None:
    line = json.dumps({"event": event, "args": args})
    with _print_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()
    with _seen:
        _events.append(event)
        _seen.notify_all()


def _plain(value: Any) -> Any:
    if isinstance(value, parley.EnterRoomResult):
        return value.__dict__
    return value


def main() -> int:
    lib = parley.load()
    for name, value in json.loads(
            os.environ.get("PARLEY_HOST_OPTIONS", "{}")).items():
        lib.set_option(name, value)

    def log(severity: int, file: str, line: int, message: str) -> None:
        with _print_lock:
            sys.stderr.write(f"{'IWE'[min(severity, 2)]} {file}:{line} "
                             f"{message}\n")

    lib.set_log_callback(log)
    # Every callback but the log one, through the table: a host that sets
    # them all, as the exit check needs.
    for event, spec in lib.CALLBACKS.items():
        if spec.broadcast:
            lib.set_callback(event, lambda *a, _e=event: _emit(
                _e, [_plain(x) for x in a]))

    for line in sys.stdin:
        words = json.loads(line)
        command = words[0]
        if command == "start":
            lib.start()
        elif command == "create":
            lib.create_room(words[1], False, parley.RoomSettings(
                f"{words[1]}'s room", words[2], allow_join_in_meeting=True))
        elif command == "enter":
            lib.enter_room(words[1], words[2], words[3], False)
        elif command == "leave":
            lib.leave_room()
        elif command == "speak":
            lib.speak()
        elif command == "close":
            lib.close()
        elif command == "wait":
            with _seen:
                if not _seen.wait_for(lambda: words[1] in _events,
                                      float(words[2])):
                    return 3
        elif command == "exit":
            return 0
        else:
            sys.stderr.write(f"unknown command {words}\n")
            return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
