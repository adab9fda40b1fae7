#!/usr/bin/env python3
"""Figures of parley-roomd under hostile input, for comparing two builds.

Runs each attack against the parley-roomd given with --roomd (default: the
one of this build tree) and prints one line of figures per attack:

  deep       one creation nesting 999 / 1,000 / 1,001 arrays deep, sent by a
             connection that is in no room: the service's exit status
  long_ids   two members with 40,000-byte uids, then a third entry: the size
             of its answer; a 12,000-byte uid of 0x01 bytes: the size of its
             speak event
  unfinished N connections (from 40 loopback addresses) each holding all but
             one byte of a 65,536-byte frame, and of a 4,096-byte one: the
             service's resident memory after 2 s, connections still open
             then and 10 s later
  log        one connection sending refused requests with 3,000-byte and
             40,000-byte room ids for 5 s: log bytes per byte sent
  idle       8,000 connections (from 40 loopback addresses) that send nothing:
             resident memory per connection
  latency    N attackers sending refused requests while standard error is
             read at 640 KB/s: honest speak-to-event latency, median and max
  guess      guesses of a random 4-digit key from one address over 64
             connections (one entry in flight each) for 4 s: attempts the
             service checked per second once any burst was spent, and the
             expected time to the key (5,000.5 checked guesses); halfway, a
             member with the key enters from another address (its latency)
  scan       a scan of 6-digit room ids from one address the same way, with
             rooms planted among the first 50,000: rooms found, the rate,
             and the time to scan the whole id space

For guess and scan a build that has --test-time-scale runs with time sped
up (--time-scale, default 0.001 and 0.02), so that the refill the default
limits allow is seen within the run; the figures are scaled back to real
time. A build without it runs in real time.

Usage: bench/roomd_hostile/roomd_hostile.py [--roomd PATH] [ATTACK...]
Only loopback is used. The machine is shared: compare builds in one run.
"""
import argparse
import json
import os
import select
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

A, B, C = 131, 71, 29


def scramble(text: bytes) -> bytes:
    p = len(text)
    out = bytearray(text)
    for i in range(16, p):
        out[i] ^= (i * (A * i + B) + p + C) & 0xFF
    return bytes(out)


def frame(cmd: int, content: bytes) -> bytes:
    body = (b'{"content":' + content +
            b',"driver_name":"ZANTOR","version":"1.0.0"}')
    clear = b"KKKRRR%04d%06d" % (cmd, len(body)) + body
    return struct.pack(">I", len(clear)) + scramble(clear)


def request(cmd: int, **fields) -> bytes:
    fields["cmd"] = cmd
    return frame(cmd, json.dumps(fields, separators=(",", ":")).encode())


class Roomd:
    def __init__(self, binary, args=(), stderr=None):
        self.log = None
        if stderr is None:
            self.log = tempfile.TemporaryFile()
            stderr = self.log
        self.proc = subprocess.Popen(
            [binary, "--listen", "127.0.0.1:0", *args],
            stdout=subprocess.PIPE, stderr=stderr)
        self.port = int(self.proc.stdout.readline())

    def rss_kb(self):
        with open("/proc/%d/status" % self.proc.pid) as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def log_bytes(self):
        return os.fstat(self.log.fileno()).st_size if self.log else 0

    def exit_status(self):
        code = self.proc.poll()
        if code is None:
            return "running"
        return "exited %d" % (128 - code if code < 0 else code)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def start_scaled(binary, scale):
    """parley-roomd with its rate-limit periods scaled, if it can be; the
    service and the scale it runs with."""
    if scale != 1:
        try:
            return Roomd(binary, ["--test-time-scale", repr(scale)]), scale
        except ValueError:
            pass  # no such option in that build: its usage went to stderr
    return Roomd(binary), 1.0


