#!/usr/bin/env python3
"""Frame-level HTTP/2 cases against a server on 127.0.0.1:PORT (TLS, ALPN h2, certificate not
checked). Frames are written by hand so that malformed ones can be sent; header blocks come from
hpack. Prints PASS, or FAIL lines naming each case that went wrong."""

import struct
import sys
import time

import hpack

import h2_wire
from h2_wire import *  # noqa: F401,F403  frame types, flags, codes, frame(), request_fields(), error_of()

port = int(sys.argv[1])


def block(fields):
    return hpack.Encoder().encode(fields)


class conn(h2_wire.connection):
    acknowledge_settings = True

    def __init__(self):
        super().__init__(port)

    # A whole answer on a stream: (status, headers, body).
    def answer(self, stream):
        headers, body = [], b""
        while True:
            f = self.until(lambda f: f[2] == stream or f[0] == GOAWAY)
            if f is None or f[0] in (GOAWAY, RST_STREAM):
                return None, headers, body
            kind, flags, _, payload = f
            if kind == HEADERS:
                headers += self.decoder.decode(payload)
            elif kind == DATA:
                body += payload
                if payload:
                    self.send(frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", len(payload))) +
                              frame(WINDOW_UPDATE, 0, stream, struct.pack(">I", len(payload))))
            if flags & END_STREAM:
                status = dict(headers).get(":status")
                return status, headers, body



failures = []


def check(name, ok, detail=""):
    if not ok:
        failures.append(f"FAIL {name} {detail}")


def case_preface():
    c = conn()
    c.start()
    settings = c.until(lambda f: f[0] == SETTINGS and not f[1] & ACK)
    check("server settings", settings is not None)
    values = {}
    if settings:
        for i in range(0, len(settings[3]), 6):
            key, value = struct.unpack(">HI", settings[3][i:i + 6])
            values[key] = value
    check("max concurrent streams", values.get(3) == 100, str(values))
    c.send(frame(HEADERS, END_STREAM | END_HEADERS, 1, block(request_fields())))
    status, headers, body = c.answer(1)
    check("answer", status == "200" and body == b"hello", f"{status} {body!r}")
    check("no connection header", all(name != "connection" for name, _ in headers), str(headers))
    c.send(frame(HEADERS, END_STREAM | END_HEADERS, 3, block(request_fields(method="HEAD"))))
    status, headers, body = c.answer(3)
    check("HEAD", status == "200" and body == b"" and dict(headers).get("content-length") == "5", str(headers))
    c.send(frame(PING, 0, 0, b"12345678"))
    pong = c.until(lambda f: f[0] == PING)
    check("ping answered", pong is not None and pong[1] & ACK and pong[3] == b"12345678")


def case_idle_goaway():
    c = conn()
    c.start()
    c.send(frame(HEADERS, END_STREAM | END_HEADERS, 1, block(request_fields())))
    status, _, _ = c.answer(1)
    check("answer", status == "200")
    goaway = c.until(lambda f: f[0] == GOAWAY, wait=10)
    check("idle GOAWAY", goaway is not None and error_of(goaway) == NO_ERROR, str(goaway))
    check("then closed", c.next_frame(5) is None and c.closed)


