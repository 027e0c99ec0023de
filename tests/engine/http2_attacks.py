#!/usr/bin/env python3
"""Abusive HTTP/2 clients against a server on 127.0.0.1:PORT (TLS, ALPN h2), one kind per run:

    http2_attacks.py PORT KIND TIMEOUT_MS

While the abusive connection runs, a well-behaved client on a connection of its own asks for /a.txt
(which holds "hello") and must get every answer. The abusive connection must end as HTTP/2 says it
ends: GOAWAY with the code, RST_STREAM on the stream, or closed. Every wait has a limit. Prints PASS,
or FAIL lines naming what went wrong."""

import os
import struct
import sys
import threading
import time

import h2_wire
from h2_wire import *  # noqa: F401,F403  frame types, flags, codes, frame(), request_fields(), error_of()

# Set from the command line, or by a program that imports the abusive clients (bench/h2-abuse).
port = 0
kind = ""
timeout = 1.5


class conn(h2_wire.connection):
    def __init__(self):
        super().__init__(port)


def describe(f):
    if f is None or f == "closed":
        return str(f)
    return f"frame {f[0]} stream {f[2]} code {error_of(f) if f[0] in (GOAWAY, RST_STREAM) else '-'}"


failures = []


def check(name, ok, detail=""):
    if not ok:
        failures.append(f"FAIL {name} {detail}")


def ready(c):
    c.start()
    settings = c.until(lambda f: f[0] == SETTINGS and not f[1] & ACK, 5)
    c.send(frame(SETTINGS, ACK, 0))
    return settings is not None


# ---- The well-behaved client: its answers, one after another, while the abuse runs.

