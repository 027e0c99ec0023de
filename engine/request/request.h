// The per-connection record and one request's life in it: the head that the connection's steps
// (connection_state.h) read into the buffer is split in place into method, target, version and
// headers, checked and dispatched, and finished once its answer is sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/context.h"
#include "engine/deadline_list.h"
#include "engine/request/dispatch.h"
#include "engine/server.h"

namespace zelvio::engine {

inline constexpr int connection_buffer_size = 16384;
inline constexpr int request_error_text_size = 100;
inline constexpr int raw_uri_size = connection_buffer_size;

// Where a connection's bytes go when it is driven without a socket (tests, fuzzers). Either call may
// also answer io_would_block, as a non-blocking socket does.
struct io_seam {
    int (*receive)(void* state, char* buffer, int capacity);          // as receive_data
    int64_t (*send)(void* state, const char* data, int64_t length);   // bytes accepted
    void* state;
};

// Where a connection is in its life, for the poller that holds it.
enum class connection_phase : uint8_t {
    handshake,  // TLS handshake still running
    reading,    // waiting for (the rest of) a request head, or idle between requests
    sending,    // an answer is on its way; what the socket did not take yet waits in `pending`
    worker,     // handed to the worker pool, which owns it until it gives it back
    streaming,  // a change stream: held, waiting for events to send and for the peer to leave
    batch,      // a page console's batch is arriving: the poller collects it, no worker waits for it
};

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

// What a TLS port's first bytes showed.
enum class first_bytes : uint8_t { unseen, tls, plain_head };

// Work that a poller hands to the worker pool because it can block or runs foreign code.
enum class worker_job : uint8_t {
    serve_head,  // the whole request, hooks included, from its buffered head
    resume,      // the blocking step that dispatch_request reached on the poller (route_kind)
};

// The blocking step a request reached on a poller: what the worker is to carry on with.
enum class route_kind : uint8_t { none, put, remove, propfind, listing };

struct poller;

struct connection {
    http_request request;            // first member: hooks reach it through the connection
    server_context* server;
    void* tls_object;                // null for a plain connection
    socket_entry endpoint;
    int64_t start_time;
    int64_t head_read_ms;            // steady clock, when the request's head had been read
    int64_t bytes_sent;
    int64_t content_length;
    int64_t body_consumed;
    char* buffer;                    // null while no head is being read (an idle connection)
    bool close_after_response;       // set through end_connection_after_answer (or a closing:: sender)
    int buf_size;
    int request_len;                 // the head's bytes once it is complete, else 0
    int data_len;
    int response_status;
    int head_status;                 // 0, or the status that refuses the head (400, 431)
    bool head_ambiguous;             // the head reads more than one way: its body's length is in doubt
    const io_seam* seam;             // null: the socket (or TLS object) is used
    std::string raw_uri;             // the request target as the client sent it
    bool nonce_stale = false;        // right credentials with a used-up nonce: the challenge says stale
    bool nonce_taken = false;        // this request's nonce count is taken: a further password file checks only

    // Held by a poller. Sends then never block: what the socket does not take is kept in
    // `pending`, and a file body goes on from body_offset when the socket has room.
    bool on_poller = false;
    bool kept_alive = false;         // an answer was sent: a silent close is allowed between requests
    bool io_broken = false;          // a send failed: nothing more is sent on this connection
    bool dispatched = false;         // the request reached dispatch (and so the access log)
    connection_phase phase = connection_phase::reading;
    worker_job job = worker_job::serve_head;
    head_outcome outcome = head_outcome::complete;  // how the current request's head ended
    int tls_wait = 0;                // the readiness the TLS library waits for (ready_read/ready_write)
    first_bytes plain_http = first_bytes::unseen;  // on a TLS port
    uint8_t empty_lines_skipped = 0; // before this request's line
    std::string pending;
    size_t pending_offset = 0;
    owned_descriptor body_file;      // the file whose body is being sent
    int64_t body_offset = 0;
    int64_t body_left = 0;
    bool body_counted = false;       // the file body's bytes were counted in bytes_sent as they were made
    // A worker makes the answer and the poller sends it: sends are kept (pending, then a spill
    // file as the body), and the worker never waits on the client.
    bool collecting = false;
    bool collect_failed = false;     // the spill file took no more: the answer ends there
    int64_t read_deadline_ms = 0;    // a worker's reads of an upload's body: their deadline, or 0
    route_kind route = route_kind::none;
    std::string route_path;
    file_info route_info{};
    int stream_index = -1;           // in the holding poller's list of streams, or -1
    std::string stream_guard;        // the password file the stream's request passed, or empty
    bool console_reading = false;    // a console batch is still arriving (step_console_batch)
    std::string console_body;        // the console batch's bytes so far

    // The poller's bookkeeping.
    poller* owner = nullptr;
    int registered = -1;             // interest registered with the poller's back end; -1 none
    int head_scanned = 0;            // bytes of the buffer known to hold no end of head
    int64_t deadline_ms = 0;         // when the current wait ends (steady clock); 0 never
    bool balanced = false;           // the poller has once weighed handing it to an emptier one
    deadline_entry timer;            // in the holding poller's deadline list
};

// A connection with its buffer, for a seam or a test.
connection_ptr allocate_connection(server_context* ctx);
// A connection without a buffer yet, for a socket that was just accepted.
connection_ptr new_connection(server_context* ctx);
// What connection_ptr does when it goes; for a connection whose owner passed it on by hand (a
// poller's lists, the worker ring).
void free_connection(connection* conn);
// Head buffers kept for reuse: a kept-alive connection gives its buffer back after every answer and
// takes one for the next head. A poller or worker thread holds one cache for its life; a thread
// serves one head at a time, so a few buffers are enough, and few stay resident after a burst.
// Other threads (tests, seams) allocate each time.
struct head_buffer_cache {
    static constexpr size_t capacity = 4;
    std::unique_ptr<char[]> buffers[capacity];
    size_t count = 0;

    head_buffer_cache();   // becomes the running thread's cache
    ~head_buffer_cache();  // frees what it holds; the thread has no cache from then on
    head_buffer_cache(const head_buffer_cache&) = delete;
    head_buffer_cache& operator=(const head_buffer_cache&) = delete;
};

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
int64_t steady_milliseconds();
head_end find_head_end(const char* bytes, int count);
// Splits a complete head in place; false when there is none or its request line is not one.
bool parse_request_head(connection* conn);
void parse_header_lines(connection* conn, char* cursor);
bool is_known_method(const char* method);
const char* find_header(const connection* conn, const char* name);

}  // namespace zelvio::engine
