// The request record and one request's life in it: the head that the connection's steps
// (connection_state.h) read into the transport's buffer is split in place into method, target,
// version and headers, checked and dispatched, and finished once its answer is sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/context.h"
#include "engine/poller_slot.h"
#include "engine/request/dispatch.h"
#include "engine/server.h"
#include "engine/transport.h"

namespace zelvio::engine {

inline constexpr int request_error_text_size = 100;
inline constexpr int raw_uri_size = connection_buffer_size;

// How reading a request head ended: complete, too_large (the buffer filled without an end), or
// closed (the peer left, a receive failed, the server stops, or a forbidden byte).
enum class head_outcome : uint8_t { complete, too_large, closed };

// What a look at a head's bytes found: the empty line that ends it, no end yet, or a byte that no
// head may hold (before any end).
enum class head_scan : uint8_t { incomplete, complete, forbidden_byte };
struct head_end {
    head_scan found;
    int length;  // complete: the head's bytes, its empty line included; otherwise 0
};

// Work that a poller hands to the worker pool because it can block or runs foreign code.
enum class worker_job : uint8_t {
    serve_head,  // the whole request, hooks included, from its buffered head
    resume,      // the blocking step that dispatch_request reached on the poller (route_kind)
};

// The blocking step a request reached on a poller: what the worker is to carry on with.
enum class route_kind : uint8_t { none, put, remove, propfind, listing };

// One request, and on HTTP/1.1 the connection it came on: the request's own fields first, then the
// transport it was read from and its answer goes to (through `sink` only), then the poller's slot.
struct http2_link;

struct connection {
    http_request request;            // first member: hooks reach it through the connection
    server_context* server;
    answer_sink sink;                // where the answer goes: on HTTP/1.1, `io`
    int64_t start_time;
    int64_t head_read_ms;            // steady clock, when the request's head had been read
    int64_t bytes_sent;
    int64_t content_length;
    int64_t body_consumed;
    bool close_after_response;       // set through end_connection_after_answer (or a closing:: sender)
    int request_len;                 // the head's bytes once it is complete, else 0
    int response_status;
    int head_status;                 // 0, or the status that refuses the head (400, 431)
    bool head_ambiguous;             // the head reads more than one way: its body's length is in doubt
    std::string raw_uri;             // the request target as the client sent it
    bool nonce_stale = false;        // right credentials with a used-up nonce: the challenge says stale
    bool nonce_taken = false;        // this request's nonce count is taken: a further password file checks only
    bool dispatched = false;         // the request reached dispatch (and so the access log)
    worker_job job = worker_job::serve_head;
    head_outcome outcome = head_outcome::complete;  // how the current request's head ended
    uint8_t empty_lines_skipped = 0; // before this request's line
    int head_scanned = 0;            // bytes of the buffer known to hold no end of head
    route_kind route = route_kind::none;
    std::string route_path;
    file_info route_info{};
    std::string stream_guard;        // the password file the stream's request passed, or empty
    bool console_reading = false;    // a console batch is still arriving (step_console_batch)
    std::string console_body;        // the console batch's bytes so far
    http2_link* http2 = nullptr;     // an HTTP/2 connection's session and streams (engine/http2/link.h)
    void* http2_stream = nullptr;    // an HTTP/2 stream's request lent to a worker: its stream there
    bool carrier_frames_body = false; // its answer goes out in a stream's frames: a body needs no chunks

    transport io;
    poller_slot slot;
};

// A connection with its buffer, for a seam or a test.
connection_ptr allocate_connection(server_context* ctx);
// A connection without a buffer yet, for a socket that was just accepted.
connection_ptr new_connection(server_context* ctx);
// What connection_ptr does when it goes; for a connection whose owner passed it on by hand (a
// poller's lists, the worker ring).
void free_connection(connection* conn);
// The head buffer, taken only while a head is being read: an idle connection holds none.
bool take_buffer(connection* conn);
void release_buffer(connection* conn);
// Keeps a copy of the digest user name for the access log, or with null forgets it: the one place
// that frees request.user_name.
void set_user_name(connection* conn, const char* name);

// One request whose head is in the buffer (or ended as outcome says): the checks, the error answer or
// the dispatch, and what that came to.
dispatch_outcome serve_buffered_request(connection* conn, head_outcome outcome);
// After the answer: the done hook and access log, then whether the connection carries another
// request; the request's bytes are dropped from the buffer either way.
bool finish_request(connection* conn);
void reset_request(connection* conn);
// Drops an empty line at the start of the buffer (one that a client may send before a request
// line); false when there is none.
bool skip_leading_empty_line(connection* conn);
head_end find_head_end(const char* bytes, int count);
// Splits a complete head in place; false when there is none or its request line is not one.
bool parse_request_head(connection* conn);
void parse_header_lines(connection* conn, char* cursor);
bool is_known_method(const char* method);
const char* find_header(const connection* conn, const char* name);

}  // namespace zelvio::engine