class Client:
    def __init__(self, port, source=None):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if source:
            self.sock.bind((source, 0))
        self.sock.connect(("127.0.0.1", port))
        self.buffer = b""

    def send(self, data):
        try:
            self.sock.sendall(data)
            return True
        except OSError:
            return False

    def next(self, timeout=5.0):
        """The next content and its frame's wire size, or (None, 0)."""
        deadline = time.monotonic() + timeout
        while True:
            if len(self.buffer) >= 4:
                p = struct.unpack(">I", self.buffer[:4])[0]
                if len(self.buffer) >= 4 + p:
                    text = scramble(self.buffer[4:4 + p])
                    self.buffer = self.buffer[4 + p:]
                    content = json.loads(text[16:])["content"]
                    return content, 4 + p
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                return None, 0
            try:
                data = self.sock.recv(1 << 20)
            except OSError:
                data = b""
            if not data:
                return None, 0
            self.buffer += data

    def is_open(self):
        try:
            poller = select.poll()
            poller.register(self.sock, select.POLLIN)
            if not poller.poll(0):
                return True
            return self.sock.recv(1 << 16, socket.MSG_PEEK) != b""
        except OSError:
            return False

    def close(self):
        self.sock.close()


def honest_room(port, room="calm"):
    admin = Client(port)
    admin.send(request(2100, room_id=room, room_key="k", room_theme="t",
                       allow_join_in_meeting=True))
    admin.next()
    admin.send(request(2101, room_id=room, room_key="k", uid="admin"))
    admin.next()
    bob = Client(port)
    bob.send(request(2101, room_id=room, room_key="k", uid="bob"))
    bob.next()
    return admin, bob


def attack_deep(binary):
    figures = []
    for depth in (999, 1000, 1001):
        roomd = Roomd(binary)
        attacker = Client(roomd.port)
        nest = b"[" * depth + b"]" * depth
        attacker.send(frame(2100, b'{"cmd":2100,"room_id":"d","room_key":"k",'
                            b'"room_theme":"t","allow_join_in_meeting":true,'
                            b'"x":' + nest + b"}"))
        time.sleep(1)
        figures.append("depth %d: %s" % (depth, roomd.exit_status()))
        roomd.stop()
    return "; ".join(figures)


def attack_long_ids(binary):
    roomd = Roomd(binary)
    first = Client(roomd.port)
    first.send(request(2100, room_id="r1", room_key="k", room_theme="t",
                       allow_join_in_meeting=True))
    first.next()
    figures = []
    for name, client, uid in (("first", first, "a" * 40000),
                              ("second", Client(roomd.port), "b" * 40000)):
        client.send(request(2101, room_id="r1", room_key="k", uid=uid))
        content, size = client.next()
        figures.append("%s 40,000-byte uid: %s" % (
            name, "closed" if content is None else
            "result %d" % content["result"]))
    third = Client(roomd.port)
    third.send(request(2101, room_id="r1", room_key="k", uid="c"))
    content, size = third.next()
    figures.append("third entry answer: %s" % (
        "%d bytes (result %d)" % (size, content["result"]) if content
        else "none"))
    # A 12,000-byte uid of raw 0x01 bytes in another room, heard by a
    # member: the service writes each as \u0001.
    admin, bob = honest_room(roomd.port, "r2")
    control = Client(roomd.port)
    uid = b"\x01" * 12000
    control.send(frame(2101, b'{"cmd":2101,"room_id":"r2","room_key":"k",'
                       b'"uid":"' + uid + b'"}'))
    content, size = control.next()
    if content is not None and content["result"] == 2202:
        control.send(frame(2110, b'{"cmd":2110,"room_id":"r2","uid":"' + uid +
                           b'"}'))
        event, event_size = bob.next()
        figures.append("0x01 uid speak event: %d bytes" % event_size)
    else:
        figures.append("0x01 uid entry: %s" % (
            "closed" if content is None else "result %d" % content["result"]))
    roomd.stop()
    return "; ".join(figures)


