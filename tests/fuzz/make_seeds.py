#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into corpus/NAME/.

Seeds are valid and nearly valid inputs in each target's input format, so
that fuzzing starts from the interesting paths instead of having to find
the frame layout or the request members by chance. Run it again after a
change of an input format; libFuzzer adds what it finds to the same
folders when run with tests/fuzz/run-fuzzers --merge.
"""
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
A, B, C = 131, 71, 29


def scramble(text: bytes) -> bytes:
    p = len(text)
    out = bytearray(text)
    for i in range(16, p):
        out[i] ^= (i * (A * i + B) + p + C) & 0xFF
    return bytes(out)


def envelope(content, cmd=2200, version="1.0.0") -> bytes:
    body = json.dumps({"content": content, "driver_name": "ZANTOR",
                       "version": version}, separators=(",", ":"),
                      sort_keys=True).encode()
    return b"KKKRRR%04d%06d" % (cmd, len(body)) + body


def wire(clear: bytes, prefix=None) -> bytes:
    p = len(clear) if prefix is None else prefix
    return struct.pack(">I", p) + scramble(clear)


def write(target, name, data: bytes):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def decoder_seeds():
    joined = envelope({"result": 2202, "data": {"room_id": "123456",
                       "uid": "alice", "is_meeting": False}})
    heartbeat = envelope({"cmd": 2119}, cmd=2119)
    two = wire(joined) + wire(heartbeat)
    # Leading byte: cut-count in the low nibble, bit 7 a small frame limit.
    write("room_frame_decoder", "one_frame_one_read", b"\x00" + wire(joined))
    write("room_frame_decoder", "two_frames_byte_by_byte",
          b"\x01\x00" + two)
    write("room_frame_decoder", "two_frames_cut_3_7_50",
          b"\x03\x02\x06\x31" + two)
    write("room_frame_decoder", "split_inside_prefix", b"\x02\x01\xff" + two)
    write("room_frame_decoder", "bad_signature",
          b"\x00" + wire(b"XKKRRR2202000002{}") + wire(heartbeat))
    write("room_frame_decoder", "short_body_announced_long",
          b"\x00" + wire(b"KKKRRR2202000100" + joined[16:60]))
    write("room_frame_decoder", "stray_bytes_after_body",
          b"\x00" + wire(joined + b"abcd"))
    write("room_frame_decoder", "prefix_below_header",
          b"\x00" + struct.pack(">I", 15) + b"x" * 15)
    write("room_frame_decoder", "prefix_above_small_limit",
          b"\x80" + wire(joined))
    write("room_frame_decoder", "huge_prefix",
          b"\x00" + struct.pack(">I", 0xFFFFFFF0) + b"KKKRRR")
    write("room_frame_decoder", "body_not_object",
          b"\x00" + wire(b"KKKRRR2202000002[]"))
    write("room_frame_decoder", "nul_inside_body",
          b"\x00" + wire(joined[:30] + b"\x00" + joined[31:]))
    write("room_frame_decoder", "zero_length_field",
          b"\x00" + wire(b"KKKRRR2202000000{}"))


def header_seeds():
    body = b'{"content":{"result":2201},"driver_name":"ZANTOR","version":"1.0.0"}'
    exact = b"KKKRRR2201%06d" % len(body) + body
    write("room_frame_header", "exact", exact)
    write("room_frame_header", "stray_bytes", exact + b"abcd")
    write("room_frame_header", "incomplete", b"KKKRRR2201000100" + body[:20])
    write("room_frame_header", "bad_signature", b"KKKRRS2201000002{}")
    write("room_frame_header", "short", b"KKK")
    write("room_frame_header", "signature_only", b"KKKRRR")
    write("room_frame_header", "header_cut", b"KKKRRR22010")
    write("room_frame_header", "negative_length", b"KKKRRR2201-00002{}")
    write("room_frame_header", "spaces_in_length", b"KKKRRR2201  0002{}")
    write("room_frame_header", "zero_length", b"KKKRRR2201000000{}")
    write("room_frame_header", "max_length", b"KKKRRR2201999999{}")


def service_seeds():
    def req(slot, content):
        return bytes([slot << 3]) + json.dumps(content).encode() + b"\n"

    def close(slot):
        return bytes([(slot << 3) | 6])

    def tick(seconds):
        return bytes([7, seconds])

    room = "123456"
    create = {"cmd": 2100, "room_id": room, "room_key": "k",
              "room_theme": "t", "allow_join_in_meeting": True}

    def enter(uid, muted=False, key="k"):
        return {"cmd": 2101, "room_id": room, "room_key": key, "uid": uid,
                "muted": muted}

    def named(cmd, uid=None):
        c = {"cmd": cmd, "room_id": room}
        if uid is not None:
            c["uid"] = uid
        return c

    base = req(0, create) + req(0, enter("alice")) + req(1, enter("bob"))
    write("room_service", "create_enter_two", base)
    write("room_service", "meeting_flow", base + b"".join(
        req(0, named(cmd)) for cmd in (2113, 2114, 2115, 2111, 2112, 2116)))
    write("room_service", "kick_and_mute", base + req(0, named(2106, "bob")) +
          req(1, enter("bob")) + req(0, named(2107, "bob")) +
          req(0, named(2108, "bob")))
    write("room_service", "speak_silence_leave", base +
          req(1, named(2110, "bob")) + req(1, named(2109, "bob")) +
          req(1, named(2102, "bob")))
    write("room_service", "change_admin_and_settings", base +
          req(0, named(2117, "bob")) +
          req(1, {"cmd": 2118, "room_id": room, "room_key": "k2",
                  "room_theme": "t2", "allow_join_in_meeting": False}))
    write("room_service", "destroy", base + req(0, named(2103)))
    write("room_service", "admin_drops_and_grace_ends", base + close(0) +
          tick(10) + tick(40) + req(1, named(2113)))
    write("room_service", "reenter_in_grace", base + close(1) +
          req(1, enter("bob")) + tick(60))
    write("room_service", "wrong_key_and_full", base +
          req(2, enter("carol", key="x")) + req(2, enter("carol")) +
          req(3, enter("dave")) + req(3, enter("erin")))
    write("room_service", "creator_never_enters", req(0, create) + close(0) +
          tick(200))
    write("room_service", "non_member_requests", req(2, named(2106, "bob")) +
          req(2, named(2103)) + req(2, named(2110, "x")))
    write("room_service", "malformed", req(0, {"cmd": "2100"}) +
          req(0, [1, 2]) + req(0, {"cmd": 2101, "room_id": 5}) +
          bytes([0]) + b"{not json\n" + req(0, {"cmd": 9999}))
    write("room_service", "heartbeat", req(0, {"cmd": 2119}))
    # Nesting past the parser's depth limit (and jsoncpp's own of 1,000),
    # inside a request that is otherwise good, and texts past their limits.
    for depth in (63, 64, 65, 999, 1000, 1001):
        write("room_service", "deep_arrays_%d" % depth, base + bytes([8]) +
              b'{"cmd":2110,"room_id":"123456","uid":"bob","x":' +
              b"[" * depth + b"]" * depth + b"}\n")
    write("room_service", "deep_objects_1001", base + bytes([16]) +
          b'{"a":' * 1001 + b"1" + b"}" * 1001 + b"\n")
    write("room_service", "deep_unclosed_100000", base + bytes([8]) +
          b"[" * 100000 + b"\n")
    write("room_service", "texts_at_and_past_limits",
          req(0, dict(create, room_id="123456789")) +
          req(0, dict(create, room_id="1234567890")) +
          req(1, dict(create, room_theme="t" * 64)) +
          req(1, dict(create, room_key="k" * 16)) +
          req(0, {"cmd": 2101, "room_id": "123456789", "room_key": "k",
                  "uid": "u" * 31}) +
          req(2, enter("u" * 32)) + req(2, enter("bob\u0000mallory")) +
          req(2, enter("bob\x01")) + req(2, enter("del\x7f")))


def json_path_seeds():
    def seed(name, path, text):
        write("json_path", name, path.encode() + b"\n" + text.encode())

    seed("ack", "janus", '{"janus":"ack","transaction":"x"}')
    seed("session_id", "data/id", '{"janus":"success","data":{"id":42}}')
    seed("big_id", "data/id",
         '{"janus":"success","data":{"id":8589934593123}}')
    seed("id_as_string", "data/id", '{"janus":"success","data":{"id":"42"}}')
    seed("uint64_id", "data/id", '{"data":{"id":18446744073709551615}}')
    seed("negative", "data/id", '{"data":{"id":-9223372036854775808}}')
    seed("below_string", "janus/x", '{"janus":"ack"}')
    seed("participants", "plugindata/data/participants",
         '{"plugindata":{"data":{"audiobridge":"joined",'
         '"participants":[{"id":42}]}}}')
    seed("root", "", '[1,2,3]')
    seed("not_json", "janus", 'not json at all')
    seed("comments", "janus", '/* c */ {"janus": "event" // x\n}')
    seed("real", "a", '{"a": 1.5e300}')
    seed("bool", "a", '{"a": true}')
    seed("null", "a", '{"a": null}')
    seed("deep", "a/a/a/a", '{"a":{"a":{"a":{"a":"deep"}}}}')
    seed("id_after_comment", "data/id", '{"data":{"id": /* note */ 42}}')


def gateway_seeds():
    def gw(message, back=1):
        return bytes([back]) + json.dumps(message).encode() + b"\n"

    def room(content):
        return b"R" + json.dumps(content).encode() + b"\n"

    session = gw({"janus": "success", "transaction": "@T",
                  "data": {"id": 4242424242424}})
    attach = gw({"janus": "success", "transaction": "@T", "session_id": 1,
                 "data": {"id": 77}})
    up = session + attach
    entered = {"room_id": "123456", "uid": "alice", "room_theme": "t",
               "room_admin": "alice", "is_meeting": True,
               "allow_join_in_meeting": True, "nums_of_participants": 2,
               "participants": [{"uid": "alice"}, {"uid": "bob"}]}
    joined = gw({"janus": "event", "transaction": "@T", "sender": 77,
                 "plugindata": {"plugin": "janus.plugin.audiobridge",
                                "data": {"audiobridge": "joined",
                                         "room": "123456", "id": "alice",
                                         "participants": []}}})

    def write_gw(name, data):
        write("gateway_message", name, data)

    write_gw("session_and_attach", up + b"K\n")
    write_gw("enter_join_webrtcup", up + room({"result": 2202,
                                               "data": entered}) + joined +
             gw({"janus": "webrtcup", "session_id": 1, "sender": 77}))
    write_gw("create_room", up + room({"result": 2201, "data": {}}) +
             gw({"janus": "success", "transaction": "@T",
                 "plugindata": {"plugin": "janus.plugin.audiobridge",
                                "data": {"audiobridge": "created",
                                         "room": "123456"}}}))
    write_gw("create_refused", up + room({"result": 2201}) +
             gw({"janus": "success", "transaction": "@T",
                 "plugindata": {"data": {"audiobridge": "event",
                                         "error_code": 486,
                                         "error": "exists"}}}))
    write_gw("join_refused", up + room({"result": 2202, "data": entered}) +
             gw({"janus": "event", "transaction": "@T",
                 "plugindata": {"data": {"audiobridge": "event",
                                         "error_code": 485,
                                         "error": "No such room"}}}))
    write_gw("enter_event", up + gw({"janus": "event", "plugindata": {
        "data": {"audiobridge": "joined", "participants": [{"id": 42}]}}}))
    write_gw("enter_event_long_id", up + gw({"janus": "event", "plugindata": {
        "data": {"audiobridge": "joined",
                 "participants": [{"id": "x" * 100}]}}}))
    write_gw("enter_event_odd_participants", up +
             gw({"janus": "event", "plugindata": {
                 "data": {"audiobridge": "joined", "participants": []}}}) +
             gw({"janus": "event", "plugindata": {
                 "data": {"audiobridge": "joined", "participants": "x"}}}) +
             gw({"janus": "event", "plugindata": {
                 "data": {"audiobridge": "joined", "participants": [7]}}}))
    write_gw("kinds", b"".join(gw({"janus": k, "transaction": "@T"}) for k in (
        "ack", "trickle", "hangup", "detached", "media", "slowlink", "error",
        "keepalive", "timeout", "webrtcup", "success", "event")))
    write_gw("not_json", b"\x01{not json\n\x01[1,2]\n\x01\"text\"\n")
    write_gw("success_without_transaction",
             gw({"janus": "success", "data": {"id": 5}}, back=0))
    write_gw("id_not_integer", gw({"janus": "success", "transaction": "@T",
                                   "data": {"id": "abc"}}) +
             gw({"janus": "success", "transaction": "@T",
                 "data": {"id": 1.5e300}}))
    events = [{"result": r, "data": {"uid": "bob", "room_theme": "t2"}}
              for r in range(2203, 2230)]
    write_gw("room_events", up + room({"result": 2202, "data": entered}) +
             joined + b"".join(room(e) for e in events))
    write_gw("own_kick_and_destroy", up + room({"result": 2202,
                                                "data": entered}) + joined +
             room({"result": 2215, "data": {"uid": "alice"}}) +
             room({"result": 2224}))
    write_gw("meeting_then_webrtcup", up + room({"result": 2202,
                                                 "data": entered}) + joined +
             room({"result": 2225}) + room({"result": 2219,
                                            "data": {"uid": "alice"}}) +
             gw({"janus": "webrtcup"}))
    write_gw("reopen_and_fail", up + b"O\nF\n" + session + b"K\n")


def deep(depth: int) -> bytes:
    """Arrays nested `depth` deep: jsoncpp throws past 1,000."""
    return b"[" * depth + b"]" * depth


def deep_seeds():
    # Nesting around and far past the JSON reader's own limit, in each
    # library target's input format, so that the fuzzers start beside it.
    for depth in (999, 1000, 1001):
        body = (b'{"content":{"result":2216,"data":{"uid":' + deep(depth) +
                b'}},"driver_name":"ZANTOR","version":"1.0.0"}')
        clear = b"KKKRRR2216%06d" % len(body) + body
        write("room_frame_decoder", "deep_%d" % depth, b"\x00" + wire(clear))
        write("room_frame_header", "deep_%d" % depth, clear)
        write("json_path", "deep_%d" % depth, b"data/id\n" + deep(depth))
        write("gateway_message", "deep_%d" % depth,
              b"\x01" + deep(depth) + b"\nR" + deep(depth) + b"\n")
    # As deep as the largest accepted frame allows.
    body = b"[" * 32000 + b"]" * 32000
    write("room_frame_decoder", "deep_32000",
          b"\x00" + wire(b"KKKRRR2216%06d" % len(body) + body))
    write("json_path", "deep_100000", b"\n" + b"[" * 100000)
    write("gateway_message", "deep_100000",
          b"\x01" + b"[" * 100000 + b"\n")


if __name__ == "__main__":
    deep_seeds()
    decoder_seeds()
    header_seeds()
    service_seeds()
    json_path_seeds()
    gateway_seeds()
