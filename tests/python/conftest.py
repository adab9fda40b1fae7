"""Fixtures of the Python package's suites: the library under test, the
real parley-roomd and Janus (started on free ports and stopped by PID), and
Python host processes that drive their own session through the package.

Environment (set by CTest): PARLEY_LIBRARY (the built libparley.so),
PARLEY_SOURCE_DIR, PARLEY_BINARY_DIR. The media suites run inside
scripts/netns-run, where Janus and the library meet on 127.0.0.2.
"""

from __future__ import annotations

import json
import os
import queue
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence

import pytest

SOURCE_DIR = Path(os.environ.get("PARLEY_SOURCE_DIR",
                                 Path(__file__).resolve().parents[2]))
BINARY_DIR = Path(os.environ.get("PARLEY_BINARY_DIR", SOURCE_DIR / "build"))
HERE = Path(__file__).resolve().parent
ICE_ADDRESS = "127.0.0.2"


def library_path() -> str:
    return os.environ.get("PARLEY_LIBRARY", str(BINARY_DIR / "libparley.so"))


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def accepts(port: int, timeout: float) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.02)
    return False


def stop(process: subprocess.Popen[Any], grace: float = 5.0) -> Optional[int]:
    """SIGTERM, then SIGKILL after the grace period; the exit status."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    return process.returncode


class Roomd:
    """parley-roomd on 127.0.0.1 and a port of its choosing."""

    def __init__(self, scratch: Path, extra: Sequence[str] = ()) -> None:
        self.log_path = scratch / "roomd.log"
        binary = BINARY_DIR / "server" / "parley-roomd"
        self._log = open(self.log_path, "wb")
        self.process = subprocess.Popen(
            [str(binary), "--listen", "127.0.0.1:0", "--log-level", "info",
             *extra],
            stdout=subprocess.PIPE, stderr=self._log, stdin=subprocess.DEVNULL)
        assert self.process.stdout is not None
        # The first line of its output is the port it listens on.
        line = self.process.stdout.readline().decode().strip()
        if not line.isdigit():
            stop(self.process)
            raise RuntimeError(f"parley-roomd did not start: {self.log()}")
        self.port = int(line)

    def log(self) -> str:
        return self.log_path.read_text(errors="replace")

    def wait_for_log(self, text: str, timeout: float = 10.0) -> bool:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log():
                return True
            time.sleep(0.02)
        return False

    def stop(self) -> None:
        stop(self.process)
        self._log.close()


class Janus:
    """Janus with the configuration of deploy/janus/ in a scratch folder,
    WebSocket on 127.0.0.1 and a free port, ICE on 127.0.0.2."""

    NAMES = ("janus.jcfg", "janus.transport.websockets.jcfg",
             "janus.plugin.audiobridge.jcfg")

    def __init__(self, scratch: Path) -> None:
        self.dir = scratch / "janus"
        self.dir.mkdir()
        self.log_path = self.dir / "janus.log"
        for _ in range(3):  # a port taken between choosing and binding
            self.port = free_port()
            self._write_config()
            log = open(self.log_path, "wb")
            # A sanitizer runtime preloaded for the library under test is
            # not Janus's business.
            env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
            self.process = subprocess.Popen(
                ["janus", "-F", str(self.dir), "-C",
                 str(self.dir / "janus.jcfg")], env=env,
                stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            log.close()
            if self._wait_started(15.0):
                return
            stop(self.process)
        raise RuntimeError(f"janus did not start: {self.log()[-3000:]}")

    def _write_config(self) -> None:
        values = {
            "@CONFIG_DIR@": str(self.dir), "@SESSION_TIMEOUT@": "60",
            "@DEBUG_LEVEL@": "4", "@ICE_ADDRESS@": ICE_ADDRESS,
            "@WS_HOST@": "127.0.0.1", "@WS_PORT@": str(self.port),
        }
        for name in self.NAMES:
            text = (SOURCE_DIR / "deploy" / "janus" / f"{name}.in").read_text()
            for key, value in values.items():
                text = text.replace(key, value)
            (self.dir / name).write_text(text)

    def _wait_started(self, timeout: float) -> bool:
        # Our own Janus answers, not a stranger on the port: its log names
        # the port once the WebSocket server runs.
        deadline = time.monotonic() + timeout
        marker = f"server started (port {self.port})"
        while time.monotonic() < deadline and self.process.poll() is None:
            if marker in self.log() and accepts(self.port, 1.0):
                return True
            time.sleep(0.05)
        return False

    def log(self) -> str:
        return self.log_path.read_text(errors="replace")

    def status(self) -> str:
        """Whether Janus still runs and takes connections, for a failure's
        message; its log's end once it has exited."""
        code = self.process.poll()
        if code is not None:
            return f"janus exited with {code}; log: {self.log()[-3000:]}"
        return ("janus runs and " +
                ("accepts" if accepts(self.port, 1.0) else "refuses") +
                f" connections on port {self.port}")

    def stop(self) -> None:
        stop(self.process)