def attack_unfinished(binary, count, frame_text):
    roomd = Roomd(binary)
    before = roomd.rss_kb()
    start = struct.pack(">I", frame_text) + b"KKKRRR2100%06d" % (
        frame_text - 16) + b"x" * (frame_text - 17)
    clients = []
    for i in range(count):
        try:
            client = Client(roomd.port, "127.0.0.%d" % (10 + i % 40))
        except OSError:
            continue
        client.sock.setblocking(False)
        clients.append([client, 0])
    # Non-blocking sends round-robin, so that no closed peer stalls the rest.
    deadline = time.monotonic() + 20
    pending = [c for c in clients]
    while pending and time.monotonic() < deadline:
        still = []
        for entry in pending:
            client, sent = entry
            try:
                n = client.sock.send(start[sent:])
            except BlockingIOError:
                n = 0
            except OSError:
                continue
            entry[1] += n
            if entry[1] < len(start):
                still.append(entry)
        pending = still
        if pending:
            time.sleep(0.001)
    time.sleep(2)
    rss = roomd.rss_kb()
    open_count = sum(1 for client, _ in clients if client.is_open())
    # Past a frame deadline of 10 s.
    time.sleep(10)
    later = sum(1 for client, _ in clients if client.is_open())
    status = roomd.exit_status()
    for client, _ in clients:
        client.close()
    roomd.stop()
    return ("%d x %d-byte frames: RSS %d -> %d KB (+%.1f MB), %d open, "
            "%d open 10 s later, %s" %
            (count, frame_text, before, rss, (rss - before) / 1024.0,
             open_count, later, status))


def attack_idle(binary, count=8000):
    roomd = Roomd(binary)
    before = roomd.rss_kb()
    clients = [Client(roomd.port, "127.0.0.%d" % (10 + i % 40))
               for i in range(count)]
    time.sleep(1)
    rss = roomd.rss_kb()
    for client in clients:
        client.close()
    roomd.stop()
    return "%d idle connections: %.2f KB each" % (
        count, (rss - before) / float(count))


def attack_log(binary):
    figures = []
    for id_bytes in (3000, 40000):
        roomd = Roomd(binary)
        batch = request(2110, room_id="r" * id_bytes, uid="x") * 20
        sent = 0
        attacker = Client(roomd.port)
        end = time.monotonic() + 5
        while time.monotonic() < end:
            if attacker.send(batch):
                sent += len(batch)
            else:
                attacker.close()
                attacker = Client(roomd.port)
        attacker.close()
        time.sleep(0.5)
        log = roomd.log_bytes()
        figures.append("%d-byte ids: written %.1f MB, log %.1f MB (%.3fx)" % (
            id_bytes, sent / 1e6, log / 1e6, log / max(sent, 1)))
        roomd.stop()
    return "; ".join(figures)


def attack_latency(binary, attackers):
    read_end, write_end = os.pipe()
    roomd = Roomd(binary, stderr=write_end)
    os.close(write_end)
    stop = threading.Event()

    def slow_reader():  # 640 KB/s: 64 KB every 0.1 s
        while not stop.is_set():
            try:
                if not os.read(read_end, 65536):
                    return
            except OSError:
                return
            time.sleep(0.1)

    reader = threading.Thread(target=slow_reader, daemon=True)
    reader.start()
    admin, bob = honest_room(roomd.port)
    batch = request(2110, room_id="r" * 3000, uid="x") * 10
    flood = []
    for i in range(attackers):
        client = Client(roomd.port, "127.0.0.%d" % (10 + i % 40))
        client.sock.setblocking(False)
        flood.append(client)

    def attack():
        poller = select.poll()
        by_fd = {}
        for client in flood:
            poller.register(client.sock, select.POLLOUT)
            by_fd[client.sock.fileno()] = [client, 0]
        while not stop.is_set():
            for fd, _ in poller.poll(50):
                entry = by_fd[fd]
                try:
                    entry[1] += entry[0].sock.send(batch[entry[1]:])
                except OSError:
                    poller.unregister(fd)
                entry[1] %= len(batch)

    attacker = threading.Thread(target=attack, daemon=True)
    if attackers:
        attacker.start()
        time.sleep(1)
    samples = []
    end = time.monotonic() + 6
    while time.monotonic() < end:
        sent = time.monotonic()
        admin.send(request(2110, room_id="calm", uid="admin"))
        content, _ = bob.next(timeout=10)
        admin.next(timeout=10)
        if content is None:
            samples.append(float("inf"))
            break
        samples.append(time.monotonic() - sent)
        time.sleep(0.2)
    stop.set()
    status = roomd.exit_status()
    roomd.stop()
    os.close(read_end)
    return ("%d attackers: honest latency median %.3f s, max %.3f s "
            "(%d samples), %s" % (attackers, statistics.median(samples),
                                  max(samples), len(samples), status))