def answer(c, stream):
    body = b""
    status = None
    while True:
        f = c.until(lambda f: f[2] == stream or f[0] == GOAWAY, 10)
        if f is None or f[0] in (GOAWAY, RST_STREAM):
            return None, body
        if f[0] == HEADERS:
            status = dict(c.decoder.decode(f[3])).get(":status")
        elif f[0] == DATA and f[3]:
            body += f[3]
            c.send(frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", len(f[3]))))
        if f[1] & END_STREAM:
            return status, body


def polite(requests=5):
    try:
        c = conn()
        if not ready(c):
            return "no SETTINGS"
        for i in range(requests):
            stream = 1 + 2 * i
            c.send(frame(HEADERS, END_STREAM | END_HEADERS, stream, c.block(request_fields())))
            status, body = answer(c, stream)
            if status != "200" or body != b"hello":
                return f"request {i}: {status} {body!r}"
        return None
    except Exception as error:  # a connection that failed is what this client reports
        return f"{type(error).__name__}: {error}"


# ---- The abusive clients. Each returns what its connection ended with, checked by its caller.

def ended_yet(c):
    # What came back so far, read and never answered: the server's GOAWAY, "closed", or None.
    seen = []
    c.drain(seen)
    goaway = next((f for f in seen if f[0] == GOAWAY), None)
    return goaway or ("closed" if c.closed else None)


def rapid_reset(c, begun):
    # HEADERS then RST_STREAM at once, stream after stream: every request costs the server an
    # answer begun and the client nothing.
    ready(c)
    seen = []
    stream = 1
    begun.set()
    for _ in range(200):
        batch = b"".join(frame(HEADERS, END_STREAM | END_HEADERS, stream + 2 * i, c.block(request_fields())) +
                         frame(RST_STREAM, 0, stream + 2 * i, struct.pack(">I", CANCEL)) for i in range(50))
        stream += 100
        if not c.send(batch):
            break
        c.drain(seen)
        if any(f[0] == GOAWAY for f in seen):
            break
    goaway = next((f for f in seen if f[0] == GOAWAY), None)
    return goaway or c.end(10)


def continuation_flood(c, begun):
    # One HEADERS, then CONTINUATION frames that never end the block: each alone is small.
    ready(c)
    begun.set()
    c.send(frame(HEADERS, END_STREAM, 1, c.block(request_fields())))
    for i in range(20000):
        if not c.send(frame(CONTINUATION, 0, 1, c.block([("x-more", str(i))]))):
            break
        if i % 500 == 0 and (ended := ended_yet(c)):
            return ended
    return c.end(10)


def empty_continuations(c, begun):
    # CONTINUATION frames with no fragment at all: nothing to decode, only frames to count.
    ready(c)
    begun.set()
    c.send(frame(HEADERS, END_STREAM, 1, c.block(request_fields())))
    for i in range(2000):
        if not c.send(frame(CONTINUATION, 0, 1) * 50):
            break
        if i % 20 == 0 and (ended := ended_yet(c)):
            return ended
    return c.end(10)


def hpack_bomb(c, begun):
    # One 4 KiB value in the dynamic table, then each request names it hundreds of times in a
    # few bytes: what a stream may decode is bounded by the header list limit, not by the input.
    ready(c)
    begun.set()
    c.send(frame(SETTINGS, 0, 0))
    # A literal with incremental indexing of "x-bomb: yyyy...", then index 62 (it) 500 times.
    name, value = b"x-bomb", b"y" * 4000
    # The value's length as an HPACK integer with a 7-bit prefix.
    length = len(value) - 127
    encoded = bytearray([0x7F])
    while length >= 128:
        encoded.append((length & 0x7F) | 0x80)
        length >>= 7
    encoded.append(length)
    literal = b"\x40" + bytes([len(name)]) + name + bytes(encoded) + value
    results = []
    for i in range(20):
        stream = 1 + 2 * i
        # GET https / from the static table, the authority not indexed: the table holds the value alone.
        fields = b"\x82\x87\x84\x01\x09localhost"
        head = fields + (literal if i == 0 else b"") + b"\xbe" * 500
        if not c.send(frame(HEADERS, END_STREAM | END_HEADERS, stream, head)):
            break
        f = c.until(lambda f: f[2] == stream or f[0] == GOAWAY, 5)
        results.append(f)
        if f is None or f[0] == GOAWAY:
            break
        if f[0] == HEADERS:
            status = dict(c.decoder.decode(f[3])).get(":status")
            results[-1] = (HEADERS, f[1], f[2], status)
    return results


def settings_flood(c, begun):
    # SETTINGS frames whose ACKs are never read, more of them in one TLS record than may wait.
    c.start()
    begun.set()
    for _ in range(200):
        if not c.send(frame(SETTINGS, 0, 0) * 1800):
            break
        # What came back is looked at, never answered: the GOAWAY is read before a close can reset it.
        if ended := ended_yet(c):
            return ended
    return c.end(10)


def ping_flood(c, begun):
    # PINGs whose ACKs are never read: the server reads no more of them than it can answer, and the
    # connection ends at the time-out.
    c.start()
    begun.set()
    for _ in range(200):
        if not c.send(frame(PING, 0, 0, b"12345678") * 900):
            break
    return c.end(timeout * 4 + 5)


def many_settings(c, begun):
    # One SETTINGS frame of a thousand entries.
    c.start()
    begun.set()
    c.send(frame(SETTINGS, 0, 0, struct.pack(">HI", 3, 100) * 1000))
    return c.end(10)


def oversized_frame(c, begun):
    # A frame header announcing 16 MiB, and the start of its payload: refused on its header.
    ready(c)
    begun.set()
    c.send(struct.pack(">I", 0xFFFFFF)[1:] + bytes([DATA, 0]) + struct.pack(">I", 1) + b"x" * 1000)
    return c.end(10)


def oversized_headers(c, begun):
    ready(c)
    begun.set()
    fields = c.block(request_fields(extra=[("x-big", "y" * 20000)]))
    c.send(frame(HEADERS, END_STREAM | END_HEADERS, 1, fields))
    return c.end(10)


def ping_forever(c, wait):
    # PINGs (answered) for `wait` seconds or until the server ends the connection.
    deadline = time.time() + wait
    while time.time() < deadline:
        if not c.send(frame(PING, 0, 0, b"stillup!")):
            return "closed"
        f = c.until(lambda f: f[0] in (GOAWAY, RST_STREAM) or (f[0] == PING and f[1] & ACK), 0.3)
        if c.closed:
            return "closed"
        if f is not None and f[0] in (GOAWAY, RST_STREAM):
            return f
        time.sleep(0.2)
    return None


def zero_window(c, begun):
    # Streams whose answers can never flow: the window is 0 and no WINDOW_UPDATE ever comes, while
    # PINGs keep the connection busy.
    c.start(struct.pack(">HI", 4, 0))
    c.until(lambda f: f[0] == SETTINGS and f[1] & ACK, 2)
    c.send(frame(SETTINGS, ACK, 0))
    begun.set()
    c.send(b"".join(frame(HEADERS, END_STREAM | END_HEADERS, 1 + 2 * i, c.block(request_fields("/big.bin")))
                    for i in range(50)))
    return ping_forever(c, timeout * 4 + 5)


def half_open(c, begun):
    # Uploads that state a length and never send their DATA, as many as may be open.
    ready(c)
    begun.set()
    fields = request_fields("/upload.txt", "PUT", [("content-length", "10")])
    c.send(b"".join(frame(HEADERS, END_HEADERS, 1 + 2 * i, c.block(fields)) for i in range(100)))
    return ping_forever(c, timeout * 4 + 5)


def half_open_past_limit(c, begun):
    ready(c)
    begun.set()
    fields = request_fields("/upload.txt", "PUT", [("content-length", "10")])
    c.send(b"".join(frame(HEADERS, END_HEADERS, 1 + 2 * i, c.block(fields)) for i in range(101)))
    return c.until(lambda f: f[0] in (RST_STREAM, GOAWAY), 5)


def preface_unfinished(c, begun):
    # Half the preface, then silence.
    begun.set()
    c.send(PREFACE[:10])
    return c.end(timeout * 4 + 5)


def preface_trickled(c, begun):
    # The preface and SETTINGS a byte at a time, each before the time-out: the whole must still come
    # within it.
    begun.set()
    data = PREFACE + frame(SETTINGS, 0, 0)
    deadline = time.time() + timeout * 4 + 5
    for byte in data:
        if time.time() > deadline or not c.send(bytes([byte])):
            break
        f = c.until(lambda f: f[0] == GOAWAY, min(0.5, timeout / 3))
        if f is not None:
            return f
        if c.closed:
            return "closed"
    return c.end(max(0.0, deadline - time.time()))


def is_goaway(f, *codes):
    return f is not None and f != "closed" and f[0] == GOAWAY and error_of(f) in codes


KINDS = {
    "rapid_reset": (rapid_reset, lambda f: is_goaway(f, ENHANCE_YOUR_CALM, INTERNAL_ERROR)),
    "continuation_flood": (continuation_flood, lambda f: is_goaway(f, ENHANCE_YOUR_CALM)),
    "empty_continuations": (empty_continuations, lambda f: is_goaway(f, ENHANCE_YOUR_CALM)),
    "settings_flood": (settings_flood, lambda f: is_goaway(f, ENHANCE_YOUR_CALM)),
    "ping_flood": (ping_flood, lambda f: f is not None),
    "many_settings": (many_settings, lambda f: is_goaway(f, ENHANCE_YOUR_CALM)),
    "oversized_frame": (oversized_frame, lambda f: is_goaway(f, FRAME_SIZE_ERROR)),
    "oversized_headers": (oversized_headers, lambda f: is_goaway(f, FRAME_SIZE_ERROR)),
    # Cut at the time-out, as a reader that takes nothing over HTTP/1.1 is.
    "zero_window": (zero_window, lambda f: f is not None),
    "half_open": (half_open, lambda f: f is not None),
    "half_open_past_limit": (half_open_past_limit,
                             lambda f: f is not None and ((f[0] == RST_STREAM and f[2] == 201 and
                                                           error_of(f) in (PROTOCOL_ERROR, REFUSED_STREAM)) or
                                                          is_goaway(f, PROTOCOL_ERROR))),
    "preface_unfinished": (preface_unfinished, lambda f: f is not None),
    "preface_trickled": (preface_trickled, lambda f: f is not None),
}


def hpack_bomb_ok(results):
    # Every bombed stream refused (RST_STREAM or 431), the connection going on.
    if len(results) != 20:
        return False
    for f in results:
        if f is None or f[0] == GOAWAY:
            return False
        if f[0] == HEADERS and f[3] != "431":
            return False
        if f[0] not in (HEADERS, RST_STREAM):
            return False
    return True


KINDS["hpack_bomb"] = (hpack_bomb, hpack_bomb_ok)


def run():
    attack, accepts = KINDS[kind]
    begun = threading.Event()
    outcome = {}
    abusive = conn()

    def abuse():
        try:
            outcome["end"] = attack(abusive, begun)
        except Exception as error:  # reported below with its reason
            outcome["error"] = f"{type(error).__name__}: {error}"
        begun.set()

    thread = threading.Thread(target=abuse, daemon=True)
    thread.start()
    begun.wait(10)
    # Two rounds of the polite client: one at once, one later in the abuse.
    problem = polite()
    check("the other client's answers", problem is None, str(problem))
    time.sleep(min(1.0, timeout / 2))
    problem = polite()
    check("the other client's answers later", problem is None, str(problem))
    thread.join(timeout * 6 + 40)
    check("the abusive client ended", not thread.is_alive())
    if "error" in outcome:
        check("abusive client", False, outcome["error"])
    elif "end" in outcome:
        end = outcome["end"]
        detail = [describe(f) if not isinstance(f, tuple) or f[0] != HEADERS or isinstance(f[3], bytes) else
                  f"HEADERS {f[3]}" for f in end] if isinstance(end, list) else describe(end)
        check("the abusive connection's end", accepts(end), str(detail))
    # After the abuse, the server still answers.
    problem = polite(1)
    check("answers after the abuse", problem is None, str(problem))


if __name__ == "__main__":
    port, kind = int(sys.argv[1]), sys.argv[2]
    timeout = int(sys.argv[3]) / 1000.0 if len(sys.argv) > 3 else 1.5
    try:
        run()
    except Exception as error:  # a broken case is a failure with its reason
        failures.append(f"FAIL {type(error).__name__}: {error}")
    print("\n".join(failures) if failures else "PASS")
    sys.stdout.flush()
    os._exit(0)  # an abusive client's thread that still waits is not waited for
