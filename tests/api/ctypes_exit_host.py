"""A ctypes host for the exit test: the same as exit_host.c, in Python.

Usage: ctypes_exit_host.py LIBRARY ROOM_SERVICE_PORT GATEWAY_PORT close|exit

Python finalises its interpreter before the C exit handlers run, and a
thread that calls into it after that is ended: the library must neither
call back into Python then nor be torn down under a thread that is inside
a Python callback.
"""
import ctypes
import sys
import time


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

    # Kept referenced until exit: ctypes frees a callback with its object.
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
    deadline = time.monotonic() + 5
    while state["up"] < 2 and time.monotonic() < deadline:
        time.sleep(0.005)
    if state["connected"] != 0 or state["up"] < 2:
        sys.exit(3)
    if mode == "close":
        lib.Close()
    sys.exit(0)


main()