def entry_attack(port, source, connections, seconds, next_entry,
                 midway=None):
    """Entries from `source` over `connections` connections, one in flight
    each, for `seconds`. Checked answers (2202-2204) and rate_limited ones
    are told apart by when their entry was sent, since a held-back answer
    may come after later ones."""
    clients = [Client(port, source) for _ in range(connections)]
    start = time.monotonic()
    in_flight, sent_at = {}, {}
    by_fd = {}
    poller = select.poll()
    for client in clients:
        by_fd[client.sock.fileno()] = client
        poller.register(client.sock, select.POLLIN)
    figures = {"checked_sent": [], "limited": 0, "first_limited": None,
               "hits": [], "success": None}

    def send(client):
        entry = next_entry()
        in_flight[client] = entry
        sent_at[client] = time.monotonic() - start
        client.send(request(2101, **entry))

    for client in clients:
        send(client)
    midway_done = midway is None
    while time.monotonic() - start < seconds and figures["success"] is None:
        if not midway_done and time.monotonic() - start >= seconds / 2:
            midway_done = True
            figures["midway"] = midway()
        for fd, _ in poller.poll(20):
            client = by_fd[fd]
            # One entry in flight: at most one answer to take.
            content, _ = client.next(timeout=1e-4)
            if content is not None:
                result = content["result"]
                if result == 2230 and content["data"]["reason"] == \
                        "rate_limited":
                    figures["limited"] += 1
                    first = figures["first_limited"]
                    if first is None or sent_at[client] < first:
                        figures["first_limited"] = sent_at[client]
                else:
                    figures["checked_sent"].append(sent_at[client])
                    if result == 2204:
                        figures["hits"].append(in_flight[client]["room_id"])
                    elif result == 2202:
                        figures["success"] = in_flight[client]
                if figures["success"] is None:
                    send(client)
    elapsed = time.monotonic() - start
    for client in clients:
        client.close()
    first = figures["first_limited"]
    checked = figures["checked_sent"]
    burst = len(checked) if first is None else sum(1 for t in checked
                                                     if t < first)
    if first is None:  # never limited: the whole run is the pace
        first, burst = 0.0, 0
    sustained = (len(checked) - burst) / max(elapsed - first, 1e-9)
    figures.update(checked=len(checked), burst=burst, burst_seconds=first,
                   seconds=elapsed, rate=sustained)
    return figures


def time_for(figures, attempts):
    """Seconds for `attempts` checked attempts at the measured pace: the
    burst as it went, the rest at the sustained rate."""
    if figures["rate"] <= 0:
        return float("inf")
    return (figures["burst_seconds"] +
            max(0.0, attempts - figures["burst"]) / figures["rate"])


