"""The package against the header and the built library, without a
session: the binding table covers parley.h, the ctypes records match the C
compiler's layout, records convert as the C interface reads them, the
library is found as documented, and callbacks set from Python stay alive
and are switched off at exit."""

from __future__ import annotations

import ctypes
import gc
import logging
import os
import re
import subprocess
import sys
from pathlib import Path
from typing import Any, Dict, List, Tuple

import pytest

import parley
from parley import records
from parley._native import (BOOL, C_ENTER_RESULT, C_INT, C_TEXT, INT,
                            RESERVED, SETTINGS, TEXT)

from conftest import SOURCE_DIR, library_path

HEADER = SOURCE_DIR / "api" / "parley.h"


@pytest.fixture(scope="module")
def lib() -> parley.Parley:
    return parley.load(library_path())


def header_text() -> str:
    # Without comments, so that a name in a comment is not read as code.
    text = HEADER.read_text()
    return re.sub(r"/\*.*?\*/", " ", text, flags=re.S)


def header_exports() -> Dict[str, List[str]]:
    """Export name -> parameter types, as declared."""
    found = {}
    for name, params in re.findall(
            r"PARLEY_EXPORT\s+void\s+(\w+)\s*\(([^)]*)\)", header_text()):
        types = [re.sub(r"\s*\b\w+$", "", p.strip()).replace(" *", "*")
                 for p in params.split(",") if p.strip() not in ("", "void")]
        found[name] = [re.sub(r"\s+", " ", t) for t in types]
    return found


def header_callback_types() -> Dict[str, List[str]]:
    """Callback type name -> argument types."""
    found = {}
    for name, params in re.findall(
            r"typedef\s+void\s*\(\*\s*(\w+)\)\s*\(([^)]*)\)", header_text()):
        types = [re.sub(r"\s*\b\w+$", "", p.strip()).replace(" *", "*")
                 for p in params.split(",") if p.strip() not in ("", "void")]
        found[name] = [re.sub(r"\s+", " ", t) for t in types]
    return found


# How the C parameter types of the header map to the package's kinds.
PARAM_KINDS = {"const char*": TEXT, "int": INT, "bool": BOOL,
               "const RoomSettings*": SETTINGS, "void*": RESERVED}
ARG_KINDS = {"int": C_INT, "const char*": C_TEXT,
             "const EnterRoomResult*": C_ENTER_RESULT}


def test_the_binding_table_is_the_header() -> None:
    """Every export of parley.h is bound with its parameter kinds, every
    setter takes the callback type whose arguments its trampoline decodes,
    and the package binds nothing the header lacks."""
    exports = header_exports()
    callback_types = header_callback_types()
    bound = {spec.c_name: spec for spec in parley.Parley.EXPORTS.values()}
    setters = {spec.setter: spec for spec in parley.Parley.CALLBACKS.values()}
    unbound = set(exports) - set(bound) - set(setters)
    assert not unbound, (
        f"exports of parley.h without an entry in parley.Parley: {unbound}")
    assert set(bound) | set(setters) == set(exports)
    assert not set(bound) & set(setters)
    for name, spec in bound.items():
        kinds = [PARAM_KINDS[t] for t in exports[name]]
        assert kinds == list(spec.params), name
    for name, spec in setters.items():
        (callback_type,) = exports[name]
        assert [ARG_KINDS[t] for t in callback_types[callback_type]] == list(
            spec.args), name
    # The 41 functions of the interface and the two extensions at least.
    assert len(exports) >= 43


def test_the_built_library_has_every_bound_export(lib: parley.Parley) -> None:
    missing = [name for name in list(lib.EXPORTS) +
               [s.setter for s in lib.CALLBACKS.values()]
               if not lib.has_export(name)]
    assert missing == []


def read_layout() -> Dict[Tuple[str, str], Tuple[int, int]]:
    program = os.environ.get("PARLEY_RECORD_LAYOUT")
    if not program:
        pytest.skip("PARLEY_RECORD_LAYOUT names no layout program")
    out = subprocess.run([program], check=True, capture_output=True,
                         text=True).stdout
    layout = {}
    for line in out.splitlines():
        record, field, offset, size = line.split()
        layout[(record, field)] = (int(offset), int(size))
    return layout


@pytest.mark.parametrize("struct, record", [
    (records._RoomSettingsStruct, "RoomSettings"),
    (records._EnterRoomResultStruct, "EnterRoomResult"),
])
def test_record_layout_is_the_c_compilers(struct: Any, record: str) -> None:
    layout = read_layout()
    c_fields = {f: v for (r, f), v in layout.items()
                if r == record and f != "-"}
    py_fields = {name: (getattr(struct, name).offset,
                        getattr(struct, name).size)
                 for name, _ in struct._fields_}
    assert py_fields == c_fields
    assert ctypes.sizeof(struct) == layout[(record, "-")][1]
    assert ctypes.sizeof(struct) == {"RoomSettings": 84,
                                     "EnterRoomResult": 624}[record]