# RFC 9113's server-side MUSTs: what the peer sends, and the stream or connection error it earns.
def malformed_cases():
    h = lambda fields, stream=1, flags=END_STREAM | END_HEADERS: frame(HEADERS, flags, stream, block(fields))
    return [
        ("upper-case field name", h(request_fields(extra=[("X-Up", "1")])), (RST_STREAM,), PROTOCOL_ERROR),
        ("connection-specific field", h(request_fields(extra=[("connection", "keep-alive")])), (RST_STREAM,), PROTOCOL_ERROR),
        ("te other than trailers", h(request_fields(extra=[("te", "gzip")])), (RST_STREAM,), PROTOCOL_ERROR),
        ("no :path", h([(":method", "GET"), (":scheme", "https"), (":authority", "x")]), (RST_STREAM,), PROTOCOL_ERROR),
        ("empty :path", h(request_fields(path="")), (RST_STREAM,), PROTOCOL_ERROR),
        ("pseudo field after a regular one", h([(":method", "GET"), ("x", "1"), (":scheme", "https"), (":path", "/")]),
         (RST_STREAM,), PROTOCOL_ERROR),
        ("unknown pseudo field", h(request_fields(extra=[(":nope", "1")])), (RST_STREAM,), PROTOCOL_ERROR),
        ("repeated :method", h(request_fields() + [(":method", "GET")]), (RST_STREAM,), PROTOCOL_ERROR),
        ("content-length against DATA",
         h(request_fields(method="PUT", extra=[("content-length", "10")]), flags=END_HEADERS) +
         frame(DATA, END_STREAM, 1, b"abc"), (RST_STREAM,), PROTOCOL_ERROR),
        ("even stream id", h(request_fields(), stream=2), (GOAWAY,), PROTOCOL_ERROR),
        ("DATA on stream 0", frame(DATA, 0, 0, b"x"), (GOAWAY,), PROTOCOL_ERROR),
        ("HEADERS on a smaller stream id", h(request_fields(), stream=5) + h(request_fields(), stream=3), (GOAWAY,),
         PROTOCOL_ERROR),
        ("DATA on an idle stream", frame(DATA, 0, 7, b"x"), (GOAWAY,), PROTOCOL_ERROR),
        ("PING of 7 bytes", frame(PING, 0, 0, b"1234567"), (GOAWAY,), FRAME_SIZE_ERROR),
        ("SETTINGS with a length not a multiple of 6", frame(SETTINGS, 0, 0, b"\x00\x03\x00"), (GOAWAY,),
         FRAME_SIZE_ERROR),
        ("SETTINGS ack with a payload", frame(SETTINGS, ACK, 0, b"\x00\x03\x00\x00\x00\x01"), (GOAWAY,),
         FRAME_SIZE_ERROR),
        ("ENABLE_PUSH of 2", frame(SETTINGS, 0, 0, struct.pack(">HI", 2, 2)), (GOAWAY,), PROTOCOL_ERROR),
        ("window above 2^31-1", frame(SETTINGS, 0, 0, struct.pack(">HI", 4, 0x80000000)), (GOAWAY,),
         FLOW_CONTROL_ERROR),
        ("max frame size below 16384", frame(SETTINGS, 0, 0, struct.pack(">HI", 5, 100)), (GOAWAY,), PROTOCOL_ERROR),
        ("WINDOW_UPDATE of 0 on the connection", frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 0)), (GOAWAY,),
         PROTOCOL_ERROR),
        ("connection window past 2^31-1", frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 0x7FFFFFFF)), (GOAWAY,),
         FLOW_CONTROL_ERROR),
        ("PUSH_PROMISE from a client", frame(PUSH_PROMISE, END_HEADERS, 1, struct.pack(">I", 2)), (GOAWAY,),
         PROTOCOL_ERROR),
        ("CONTINUATION without HEADERS", frame(CONTINUATION, END_HEADERS, 1, block(request_fields())), (GOAWAY,),
         PROTOCOL_ERROR),
        ("a frame between HEADERS and CONTINUATION",
         frame(HEADERS, END_STREAM, 1, block(request_fields())) + frame(PING, 0, 0, b"12345678"), (GOAWAY,),
         PROTOCOL_ERROR),
        ("a frame above the maximum size", frame(DATA, 0, 1, b"x" * 16385), (GOAWAY,), FRAME_SIZE_ERROR),
        ("a stream depending on itself",
         frame(HEADERS, END_STREAM | END_HEADERS | 0x20, 1, struct.pack(">IB", 1, 16) + block(request_fields())),
         (RST_STREAM, GOAWAY), PROTOCOL_ERROR),
        ("padding longer than the frame", frame(HEADERS, END_STREAM | END_HEADERS | PADDED, 1, b"\xff" + b"\x82"),
         (GOAWAY,), PROTOCOL_ERROR),
        ("a header block that does not decode", frame(HEADERS, END_STREAM | END_HEADERS, 1, b"\xff\xff\xff\xff"),
         (GOAWAY,), COMPRESSION_ERROR),
    ]


