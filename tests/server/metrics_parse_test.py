#!/usr/bin/python3
"""parley-roomd's /metrics read by Prometheus's own text parser.

The C++ suites read /metrics with a strict reader of our own; this reads it
with the parser of the Python client library (Debian python3-prometheus-
client), so that a misreading of the format shared by our writer and our
reader cannot pass. Starts parley-roomd on loopback, makes a connection
that is closed for a bad length prefix, scrapes, parses and checks every
family's type and the counts that connection made.
"""
import os
import re
import socket
import subprocess
import sys
import time
import urllib.request

from prometheus_client.parser import text_string_to_metric_families

EXPECTED = {
    # family name as the parser gives it (counters without "_total")
    "parley_roomd_connections": "gauge",
    "parley_roomd_connections_accepted": "counter",
    "parley_roomd_connections_closed": "counter",
    "parley_roomd_rooms": "gauge",
    "parley_roomd_members": "gauge",
    "parley_roomd_requests": "counter",
    "parley_roomd_refusals": "counter",
    "parley_roomd_events_sent": "counter",
    "parley_roomd_received_bytes": "counter",
    "parley_roomd_sent_bytes": "counter",
    "parley_roomd_malformed_frames": "counter",
    "parley_roomd_tls_handshakes_failed": "counter",
    "parley_roomd_event_loop_lag_seconds": "histogram",
    "parley_roomd_rate_limited": "counter",
    "parley_roomd_open_fds": "gauge",
    "parley_roomd_max_fds": "gauge",
}


def main():
    binary = os.path.join(os.environ.get("PARLEY_BINARY_DIR", "."), "server",
                          "parley-roomd")
    roomd = subprocess.Popen(
        [binary, "--listen", "127.0.0.1:0", "--metrics", "127.0.0.1:0"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        metrics_port = None
        while metrics_port is None:
            line = roomd.stderr.readline()
            if not line:
                sys.exit("parley-roomd ended before its metrics line")
            match = re.search(r"metrics listening on 127\.0\.0\.1:(\d+)", line)
            if match:
                metrics_port = int(match.group(1))
        room_port = int(roomd.stdout.readline())

        # A length prefix far out of bounds: the connection is closed.
        with socket.create_connection(("127.0.0.1", room_port)) as client:
            client.sendall(b"\xff\xff\xff\xf0KKKRRR")
            client.settimeout(5)
            assert client.recv(16) == b"", "connection not closed"

        url = "http://127.0.0.1:%d/metrics" % metrics_port
        deadline = time.monotonic() + 5
        while True:
            with urllib.request.urlopen(url, timeout=5) as response:
                text = response.read().decode("utf-8")
            families = {f.name: f for f in text_string_to_metric_families(text)}
            samples = {(s.name, tuple(sorted(s.labels.items()))): s.value
                       for f in families.values() for s in f.samples}
            closed = samples.get(("parley_roomd_connections_closed_total",
                                  (("reason", "malformed_frame"),)))
            if closed == 1 or time.monotonic() > deadline:
                break
            time.sleep(0.02)

        types = {name: f.type for name, f in families.items()}
        assert types == EXPECTED, "families differ: %r" % types
        assert closed == 1, "closed{malformed_frame} = %r" % closed
        for name, value in (("parley_roomd_connections_accepted_total", 1),
                            ("parley_roomd_malformed_frames_total", 1),
                            ("parley_roomd_received_bytes_total", 10),
                            ("parley_roomd_connections", 0)):
            assert samples[(name, ())] == value, "%s = %r" % (
                name, samples[(name, ())])
        buckets = [s for s in families["parley_roomd_event_loop_lag_seconds"]
                   .samples if s.name.endswith("_bucket")]
        assert buckets[-1].labels["le"] == "+Inf", buckets[-1]
        print("ok: %d families, %d samples" % (len(families), len(samples)))
    finally:
        roomd.terminate()
        roomd.wait(timeout=10)


if __name__ == "__main__":
    main()