@pytest.mark.parametrize("settings, theme, key, allow", [
    (parley.RoomSettings("t", "1234", True), b"t", b"1234", 1),
    # The longest texts that leave the terminating NUL.
    (parley.RoomSettings("x" * 63, "k" * 15), b"x" * 63, b"k" * 15, 0),
    # Texts are bytes: UTF-8 for str, bytes as they are, and bytes that
    # are not UTF-8 survive a round trip through str.
    (parley.RoomSettings("Café", b"\xff\x01"), "Café".encode(), b"\xff\x01",
     0),
    (parley.RoomSettings(b"\xff".decode("utf-8", "surrogateescape")),
     b"\xff", b"", 0),
])
def test_room_settings_become_the_c_record(
        settings: parley.RoomSettings, theme: bytes, key: bytes,
        allow: int) -> None:
    record = settings.to_struct()
    assert (record.room_theme, record.room_key,
            record.allow_join_in_meeting) == (theme, key, allow)


@pytest.mark.parametrize("settings, message", [
    (parley.RoomSettings("x" * 64), "room_theme is 64 bytes; at most 63"),
    (parley.RoomSettings("t", "k" * 16), "room_key is 16 bytes; at most 15"),
    # Multi-byte characters count in bytes.
    (parley.RoomSettings("é" * 32), "room_theme is 64 bytes"),
    # The library would stop at the NUL and make a room with another key.
    (parley.RoomSettings("t", "12\x0034"), "room_key contains a NUL"),
])
def test_room_settings_that_do_not_fit_are_refused(
        settings: parley.RoomSettings, message: str) -> None:
    with pytest.raises(ValueError, match=message):
        settings.to_struct()


def test_a_text_argument_with_a_nul_is_refused(lib: parley.Parley) -> None:
    with pytest.raises(ValueError, match="uid contains a NUL"):
        lib.kick_one("bob\0alice")


def test_enter_result_has_every_code_of_the_header() -> None:
    codes = dict(re.findall(r"PARLEY_(\w+)\s*=\s*(-?\d+)", header_text()))
    links = {k: v for k, v in codes.items() if k.startswith("LINK_")}
    # The PARLEY_REFUSED_* reasons are another enum, RequestRefusedCallback's.
    results = {k: v for k, v in codes.items()
               if not k.startswith("LINK_") and not k.startswith("REFUSED_")}
    assert results, "no result codes found in parley.h"
    assert {name: int(value) for name, value in results.items()} == {
        name: int(parley.EnterResult[name]) for name in results}
    # The link-state constants, as Link and LinkState.
    assert links, "no link-state constants found in parley.h"
    for name, value in links.items():
        if name.startswith("LINK_STATE_"):
            member = parley.LinkState[name[len("LINK_STATE_"):]]
        else:
            member = parley.Link[name[len("LINK_"):]]
        assert int(member) == int(value), name


def test_enter_room_result_is_read_from_the_c_record() -> None:
    record = records._EnterRoomResultStruct()
    record.result = 0
    record.room_theme = b"alice's room"
    record.is_meeting = 7
    record.allow_join_in_meeting = 1
    record.nums_of_participants = 2
    record.room_admin = b"a" * 31
    record.participants = b'[{"uid":"alice"},{"uid":"bob"}]\n'
    result = parley.EnterRoomResult.from_struct(record)
    assert result == parley.EnterRoomResult(
        0, "alice's room", True, True, 2, "a" * 31,
        '[{"uid":"alice"},{"uid":"bob"}]\n')
    assert result.entered
    assert result.participant_list() == [{"uid": "alice"}, {"uid": "bob"}]

    refused = parley.EnterRoomResult.from_struct(
        records._EnterRoomResultStruct(result=-2))
    assert refused == parley.EnterRoomResult(parley.EnterResult.WRONG_KEY)
    assert not refused.entered and refused.participant_list() is None


# --- finding the library ------------------------------------------------