def case_malformed():
    for name, data, kind, code in malformed_cases():
        c = conn()
        c.start()
        c.until(lambda f: f[0] == SETTINGS and f[1] & ACK, wait=2)
        c.send(data)
        got = c.until(lambda f: f[0] in (RST_STREAM, GOAWAY) or (f[0] == HEADERS and f[2] % 2 == 1))
        if got is None or got[0] not in (RST_STREAM, GOAWAY):
            check(name, False, f"no error, got {got}")
            continue
        check(name, got[0] in kind and error_of(got) == code, f"got frame {got[0]} code {error_of(got)}")


def case_limits():
    c = conn()
    c.start()
    c.until(lambda f: f[0] == SETTINGS and f[1] & ACK, wait=2)
    # A head larger than an HTTP/1.1 head may be: that stream only.
    big = block(request_fields(extra=[("x-big", "y" * 20000)]))
    c.send(frame(HEADERS, END_STREAM, 1, big[:16000]) + frame(CONTINUATION, END_HEADERS, 1, big[16000:]))
    got = c.until(lambda f: f[2] == 1 or f[0] == GOAWAY)
    check("oversized head", got is not None and got[0] in (RST_STREAM, HEADERS), str(got and (got[:3], error_of(got))))
    if got is not None and got[0] == HEADERS:
        check("oversized head refused", dict(c.decoder.decode(got[3])).get(":status") == "431", str(got))
    c.send(frame(HEADERS, END_STREAM | END_HEADERS, 3, block(request_fields())))
    status, _, body = c.answer(3)
    check("the connection goes on", status == "200" and body == b"hello", f"{status} {body!r}")
    # More streams at once than allowed: the ones past the limit are refused.
    c2 = conn()
    c2.start(struct.pack(">HI", 4, 0))  # no answer DATA can flow: the streams stay open
    c2.until(lambda f: f[0] == SETTINGS and f[1] & ACK, wait=2)
    c2.send(b"".join(frame(HEADERS, END_STREAM | END_HEADERS, 1 + 2 * i, block(request_fields())) for i in range(101)))
    got = c2.until(lambda f: f[0] in (RST_STREAM, GOAWAY))
    # A stream error, or the connection error a stream error may be taken as.
    refused = got is not None and ((got[0] == RST_STREAM and got[2] == 201 and error_of(got) in (0x1, 0x7)) or
                                   (got[0] == GOAWAY and error_of(got) == PROTOCOL_ERROR))
    check("stream 101 refused", refused,
          str(got and (got[0], got[2], error_of(got), got[3][8:])))


def case_events():
    # Three tabs' change streams on one connection, and a file request beside them.
    root = sys.argv[3]
    c = conn()
    c.start()
    streams = [1, 3, 5]
    for stream in streams:
        c.send(frame(HEADERS, END_STREAM | END_HEADERS, stream, block(request_fields("/zelviotestingserver.events"))))
    seen = {stream: b"" for stream in streams}
    heads = {}
    while any(b":\n\n" not in seen[stream] for stream in streams):
        f = c.until(lambda f: f[0] in (HEADERS, DATA, RST_STREAM, GOAWAY))
        if f is None or f[0] in (RST_STREAM, GOAWAY):
            check("streams open", False, str(f))
            return
        if f[0] == HEADERS:
            heads[f[2]] = dict(c.decoder.decode(f[3]))
        else:
            seen[f[2]] += f[3]
    check("event stream head", all(heads[s].get("content-type") == "text/event-stream" for s in streams), str(heads))
    c.send(frame(HEADERS, END_STREAM | END_HEADERS, 7, block(request_fields())))
    status, _, body = c.answer(7)
    check("a file beside the streams", status == "200" and body == b"hello", f"{status} {body!r}")
    with open(root + "/changed.html", "w") as page:
        page.write("<p>")
    deadline = time.time() + 10
    while time.time() < deadline and any(b"data: /changed.html\n" not in seen[s] for s in streams):
        f = c.until(lambda f: f[0] in (DATA, RST_STREAM, GOAWAY), wait=max(0.0, deadline - time.time()))
        if f is None or f[0] != DATA:
            break
        seen[f[2]] += f[3]
    for stream in streams:
        check(f"event on stream {stream}", b"data: /changed.html\n" in seen[stream], repr(seen[stream]))


