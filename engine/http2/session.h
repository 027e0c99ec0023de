// The server side of one HTTP/2 connection over nghttp2, without a socket: the transport feeds in
// what it received (receive_bytes) and sends what take_output hands out.
//
// Who owns what. The session owns nghttp2's state and the stream table: per stream the request's
// header fields until they become a head, the request body bytes that arrived and were not read
// yet, and the answer bytes not yet framed. The owner (the transport's holder) owns everything
// else: the requests themselves, and the descriptors of file parts, which it keeps open until the
// stream takes answer bytes again (answer_ready) or is closed. The owner hears of streams through
// session_owner; those calls are made after the session's own work is done, never from inside
// nghttp2, so the owner may call any operation here from them except receive_bytes and take_output.
//
// How answer bytes become frames. The engine writes every answer as HTTP/1.1 bytes: send_answer
// collects the head until its empty line, turns it into HEADERS (answer_head.h; 1xx heads become
// interim HEADERS and the next head is read), and keeps what follows as the body, up to
// answer_buffer_limit per stream. A file part is read with read_at straight into the DATA frame
// nghttp2 is building, one frame (at most 16 KiB) at a time and only while the peer's window allows,
// so neither a whole file nor more than a frame of it is ever in memory; copying into the frame
// costs nothing extra over TLS, which needs the bytes in memory anyway. end_answer ends the stream
// after what is queued. Answers without content (HEAD, 1xx, 204, 304) go out as HEADERS that end
// the stream, sent at end_answer; body bytes the engine writes for them are dropped.
//
// Request bodies: DATA bytes wait in the stream until read_body takes them, and only then does the
// stream's window open again, so a slow reader holds at most one window (64 KiB) per stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace zelvio::engine::http2 {

inline constexpr uint32_t max_concurrent_streams = 100;
inline constexpr uint32_t header_list_limit = 16384;   // as an HTTP/1.1 head may be
inline constexpr size_t answer_buffer_limit = 65536;   // answer bytes a stream holds unframed
inline constexpr size_t answer_head_limit = 65536;     // an answer head longer than this resets the stream

// Error codes of RST_STREAM and GOAWAY, as on the wire.
inline constexpr uint32_t no_error = 0x0;
inline constexpr uint32_t protocol_error = 0x1;
inline constexpr uint32_t internal_error = 0x2;
inline constexpr uint32_t refused_stream = 0x7;
inline constexpr uint32_t cancel = 0x8;

struct session_owner {
    void* state;
    // A stream's request arrived whole as far as its head goes: `head` is the HTTP/1.1 head the
    // request parser reads (valid during the call). has_body: DATA follows, read with read_body.
    void (*request_ready)(void* state, int32_t stream, std::string_view head, bool has_body);
    // Body bytes, or the body's end, wait for read_body.
    void (*body_ready)(void* state, int32_t stream);
    // The stream takes answer bytes again: send_answer refused some, or a file part has all been read.
    void (*answer_ready)(void* state, int32_t stream);
    // The stream is gone: its answer went out whole and its request ended (error_code no_error), or
    // it was reset by either side (the code). Nothing more is said about it; calls on it fail.
    void (*stream_closed)(void* state, int32_t stream, uint32_t error_code);
};

struct session;
struct session_deleter {
    void operator()(session* s) const;
};
using session_ptr = std::unique_ptr<session, session_deleter>;

// A server session that has queued its SETTINGS; null when nghttp2 has no memory.
session_ptr create_session(const session_owner& owner);

// The bytes the peer sent. False: the connection is beyond use at once (a wrong preface: not
// HTTP/2, so nothing is owed): close it without sending more. A connection error leaves its GOAWAY
// in the output instead (ENHANCE_YOUR_CALM for a flood: unread ACKs, CONTINUATION frames without
// end); bytes after it are read away, up to a bound, and finished() turns true once take_output has
// handed it out and that bound is passed (or the peer closes, or the deadline ends it).
bool receive_bytes(session& s, const char* data, size_t length);

// At most `capacity` bytes to send, 0 when nothing waits now.
size_t take_output(session& s, char* buffer, size_t capacity);
bool wants_output(const session& s);
// Nothing more to receive or to send: the connection can be closed. From then on (and once
// receive_bytes has said false) no stream_closed comes for streams still open: the owner ends the
// requests it holds when it frees the session.
bool finished(const session& s);
// Streams that are open (a request in progress): with none, the idle deadline applies.
size_t open_streams(const session& s);
// Counts stream frames in and out and streams closed: the connection's deadline restarts only when
// it moves, so PINGs, SETTINGS or a window that never opens cannot hold a stalled connection.
uint64_t stream_progress(const session& s);

// GOAWAY (no error): the streams already taken finish, any newer is refused, and once they are
// done the session is finished. For a stop and for an idle connection.
void begin_shutdown(session& s);

// Request body bytes of a stream: > 0 bytes copied, 0 at the body's end, io_would_block when none
// have arrived yet (body_ready follows), io_failed when the stream is gone.
int64_t read_body(session& s, int32_t stream, char* buffer, size_t capacity);

// Answer bytes of a stream (head, then body, in any split): the bytes taken, which may be fewer
// than offered (answer_ready follows); -1 when the stream is gone or the head cannot be an answer
// (the stream is then reset with internal_error).
int64_t send_answer(session& s, int32_t stream, const char* data, size_t length);
// `length` bytes of a descriptor from `offset`, after the bytes already taken; the descriptor must
// stay open until answer_ready or stream_closed. A part while another is pending, or before the
// head, is refused (false), as is a stream that is gone; for an answer without content (HEAD, 304)
// it is taken and dropped.
bool send_file_part(session& s, int32_t stream, int64_t descriptor, int64_t offset, int64_t length);
// The answer ends after what the stream holds. False when the stream is gone or has no head yet.
bool end_answer(session& s, int32_t stream);
// The owner gives a stream up (e.g. its request failed where no answer can follow).
void reset_stream(session& s, int32_t stream, uint32_t error_code);

// A session is one thread's at a time: the transport's holder serialises every call on it.

}  // namespace zelvio::engine::http2