def run_python(code: str, **env: str) -> subprocess.CompletedProcess[str]:
    full = dict(os.environ)
    full.pop("PARLEY_LIBRARY", None)
    full.update(env)
    return subprocess.run([sys.executable, "-c", code], env=full,
                          capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("code, env, expected", [
    # An explicit path wins over the environment.
    ("parley.load(LIB).path", {"PARLEY_LIBRARY": "/nonexistent/libparley.so"},
     "real"),
    ("parley.load().path", {"PARLEY_LIBRARY": "LIB"}, "real"),
    # Then the loader's own search, here through LD_LIBRARY_PATH.
    ("parley.load().path", {"LD_LIBRARY_PATH": "DIR"}, "real"),
    # The same file by two names is one binding.
    ("parley.load(LIB) is parley.load(os.path.join(DIR, 'libparley.so.1'))",
     {}, "True"),
])
def test_the_library_is_found(code: str, env: Dict[str, str],
                              expected: str) -> None:
    lib = library_path()
    directory = str(Path(lib).resolve().parent)
    env = {k: v.replace("LIB", lib).replace("DIR", directory)
           for k, v in env.items()}
    result = run_python(
        f"import os, parley; LIB={lib!r}; DIR={directory!r}; print({code})",
        **env)
    assert result.returncode == 0, result.stderr
    want = os.path.realpath(lib) if expected == "real" else expected
    assert result.stdout.strip() == want


def test_a_missing_library_is_reported_with_what_was_tried() -> None:
    result = run_python(
        "import parley\n"
        "try:\n    parley.load('/nonexistent/libparley.so')\n"
        "except parley.LibraryNotFound as e:\n    print(e)\n")
    assert result.returncode == 0, result.stderr
    assert "/nonexistent/libparley.so" in result.stdout
    assert "PARLEY_LIBRARY" in result.stdout


# --- callbacks ------------------------------------------------------------
# SetOption refuses an unknown name with a warning on the calling thread,
# which drives the log callback without a session.


def provoke_log_line(lib: parley.Parley, name: str = "no_such_option") -> None:
    lib.set_option(name, "x")


def test_a_callback_lives_as_long_as_it_is_set(lib: parley.Parley) -> None:
    lines: List[Tuple[int, str]] = []
    # The only reference to the function is the package's.
    lib.set_log_callback(lambda sev, file, line, msg: lines.append((sev, msg)))
    gc.collect()
    provoke_log_line(lib, "first_unknown")
    assert lines == [(1, 'SetOption: unknown option "first_unknown" '
                         'refused; parley.h lists the options')]
    lib.set_log_callback(None)


def test_switching_a_callback_off_restores_the_library_sink(
        lib: parley.Parley, capfd: pytest.CaptureFixture[str]) -> None:
    lines: List[str] = []
    lib.set_log_callback(lambda *a: lines.append(a[3]))
    lib.set_log_callback(None)
    provoke_log_line(lib, "after_off")
    assert lines == []
    assert 'unknown option "after_off"' in capfd.readouterr().err


def test_a_raising_callback_is_logged_not_raised(
        lib: parley.Parley, caplog: pytest.LogCaptureFixture) -> None:
    def boom(*args: Any) -> None:
        raise RuntimeError("host bug")

    lib.set_log_callback(boom)
    with caplog.at_level(logging.ERROR, logger="parley"):
        provoke_log_line(lib)
    lib.set_log_callback(None)
    assert any("host bug" in (r.exc_text or "") or
               (r.exc_info and "host bug" in str(r.exc_info[1]))
               for r in caplog.records)


def test_log_to_sends_library_lines_to_logging(
        lib: parley.Parley, caplog: pytest.LogCaptureFixture) -> None:
    lib.log_to()
    with caplog.at_level(logging.INFO, logger="parley.native"):
        provoke_log_line(lib, "via_logging")
    lib.set_log_callback(None)
    (record,) = [r for r in caplog.records if "via_logging" in r.getMessage()]
    assert record.levelno == logging.WARNING
    assert "settings.cc" in record.getMessage()


def test_listeners_get_events_but_not_log_lines(lib: parley.Parley) -> None:
    heard: List[str] = []
    listener = lambda name, args: heard.append(name)  # noqa: E731
    lib.add_listener(listener)
    try:
        provoke_log_line(lib)
    finally:
        lib.remove_listener(listener)
    assert heard == []
    with pytest.raises(KeyError):
        lib.set_callback("no_such_event", print)


def test_at_exit_every_slot_is_switched_off() -> None:
    """The exit handler clears the library's slots while Python still runs:
    a line logged after it goes to the library's own sink, not to Python."""
    result = run_python(
        "import parley, sys\n"
        f"lib = parley.load({library_path()!r})\n"
        "lib.set_log_callback(lambda *a: print('python got', a[3]))\n"
        "lib.set_option('before_exit', 'x')\n"
        "lib._at_exit()\n"
        "lib.set_option('after_exit', 'x')\n")
    assert result.returncode == 0, result.stderr
    assert ('python got SetOption: unknown option "before_exit"'
            in result.stdout)
    assert "after_exit" not in result.stdout
    assert 'unknown option "after_exit"' in result.stderr