def send_body(c, stream, body):
    # DATA as the windows allow: the peer's SETTINGS, then its WINDOW_UPDATEs.
    window = {0: 65535, stream: 65535}
    sent = 0
    while sent < len(body):
        room = min(window[0], window[stream], 16384, len(body) - sent)
        if room <= 0:
            f = c.until(lambda f: f[0] in (WINDOW_UPDATE, RST_STREAM, GOAWAY) and f[2] in (0, stream))
            if f is None or f[0] != WINDOW_UPDATE:
                return False
            window[f[2]] += int.from_bytes(f[3], "big") & 0x7FFFFFFF
            continue
        last = sent + room == len(body)
        c.send(frame(DATA, END_STREAM if last else 0, stream, body[sent:sent + room]))
        window[0] -= room
        window[stream] -= room
        sent += room
    return True


def digest(count, method, path, challenge):
    import hashlib
    import re
    nonce = re.search('nonce="([^"]*)"', challenge).group(1)
    md5 = lambda text: hashlib.md5(text.encode()).hexdigest()
    ha1, ha2 = md5("w:dav:pw"), md5(f"{method}:{path}")
    response = md5(f"{ha1}:{nonce}:{count:08x}:abc:auth:{ha2}")
    return (f'Digest username="w", realm="dav", nonce="{nonce}", uri="{path}", qop=auth, nc={count:08x}, '
            f'cnonce="abc", response="{response}"')


