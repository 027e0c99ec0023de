// The transport: one client's byte stream, over its socket, its TLS object, or a seam when it is
// driven without a socket. It holds the receive buffer, the output that the socket has not taken
// yet, and the close sequence. A request reaches it only through an answer_sink, so that what an
// answer is made of can go elsewhere than straight to the socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/context.h"

namespace zelvio::engine {

// Where a transport's bytes go when it is driven without a socket (tests, fuzzers). Either call
// may also answer io_would_block, as a non-blocking socket does.
struct io_seam {
    int (*receive)(void* state, char* buffer, int capacity);          // as transport_receive
    int64_t (*send)(void* state, const char* data, int64_t length);   // bytes accepted
    void* state;
};

// A step that a file part passes through on its way out (compression): what the file's bytes
// become, framed as its maker chose. The transport reads the file, feeds it and sends what it
// makes, so that such a body is never held whole.
class body_coder {
public:
    virtual ~body_coder() = default;
    // Appends to out what the bytes make; last: the part ends with them, and so does the output.
    // False when the step failed: the body ends there.
    virtual bool code(const char* data, size_t length, bool last, std::string* out) = 0;
};

// The way out of one request's answer, and the way in of its body. The answer's bytes are the ones
// an HTTP/1.1 answer is made of (status line, header lines, body), whatever carries them.
struct answer_sink_ops {
    // The bytes, sent now or kept to be sent in order: the bytes accepted (on a worker's waiting
    // transport, the bytes sent). more: more follows at once, so they may wait to share a packet.
    int64_t (*send)(void* target, const char* data, int64_t length, bool more);
    // Bytes [offset, offset + length) of an open file as the body's next part. The target may take
    // the descriptor over (*descriptor becomes -1); the bytes accepted, as for send. The target
    // counts them in the request's bytes_sent as they leave, where a short body shows.
    int64_t (*send_file)(void* target, int64_t* descriptor, int64_t offset, int64_t length);
    // As send_file, with the part's bytes passed through the coder first; what the coder makes is
    // counted in bytes_sent. The file bytes accepted.
    int64_t (*send_coded_file)(void* target, int64_t* descriptor, int64_t offset, int64_t length,
                               std::unique_ptr<body_coder> coder);
    // The answer is made: nothing more of it follows.
    void (*end_answer)(void* target);
    // The answer under way is the last on this way out.
    void (*close_after)(void* target);
    // Whether bytes or a file part accepted still wait to be sent.
    bool (*in_flight)(const void* target);
    // A worker's read of the request's body past what came with its head: bytes, or <= 0 when the
    // peer closed, the wait timed out or the way broke.
    int (*receive)(void* target, char* buffer, int capacity);
};

struct answer_sink {
    const answer_sink_ops* ops = nullptr;
    void* target = nullptr;
};

inline constexpr int connection_buffer_size = 16384;

// What a TLS port's first bytes showed.
enum class first_bytes : uint8_t { unseen, tls, plain_head };

struct transport {
    server_context* server = nullptr;
    void* tls_object = nullptr;      // null for a plain connection
    socket_entry endpoint{};
    const io_seam* seam = nullptr;   // null: the socket (or TLS object) is used
    first_bytes plain_http = first_bytes::unseen;  // on a TLS port

    // The receive buffer: taken only while a head is being read, so an idle transport holds none.
    char* buffer = nullptr;
    int buf_size = 0;
    int data_len = 0;
    bool buffer_lent = false;        // the buffer is its owner's (an HTTP/2 stream's head): released, never freed

    // Held by a poller, sends never block: what the socket does not take is kept in `pending`, and
    // a file part goes on from body_offset when the socket has room.
    bool on_poller = false;
    bool io_broken = false;          // a send failed: nothing more is sent on this transport
    bool close_after_answer = false; // the answer under way is the last one
    bool kept_alive = false;         // an answer was sent: a silent close is allowed between requests
    bool progressed = false;         // kept output moved since the holder last looked (its wait starts anew)
    int tls_wait = 0;                // the readiness the TLS library waits for (ready_read/ready_write)
    std::string pending;
    size_t pending_offset = 0;
    owned_descriptor body_file;      // the file whose part is being sent
    int64_t body_offset = 0;
    int64_t body_left = 0;
    bool body_counted = false;       // the file part's bytes were counted as they were made
    std::unique_ptr<body_coder> coder;  // set while the file part is coded as it is sent
    int64_t* bytes_counted = nullptr;  // where file bytes are counted as they leave (the answer's count)
    // A worker makes the answer and the poller sends it: sends are kept (pending, then a spill
    // file as the body), and the worker never waits on the client.
    bool collecting = false;
    bool collect_failed = false;     // the spill file took no more: the answer ends there
    int64_t read_deadline_ms = 0;    // a worker's reads of an upload's body: their deadline, or 0
};

// Receive buffers kept for reuse: a kept-alive connection gives its buffer back after every answer and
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

// The receive buffer, connection_buffer_size bytes, from the running thread's cache where it has
// one; false when none can be had. Releasing also forgets what it held.
bool transport_take_buffer(transport* t);
void transport_release_buffer(transport* t);

// The sink that writes an answer straight to its transport (the target is the transport).
extern const answer_sink_ops transport_answers;

int64_t transport_send(transport* t, const char* data, int64_t length, bool more);
// The file part: a worker sends it whole (the bytes sent are returned). On a poller the transport
// takes the descriptor over (*descriptor becomes -1) and sends what it can now, the rest as the
// socket takes it; the whole length is returned as accepted.
int64_t transport_send_file(transport* t, int64_t* descriptor, int64_t offset, int64_t length);
// The same through a coder. A poller codes a few chunks a turn, then lets its other connections go
// first: the coding is CPU work, where a plain file part only waits for the socket.
int64_t transport_send_coded_file(transport* t, int64_t* descriptor, int64_t offset, int64_t length,
                                  std::unique_ptr<body_coder> coder);
// A worker's read, waiting until read_deadline_ms (when set): bytes received, or <= 0 when the
// peer closed, the wait timed out or the transport broke.
int transport_receive(transport* t, char* buffer, int capacity);
// One read that never waits: bytes, 0 when the peer closed, io_would_block or io_failed.
int64_t transport_receive_now(transport* t, char* buffer, int capacity);
// Whether bytes or a file part still wait to be sent.
bool transport_in_flight(const transport* t);
// What sending on what waits came to.
enum class flush_result : uint8_t {
    sent,     // all of it
    waiting,  // the socket has no room: wait for tls_wait or writability
    broken,   // the transport broke: nothing more is sent on it
};
flush_result transport_flush(transport* t);
// Whether the next wait for the socket is for reading: the TLS library may need bytes first.
bool transport_waits_to_read(const transport* t);
// Ends the stream: the TLS close notification, the end of sending, the bytes the peer already sent
// read away, then the socket closed.
void transport_shut_down(transport* t);

}  // namespace zelvio::engine
