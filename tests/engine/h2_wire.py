"""What the frame-level HTTP/2 test clients share (http2_frames.py, http2_attacks.py): frame types,
flags and error codes, a frame's bytes, a request's fields, and a TLS connection to 127.0.0.1 (ALPN
h2, certificate not checked) that reads whole frames. Every wait has a limit."""

import socket
import ssl
import struct
import time

import hpack

DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = range(10)
END_STREAM, ACK, END_HEADERS, PADDED = 0x1, 0x1, 0x4, 0x8
NO_ERROR, PROTOCOL_ERROR, INTERNAL_ERROR, FLOW_CONTROL_ERROR = 0x0, 0x1, 0x2, 0x3
STREAM_CLOSED, FRAME_SIZE_ERROR, REFUSED_STREAM, CANCEL, COMPRESSION_ERROR = 0x5, 0x6, 0x7, 0x8, 0x9
ENHANCE_YOUR_CALM = 0xB
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def request_fields(path="/a.txt", method="GET", extra=()):
    return [(":method", method), (":scheme", "https"), (":authority", "localhost"), (":path", path)] + list(extra)


# The code of a RST_STREAM or GOAWAY frame.
def error_of(f):
    return int.from_bytes(f[3][:4], "big") if f[0] == RST_STREAM else int.from_bytes(f[3][4:8], "big")


class connection:
    # Whether the server's own SETTINGS are acknowledged as they are read (a client that means to
    # behave); an abusive client may leave them unread.
    acknowledge_settings = False

    def __init__(self, port):
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.set_alpn_protocols(["h2"])
        raw = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.sock = context.wrap_socket(raw, server_hostname="localhost")
        assert self.sock.selected_alpn_protocol() == "h2", self.sock.selected_alpn_protocol()
        self.buffer = b""
        self.encoder = hpack.Encoder()
        self.decoder = hpack.Decoder()
        self.closed = False

    # False once the connection is broken: nothing more can be sent.
    def send(self, data):
        try:
            self.sock.sendall(data)
            return True
        except (OSError, ssl.SSLError):
            self.closed = True
            return False

    def start(self, settings=b""):
        return self.send(PREFACE + frame(SETTINGS, 0, 0, settings))

    def block(self, fields):
        return self.encoder.encode(fields)

    # The next frame as (kind, flags, stream, payload), or None once the server closed or went quiet.
    def next_frame(self, wait=5.0):
        deadline = time.time() + wait
        while len(self.buffer) < 9 or len(self.buffer) < 9 + int.from_bytes(self.buffer[:3], "big"):
            left = deadline - time.time()
            if left <= 0 or self.closed:
                return None
            self.sock.settimeout(left)
            try:
                got = self.sock.recv(65536)
            except socket.timeout:
                return None
            except (ssl.SSLError, OSError):
                got = b""
            if not got:
                self.closed = True
                return None
            self.buffer += got
        length = int.from_bytes(self.buffer[:3], "big")
        kind, flags = self.buffer[3], self.buffer[4]
        stream = int.from_bytes(self.buffer[5:9], "big") & 0x7FFFFFFF
        payload = self.buffer[9:9 + length]
        self.buffer = self.buffer[9 + length:]
        if self.acknowledge_settings and kind == SETTINGS and not flags & ACK:
            self.send(frame(SETTINGS, ACK, 0))
        return kind, flags, stream, payload

    # Frames until one that `wanted` accepts (returned), or None.
    def until(self, wanted, wait=5.0):
        deadline = time.time() + wait
        while True:
            f = self.next_frame(max(0.0, deadline - time.time()))
            if f is None or wanted(f):
                return f

    # The frames waiting now, read without blocking: a client that keeps sending still reads.
    def drain(self, seen):
        while True:
            f = self.next_frame(0.001)
            if f is None:
                return
            seen.append(f)

    # GOAWAY or the close, within `wait` seconds: the frame, "closed", or None.
    def end(self, wait):
        f = self.until(lambda f: f[0] == GOAWAY, wait)
        if f is not None:
            return f
        return "closed" if self.closed else None
