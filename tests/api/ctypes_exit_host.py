"""A ctypes host for the exit test: the same as exit_host.c, in Python.

Usage: ctypes_exit_host.py LIBRARY ROOM_SERVICE_PORT GATEWAY_PORT MODE

  close   -- Close, then exit at once;
  atexit  -- exit at once with Close registered through Python's atexit;
  exit    -- exit at once without Close;
  guard   -- release the library's exit guard in sys, as the interpreter
             does when it clears its modules, then make the library log a
             line: it must not reach the Python callback (exit status 4
             if it does), and the host then exits without Close.

Python finalises its interpreter before the C exit handlers run, and ends
a thread that calls into it after that with a forced unwind: the library
must let such a thread go without aborting the process, and once Close has
returned no library thread is inside Python or will call into it.
"""
import atexit
import ctypes
import random
import sys
import time

callbacks = []


def main():
    lib = ctypes.CDLL(sys.argv[1])
    room_port, gateway_port, mode = sys.argv[2:5]
    state = {"connected": -2, "up": 0, "log": 0}

    conn_type = ctypes.CFUNCTYPE(None, ctypes.c_int)
    link_type = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_int,
                                 ctypes.c_char_p)
    log_type = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_char_p,
                                ctypes.c_int, ctypes.c_char_p)

    def on_conn(status):
        state["connected"] = status

    def on_link(link, link_state, reason):
        if link_state == 1:
            state["up"] += 1

    def on_log(severity, file, line, message):
        state["log"] += 1

    # Kept referenced for the life of the process (a module global): ctypes
    # frees a callback with its object, and the frame of main goes before
    # Python's exit hooks run.
    global callbacks
    callbacks = [conn_type(on_conn), link_type(on_link), log_type(on_log)]
    options = {
        "room_service_host": "127.0.0.1", "room_service_port": room_port,
        "gateway_host": "127.0.0.1", "gateway_port": gateway_port,
        "heartbeat_ms": "5", "keepalive_first_ms": "5",
        "keepalive_period_ms": "5", "log_level": "info",
    }
    for name, value in options.items():
        lib.SetOption(name.encode(), value.encode())
    lib.SetLogCallback(callbacks[2])
    lib.SetConnCallback(callbacks[0])
    lib.SetLinkStateCallback(callbacks[1])
    lib.Start(None)
    # The room link up, and a moment of 0-20 ms, different each run, in
    # which the rest of the session comes up (the gateway link opens or
    # fails): the exit meets the library's threads at every stage.
    deadline = time.monotonic() + 5
    while state["connected"] != 0 and time.monotonic() < deadline:
        time.sleep(0.005)
    if state["connected"] != 0:
        sys.exit(3)
    time.sleep(random.uniform(0, 0.02))
    if mode == "close":
        lib.Close()
    elif mode == "atexit":
        atexit.register(lib.Close)
    elif mode == "guard":
        del sys._parley_exit_guard
        before = state["log"]
        lib.SetOption(b"no_such_option", b"1")  # a warning, on this thread
        if state["log"] != before:
            sys.exit(4)
    sys.exit(0)


main()