def attack_guess(binary, scale):
    import random
    roomd, scale = start_scaled(binary, scale)
    keys = ["%04d" % k for k in range(10000)]
    random.shuffle(keys)
    key = random.choice(keys)
    admin = Client(roomd.port)
    admin.send(request(2100, room_id="vault", room_key=key, room_theme="t",
                       allow_join_in_meeting=True))
    admin.next()
    admin.send(request(2101, room_id="vault", room_key=key, uid="admin"))
    admin.next()
    guesses = iter(keys)

    def next_entry():
        return {"room_id": "vault", "room_key": next(guesses, "x"),
                "uid": "eve"}

    def member_enters():
        bob = Client(roomd.port)
        sent = time.monotonic()
        bob.send(request(2101, room_id="vault", room_key=key, uid="bob"))
        content, _ = bob.next(timeout=10)
        latency = time.monotonic() - sent
        bob.close()
        return "%s in %.1f ms" % (
            "entered" if content and content["result"] == 2202 else
            "not entered (%s)" % content, latency * 1000)

    f = entry_attack(roomd.port, "127.0.0.7", 64, 4.0, next_entry,
                     member_enters)
    roomd.stop()
    expected = time_for(f, 5000.5) / scale
    if f["success"] is not None:
        found = "key found after %d checked guesses in %.2f s" % (
            f["checked"], f["seconds"])
    else:
        found = "key not found in %.1f s" % f["seconds"]
    return ("time x%g: %d checked (%d in the burst), %d refused; %.1f "
            "checked/s after the burst (%.5f/s real time); expected time to "
            "the key %s; %s; right key: %s" %
            (1 / scale, f["checked"], f["burst"], f["limited"], f["rate"],
             f["rate"] * scale, duration_text(expected), found,
             f.get("midway", "-")))


def attack_scan(binary, scale):
    import random
    roomd, scale = start_scaled(binary, scale)
    planted = sorted(random.sample(range(50000), 5))
    admins = []
    for room in planted:
        admin = Client(roomd.port)
        admin.send(request(2100, room_id="%06d" % room, room_key="k",
                           room_theme="t", allow_join_in_meeting=True))
        admin.next()
        admin.send(request(2101, room_id="%06d" % room, room_key="k",
                           uid="admin"))
        admin.next()
        admins.append(admin)
    ids = iter(range(1000000))

    def next_entry():
        return {"room_id": "%06d" % next(ids, 999999), "room_key": "0000",
                "uid": "scanner"}

    f = entry_attack(roomd.port, "127.0.0.8", 64, 4.0, next_entry)
    roomd.stop()
    found = len(set(f["hits"]) & {"%06d" % r for r in planted})
    return ("time x%g: %d checked (%d in the burst), %d refused; %.1f "
            "checked/s after the burst (%.2f/s real time); %d of %d planted "
            "rooms found; the whole 6-digit space in %s" %
            (1 / scale, f["checked"], f["burst"], f["limited"], f["rate"],
             f["rate"] * scale, found, len(planted),
             duration_text(time_for(f, 1e6) / scale)))


def duration_text(seconds):
    if seconds == float("inf"):
        return "never"
    for unit, size in (("days", 86400), ("hours", 3600), ("min", 60)):
        if seconds >= size:
            return "%.1f %s" % (seconds / size, unit)
    return "%.1f s" % seconds


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    default = os.path.normpath(os.path.join(
        here, "..", "..", "build", "server", "parley-roomd"))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--roomd", default=default)
    parser.add_argument("--time-scale", type=float, default=None,
                        help="for guess and scan (default 0.001, 0.02)")
    parser.add_argument("attacks", nargs="*",
                        default=["deep", "long_ids", "unfinished", "log",
                                 "idle", "latency"])
    args = parser.parse_args()
    runs = {
        "deep": lambda: [attack_deep(args.roomd)],
        "long_ids": lambda: [attack_long_ids(args.roomd)],
        "unfinished": lambda: [attack_unfinished(args.roomd, n, size)
                               for n in (1000, 8000) for size in (65536, 4096)],
        "log": lambda: [attack_log(args.roomd)],
        "idle": lambda: [attack_idle(args.roomd)],
        "latency": lambda: [attack_latency(args.roomd, n) for n in (0, 20, 300)],
        "guess": lambda: [attack_guess(args.roomd, args.time_scale or 0.001)],
        "scan": lambda: [attack_scan(args.roomd, args.time_scale or 0.02)],
    }
    print("parley-roomd: %s" % args.roomd)
    for name in args.attacks:
        for line in runs[name]():
            print("%-10s %s" % (name, line), flush=True)


if __name__ == "__main__":
    main()