def case_upload():
    # PUT bodies in DATA frames under flow control, refused without credentials; then DELETE.
    c = conn()
    c.start()
    big = bytes((i * 7 + i // 1000) % 26 + 97 for i in range(200000))
    c.send(frame(HEADERS, END_HEADERS, 1, block(request_fields("/h2-small.txt", "PUT"))))
    send_body(c, 1, b"small body")
    status, headers, _ = c.answer(1)
    check("PUT without credentials", status == "401", str(status))
    challenge = dict(headers).get("www-authenticate", "")
    stream = 3
    for path, body in (("/h2-small.txt", b"small body"), ("/h2-big.txt", big), ("/h2-empty.txt", b"")):
        auth = ("authorization", digest(stream // 2, "PUT", path, challenge))
        flags = END_HEADERS | (END_STREAM if not body else 0)
        c.send(frame(HEADERS, flags, stream, block(request_fields(path, "PUT", [auth]))))
        if body and not send_body(c, stream, body):
            check(f"body of {path}", False, "the window did not open")
        status, headers, _ = c.answer(stream)
        check(f"PUT {path}", status == "201", f"{status} {headers}")
        stream += 2
    auth = ("authorization", digest(stream // 2, "DELETE", "/h2-small.txt", challenge))
    c.send(frame(HEADERS, END_STREAM | END_HEADERS, stream, block(request_fields("/h2-small.txt", "DELETE", [auth]))))
    status, _, _ = c.answer(stream)
    check("DELETE", status == "200", str(status))


def case_drain():
    # An answer held back by a small window when the stop comes: GOAWAY, then the answer whole.
    marker = sys.argv[3]
    c = conn()
    c.start(struct.pack(">HI", 4, 1000))
    c.send(frame(HEADERS, END_STREAM | END_HEADERS, 1, block(request_fields("/big.bin"))))
    head = c.until(lambda f: f[0] == HEADERS and f[2] == 1)
    check("answer begun", head is not None)
    c.decoder.decode(head[3])
    body = b""
    open(marker, "w").close()
    goaway = c.until(lambda f: f[0] in (GOAWAY, DATA), wait=10)
    while goaway is not None and goaway[0] == DATA:
        body += goaway[3]
        goaway = c.until(lambda f: f[0] in (GOAWAY, DATA), wait=10)
    check("GOAWAY on the stop", goaway is not None and error_of(goaway) == NO_ERROR, str(goaway))
    c.send(frame(WINDOW_UPDATE, 0, 1, struct.pack(">I", len(body))) + frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", len(body))))
    status, _, rest = c.answer(1)
    body += rest
    check("the answer finishes", len(body) == 300000, str(len(body)))
    check("then the connection ends", c.next_frame(5) is None and c.closed)


def case_early_refusal():
    # A body the head's checks refuse ("METHOD PATH STATUS"): 4 MB pushed as fast as the windows
    # allow. The refusal comes at the head, then RST_STREAM(NO_ERROR), and the server takes no more
    # than was in flight then: the first window, and one more that reading the refused bytes away
    # may open before the reset goes out. Then a PUT that states a length of 0 and waits, as a client
    # asking for its challenge does: the answer's frames whole, then the reset.
    method, path, wanted = sys.argv[3].split()
    c = conn()
    c.start()
    size = 4 << 20
    c.send(frame(HEADERS, END_HEADERS, 1, block(request_fields(path, method, [("content-length", str(size))]))))
    window = {0: 65535, 1: 65535}
    sent, headers, ended, reset = 0, [], False, None
    while reset is None:
        room = min(window[0], window[1], 16384, size - sent)
        if room > 0:
            sent += room
            window[0] -= room
            window[1] -= room
            c.send(frame(DATA, END_STREAM if sent == size else 0, 1, b"x" * room))
            continue
        f = c.until(lambda f: f[2] in (0, 1) and f[0] in (WINDOW_UPDATE, HEADERS, DATA, RST_STREAM, GOAWAY), 10)
        if f is None or f[0] == GOAWAY:
            break
        if f[0] == WINDOW_UPDATE:
            window[f[2]] += int.from_bytes(f[3], "big") & 0x7FFFFFFF
        elif f[0] == HEADERS:
            headers += c.decoder.decode(f[3])
        elif f[0] == RST_STREAM:
            reset = error_of(f)
        if f[0] in (HEADERS, DATA) and f[1] & END_STREAM:
            ended = True
    check("refused at the head", dict(headers).get(":status") == wanted, str(headers))
    check("answer ended, then reset", ended and reset == NO_ERROR, f"{ended} {reset}")
    check("no more than two windows taken", sent <= 2 * 65535, str(sent))
    c.send(frame(HEADERS, END_HEADERS, 3, block(request_fields(path, method, [("content-length", "0")]))))
    order = []
    while True:
        f = c.until(lambda f: f[2] in (0, 3) and f[0] in (HEADERS, DATA, RST_STREAM, GOAWAY))
        if f is None or f[0] == GOAWAY:
            break
        if f[0] == HEADERS:
            c.decoder.decode(f[3])
        order.append((f[0], f[1] & END_STREAM, error_of(f) if f[0] == RST_STREAM else None))
        if f[0] == RST_STREAM:
            break
    check("empty PUT: answer, END_STREAM, then RST_STREAM(NO_ERROR)",
          len(order) >= 2 and order[0][0] == HEADERS and any(e for _, e, _ in order[:-1]) and
          order[-1] == (RST_STREAM, 0, NO_ERROR), str(order))


cases = {"drain": case_drain, "upload": case_upload, "events": case_events, "preface": case_preface, "idle_goaway": case_idle_goaway, "malformed": case_malformed,
         "limits": case_limits, "early_refusal": case_early_refusal}
try:
    cases[sys.argv[2]]()
except Exception as error:  # a broken case is a failure with its reason
    failures.append(f"FAIL {type(error).__name__}: {error}")
print("\n".join(failures) if failures else "PASS")