@pytest.fixture(scope="session")
def scratch() -> Iterator[Path]:
    with tempfile.TemporaryDirectory(prefix="parley-python-") as d:
        yield Path(d)


@pytest.fixture(scope="session")
def roomd(scratch: Path) -> Iterator[Roomd]:
    service = Roomd(scratch)
    yield service
    service.stop()


@pytest.fixture(scope="session")
def janus(scratch: Path) -> Iterator[Janus]:
    gateway = Janus(scratch)
    yield gateway
    exited = gateway.process.poll() is not None
    status = gateway.status()
    gateway.stop()
    # Every test after it lost its gateway: said once, with the log.
    assert not exited, status


def session_options(roomd_port: int, janus_port: int) -> Dict[str, str]:
    """The options of a session against the two services, with a silent
    test tone for a microphone and no speakers."""
    return {
        "room_service_host": "127.0.0.1",
        "room_service_port": str(roomd_port),
        "gateway_host": "127.0.0.1",
        "gateway_port": str(janus_port),
        "ice_addresses": ICE_ADDRESS,
        "audio_source": "audiotestsrc is-live=true wave=silence",
        "audio_sink": "fakesink",
    }


@pytest.fixture
def library(roomd: Roomd, janus: Janus) -> Any:
    """The package's library in this process, set up for the services."""
    import parley

    lib = parley.load(library_path())
    lib.set_options(**session_options(roomd.port, janus.port))
    return lib


class HostProcess:
    """A Python host in a process of its own (room_host.py): takes one
    command a line and prints every callback as one JSON line."""

    def __init__(self, roomd_port: int, janus_port: int,
                 extra_env: Optional[Dict[str, str]] = None,
                 context: Callable[[], str] = lambda: "") -> None:
        # What a failure's message adds about the services.
        self.context = context
        env = dict(os.environ)
        env.update(extra_env or {})
        env["PARLEY_LIBRARY"] = library_path()
        env["PARLEY_HOST_OPTIONS"] = json.dumps(
            session_options(roomd_port, janus_port))
        self.process = subprocess.Popen(
            [sys.executable, str(HERE / "room_host.py")], env=env,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True, bufsize=1)
        self.events: "queue.Queue[Optional[Dict[str, Any]]]" = queue.Queue()
        self.seen: List[Dict[str, Any]] = []
        self.stderr = ""
        threading.Thread(target=self._read, daemon=True).start()
        self._stderr_reader = threading.Thread(target=self._read_stderr,
                                               daemon=True)
        self._stderr_reader.start()

    def _read(self) -> None:
        assert self.process.stdout is not None
        for line in self.process.stdout:
            self.events.put(json.loads(line))
        self.events.put(None)

    def _read_stderr(self) -> None:
        assert self.process.stderr is not None
        self.stderr = self.process.stderr.read()

    def send(self, *words: str) -> None:
        assert self.process.stdin is not None
        self.process.stdin.write(json.dumps(list(words)) + "\n")
        self.process.stdin.flush()

    def wait_for(self, event: str,
                 where: Callable[[List[Any]], bool] = lambda args: True,
                 timeout: float = 20.0) -> List[Any]:
        """The arguments of the next `event` for which `where` holds;
        events passed over are kept in `seen`."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            try:
                item = self.events.get(timeout=max(left, 0))
            except queue.Empty:
                item = {"event": "timeout", "args": []}
            if item is None or item["event"] == "timeout":
                raise AssertionError(
                    f"no {event}; saw {self.seen}; stderr: {self.stderr}; "
                    f"{self.context()}")
            self.seen.append(item)
            if item["event"] == event and where(item["args"]):
                return list(item["args"])

    def exit_status(self, timeout: float = 30.0) -> Optional[int]:
        """Waits for the exit (stopping the host after `timeout`); `stderr`
        is complete afterwards."""
        try:
            status: Optional[int] = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            status = stop(self.process)
        self._stderr_reader.join(10)
        return status

    def kill(self) -> None:
        stop(self.process)


@pytest.fixture
def host_process(roomd: Roomd, janus: Janus) -> Iterator[
        Callable[..., HostProcess]]:
    started: List[HostProcess] = []

    def make(**extra_env: str) -> HostProcess:
        host = HostProcess(roomd.port, janus.port, extra_env, janus.status)
        started.append(host)
        return host

    yield make
    for host in started:
        host.kill()
