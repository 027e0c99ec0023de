// An HTTP/2 connection on its poller: bytes in through the session, streams served as requests,
// frames out through the transport. Every stream's request record answers through a sink that
// hands its bytes to the session; bytes the session cannot take yet wait in the stream.
#include "engine/http2/link.h"

#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/context.h"
#include "engine/http2/session.h"
#include "engine/poller.h"
#include "engine/poller_slot.h"
#include "engine/reload/live_reload.h"
#include "engine/reload/page_console.h"
#include "engine/request/answer.h"
#include "engine/request/dispatch.h"
#include "engine/request/request.h"
#include "engine/request/webdav.h"
#include "engine/security/tls.h"
#include "engine/transport.h"
#include "engine/worker_pool.h"
#include "platform/platform.h"

namespace zelvio::engine {

struct http2_link;

namespace http2 {
namespace {

// Reads of the socket in one step: a peer that keeps the socket readable cannot hold the poller.
constexpr int reads_per_step = 32;
constexpr size_t io_chunk = 16384;

struct stream {
    http2_link* link = nullptr;
    int32_t id = 0;
    // The request's head, which its parsed fields point into: the request's buffer while it lives.
    std::string head;
    connection_ptr request;
    // Answer bytes the session did not take yet, then a file part waiting behind them.
    std::string held;
    size_t held_offset = 0;
    owned_descriptor file;
    int64_t file_offset = 0;
    int64_t file_length = 0;
    bool file_waiting = false;     // not handed to the session yet
    bool file_reading = false;     // the session reads it: answer_ready says it is done
    bool file_counted = false;     // its bytes were counted when they were made (a collected answer)
    // A file part compressed on the way: read and coded as the session takes what it made, the
    // coder's output framed by the stream alone.
    std::unique_ptr<body_coder> coder;
    bool end_wanted = false;       // end_answer once what waits is handed over
    bool ended = false;
    bool event_stream = false;     // a change stream: held open, no deadline
    // On a worker: nothing here is touched until it is back; a close meanwhile waits for it.
    bool lent = false;
    bool closed_while_lent = false;
    // A request body, collected whole on the poller once its head has passed the checks and
    // before the step that reads it, so that no worker ever waits for a slow upload: in memory,
    // then in a spill file.
    bool collecting_body = false;
    bool body_failed = false;
    // Its head was checked before the body came: what waits for the body, once it is whole.
    bool put_waits = false;
    bool batch_waits = false;
    std::string body;
    owned_descriptor body_file;
    int64_t body_length = 0;
    int64_t body_taken = 0;        // read by the request
};

}  // namespace
}  // namespace http2

struct http2_link {
    connection* conn = nullptr;
    http2::session_ptr session;
    std::map<int32_t, std::unique_ptr<http2::stream>> streams;
    size_t event_streams = 0;
    // Streams on workers outlive the connection: the record stays until the last comes back.
    std::vector<std::unique_ptr<http2::stream>> orphans;
    size_t lent = 0;
    bool dead = false;
    bool listed = false;           // in its poller's http2_streams
    bool counted = false;          // in the server's answers in progress
    bool shutting_down = false;
    uint64_t progress_seen = 0;    // the session's stream_progress at the last restart_wait
};

namespace http2 {
namespace {

session& session_of(const stream* s) { return *s->link->session; }

// An answer without content (HEAD, 204, 304), or an empty part: the session drops the part.
bool part_is_dropped(const stream* s) {
    const connection* req = s->request.get();
    const char* method = req->request.method;
    return s->file_length == 0 || (method != nullptr && std::strcmp(method, "HEAD") == 0) ||
           req->response_status == 204 || req->response_status == 304;
}

// The coded part's next chunk into what the stream holds; false when the part ended short (the file
// shrank, a read or the coder failed): the stream is reset, as a short body over HTTP/1.1 ends its
// connection.
bool code_next_chunk(stream* s) {
    char chunk[io_chunk];
    size_t want = s->file_length < static_cast<int64_t>(io_chunk) ? static_cast<size_t>(s->file_length) : io_chunk;
    int64_t got = want > 0 ? read_at(s->file.get(), chunk, want, s->file_offset) : 0;
    bool last = got >= 0 && static_cast<size_t>(got) == want && s->file_length == got;
    size_t before = s->held.size();
    if (got < 0 || (got == 0 && want > 0) ||
        !s->coder->code(chunk, static_cast<size_t>(got), last, &s->held)) {
        s->coder.reset();
        s->file.reset();
        s->held.clear();
        s->held_offset = 0;
        reset_stream(session_of(s), s->id, internal_error);
        return false;
    }
    s->file_offset += got;
    s->file_length -= got;
    s->request->bytes_sent += static_cast<int64_t>(s->held.size() - before);
    if (last) {
        s->coder.reset();
        s->file.reset();
    }
    return true;
}

// What waits in the stream goes to the session as far as it takes it.
void hand_over(stream* s) {
    session& sn = session_of(s);
    for (;;) {
        while (s->held_offset < s->held.size()) {
            int64_t n = send_answer(sn, s->id, s->held.data() + s->held_offset, s->held.size() - s->held_offset);
            if (n < 0) {
                s->held.clear();
                s->held_offset = 0;
                s->file.reset();
                s->coder.reset();
                s->file_waiting = false;
                return;
            }
            if (n == 0) return;  // answer_ready follows
            s->held_offset += static_cast<size_t>(n);
        }
        s->held.clear();
        s->held_offset = 0;
        // The session bounds what a stream holds unsent, so this stops when its frames wait for the
        // peer's window: a coded body never sits whole in memory.
        if (s->coder == nullptr) break;
        if (!code_next_chunk(s)) return;
    }
    if (s->file_waiting) {
        if (!send_file_part(sn, s->id, s->file.get(), s->file_offset, s->file_length)) {
            s->file.reset();
            s->file_waiting = false;
            return;
        }
        s->file_waiting = false;
        if (!part_is_dropped(s)) {
            s->file_reading = true;
            return;  // answer_ready says when the part has been read
        }
        s->file.reset();  // taken and dropped at once: no answer_ready follows
    }
    if (s->file_reading) return;
    if (s->end_wanted && !s->ended) {
        s->ended = true;
        end_answer(sn, s->id);
    }
}

bool waits(const stream* s) {
    return s->held_offset < s->held.size() || s->file_waiting || s->file_reading || s->coder != nullptr;
}

int64_t stream_send(void* target, const char* data, int64_t length, bool) {
    auto* s = static_cast<stream*>(target);
    if (length <= 0) return 0;
    if (s->ended) return 0;
    if (!waits(s)) {
        // Nothing before it: the session takes what it can straight from the caller's bytes.
        int64_t n = send_answer(session_of(s), s->id, data, static_cast<size_t>(length));
        if (n < 0 || n == length) return length;
        data += n;
        length -= n;
    }
    s->held.append(data, static_cast<size_t>(length));
    if (!s->file_waiting && !s->file_reading) hand_over(s);
    return length;
}

int64_t stream_send_file(void* target, int64_t* descriptor, int64_t offset, int64_t length) {
    auto* s = static_cast<stream*>(target);
    if (length <= 0 || s->ended || s->file_waiting || s->file_reading) return 0;
    s->file.reset(*descriptor);
    *descriptor = -1;
    s->file_offset = offset;
    s->file_length = length;
    s->file_waiting = true;
    s->file_counted = false;
    hand_over(s);
    return length;
}

int64_t stream_send_coded_file(void* target, int64_t* descriptor, int64_t offset, int64_t length,
                               std::unique_ptr<body_coder> coder) {
    auto* s = static_cast<stream*>(target);
    if (length <= 0 || s->ended || waits(s) || coder == nullptr) return 0;
    s->file.reset(*descriptor);
    *descriptor = -1;
    s->file_offset = offset;
    s->file_length = length;
    s->coder = std::move(coder);
    hand_over(s);
    return length;
}

void stream_end(void* target) {
    auto* s = static_cast<stream*>(target);
    s->end_wanted = true;
    if (!waits(s)) hand_over(s);
}

// END_STREAM delimits every answer: a last answer does not end the connection.
void stream_close_after(void*) {}

bool stream_in_flight(const void* target) { return waits(static_cast<const stream*>(target)); }

// The collected body after what came in the buffer with the head; 0 at its end.
int stream_receive(void* target, char* buffer, int capacity) {
    auto* s = static_cast<stream*>(target);
    int64_t left = s->body_length - s->body_taken;
    if (left <= 0 || capacity <= 0) return 0;
    size_t want = left < capacity ? static_cast<size_t>(left) : static_cast<size_t>(capacity);
    int64_t got = 0;
    if (s->body_file.valid()) {
        got = read_at(s->body_file.get(), buffer, want, s->body_taken);
        if (got <= 0) return -1;
    } else {
        std::memcpy(buffer, s->body.data() + s->body_taken, want);
        got = static_cast<int64_t>(want);
    }
    s->body_taken += got;
    return static_cast<int>(got);
}

// Body bytes kept in memory before the rest goes to a spill file.
constexpr size_t body_in_memory = 65536;

bool keep_body(stream* s, const char* data, size_t length) {
    if (!s->body_file.valid() && s->body.size() + length <= body_in_memory) {
        s->body.append(data, length);
        s->body_length += static_cast<int64_t>(length);
        return true;
    }
    if (!s->body_file.valid()) {
        int64_t spill = open_spill_file();
        if (spill < 0) return false;
        s->body_file.reset(spill);
        if (!write_at(spill, s->body.data(), s->body.size(), 0)) return false;
        std::string().swap(s->body);
    }
    if (!write_at(s->body_file.get(), data, length, s->body_length)) return false;
    s->body_length += static_cast<int64_t>(length);
    return true;
}

const answer_sink_ops stream_answers = {stream_send,        stream_send_file,  stream_send_coded_file, stream_end,
                                        stream_close_after, stream_in_flight,  stream_receive};

stream* find_stream(http2_link* link, int32_t id) {
    auto found = link->streams.find(id);
    return found != link->streams.end() ? found->second.get() : nullptr;
}

// While a blocking step runs: the answer is collected in the request's own transport, as a
// worker's is for its poller, and the body comes from what the stream collected.
int64_t collect_send(void* target, const char* data, int64_t length, bool more) {
    return transport_send(&static_cast<stream*>(target)->request->io, data, length, more);
}

int64_t collect_send_file(void* target, int64_t* descriptor, int64_t offset, int64_t length) {
    return transport_send_file(&static_cast<stream*>(target)->request->io, descriptor, offset, length);
}

int64_t collect_send_coded_file(void* target, int64_t* descriptor, int64_t offset, int64_t length,
                                std::unique_ptr<body_coder> coder) {
    return transport_send_coded_file(&static_cast<stream*>(target)->request->io, descriptor, offset, length,
                                     std::move(coder));
}

void collect_end(void*) {}

bool collect_in_flight(const void*) { return false; }

const answer_sink_ops collected_answers = {collect_send,       collect_send_file, collect_send_coded_file, collect_end,
                                           stream_close_after, collect_in_flight, stream_receive};

void begin_collecting(stream* s) {
    connection* req = s->request.get();
    req->sink = {&collected_answers, s};
    req->io.on_poller = false;
    req->io.collecting = true;
    req->io.collect_failed = false;
}

// The answer a blocking step collected goes to the stream, and ends there.
void hand_collected(stream* s) {
    connection* req = s->request.get();
    req->io.collecting = false;
    req->sink = {&stream_answers, s};
    transport& io = req->io;
    std::string kept;
    kept.swap(io.pending);
    io.pending_offset = 0;
    stream_send(s, kept.data(), static_cast<int64_t>(kept.size()), false);
    if (io.body_file.valid() && io.body_left > 0) {
        int64_t fd = io.body_file.release();
        int64_t length = io.body_left;
        io.body_left = 0;
        stream_send_file(s, &fd, 0, length);
        s->file_counted = true;
        if (fd >= 0) close_descriptor(fd);
    }
    io.body_file.reset();
    end_answer(req);
}

// A blocking step of the request (a listing, PROPFIND, PUT, DELETE) made here when no worker
// can take it now.
void run_collected(stream* s) {
    begin_collecting(s);
    resume_dispatch(s->request.get());
    hand_collected(s);
}

// The blocking step goes to a worker, which collects the answer and gives the request back; the
// connection's other streams go on meanwhile.
bool lend(http2_link* link, stream* s) {
    connection* req = s->request.get();
    begin_collecting(s);
    req->http2_stream = s;
    req->slot.owner = link->conn->slot.owner;
    req->slot.deadline_ms = 0;  // its stream's wait is the connection's
    req->slot.phase = connection_phase::worker;
    s->lent = true;
    ++link->lent;
    if (offer_to_workers(link->conn->server, req)) return true;
    req->http2_stream = nullptr;
    s->lent = false;
    --link->lent;
    return false;
}

// A connection holding change streams is in its poller's list of them, which feeds them.
void list_link(http2_link* link, bool on) {
    if (link->listed == on) return;
    link->listed = on;
    poller_slot* slot = &link->conn->slot;
    std::vector<poller_slot*>& list = slot->owner->http2_streams;
    if (on) {
        list.push_back(slot);
        return;
    }
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i] == slot) {
            list[i] = list.back();
            list.pop_back();
            return;
        }
    }
}

// Where the serve path left a request: answered, on a worker, or held open as a change stream.
void settle(http2_link* link, stream* s, dispatch_outcome done) {
    connection* req = s->request.get();
    switch (done) {
        case dispatch_outcome::answered:
        case dispatch_outcome::sending: break;
        case dispatch_outcome::worker:
            if (lend(link, s)) return;
            run_collected(s);
            break;
        case dispatch_outcome::stream:
            // Held open until the peer leaves it, its request logged now as it opens.
            s->event_stream = true;
            ++link->event_streams;
            req->request.version = "2";
            finish_request(req);
            release_buffer(req);  // its guard is kept apart: a held stream needs no head
            list_link(link, true);
            return;
        case dispatch_outcome::batch:  // not off a poller: the batch is read whole
            break;
    }
    // The log's protocol; past the version check, so keep-alive's decision (unused here) says no.
    req->request.version = "2";
}

// The head becomes the request's buffer, sized to it (a stream's request reads nothing more into
// it). False when it is longer than an HTTP/1.1 head may be.
bool lend_head(stream* s, std::string_view head) {
    if (head.size() > static_cast<size_t>(connection_buffer_size)) return false;
    s->head.assign(head);
    transport& io = s->request->io;
    io.buffer = s->head.data();
    io.buffer_lent = true;
    io.buf_size = static_cast<int>(s->head.size());
    io.data_len = io.buf_size;
    return true;
}

void serve_stream(http2_link* link, stream* s, std::string_view head) {
    connection* req = s->request.get();
    if (!lend_head(s, head)) {
        // Cannot happen within the session's header list limit; refused as an HTTP/1.1 head would be.
        req->io.data_len = 0;
        serve_buffered_request(req, head_outcome::too_large);
        req->request.version = "2";
        return;
    }
    settle(link, s, serve_buffered_request(req, head_outcome::complete));
}

// A request whose body is to come: its head goes through every check first, as over HTTP/1.1,
// so that a refusal (a login, a write not allowed) is answered at once and its body is read
// away, never stored. Only what passes waits for the body.
void serve_before_body(http2_link* link, stream* s, std::string_view head) {
    connection* req = s->request.get();
    if (!lend_head(s, head)) {
        serve_stream(link, s, head);
        return;
    }
    // A console batch that passed its checks leaves its body to the poller, which we are.
    req->io.on_poller = true;
    dispatch_outcome done = serve_buffered_request(req, head_outcome::complete);
    req->io.on_poller = false;
    if (done == dispatch_outcome::batch) {
        req->console_reading = false;
        s->batch_waits = true;
    } else if (done == dispatch_outcome::worker && req->route == route_kind::put) {
        if (put_refused_before_body(req, req->route_path.c_str())) {
            req->route = route_kind::none;
            end_answer(req);
            done = answer_made(req);
        } else {
            s->put_waits = true;
        }
    }
    if (s->batch_waits || s->put_waits) {
        s->collecting_body = true;
        req->request.version = "2";
        return;  // served on once its body has come
    }
    settle(link, s, done);
}

// The collected body goes to the request that waited for it: over HTTP/2 END_STREAM gives its
// length, which the head may have left out.
void serve_body(http2_link* link, stream* s) {
    connection* req = s->request.get();
    req->content_length = s->body_length;
    s->body_taken = 0;
    if (s->batch_waits) {
        s->batch_waits = false;
        answer_console_request(req);
        end_answer(req);
        return;
    }
    s->put_waits = false;
    settle(link, s, dispatch_outcome::worker);
}

// The Content-Length a head states, or -1.
int64_t stated_length(std::string_view head) {
    std::string lower(head);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return -1;
    at += 17;
    while (at < lower.size() && lower[at] == ' ') ++at;
    int64_t value = 0;
    size_t digits = 0;
    for (; at < lower.size() && lower[at] >= '0' && lower[at] <= '9' && digits < 18; ++at, ++digits) {
        value = value * 10 + (lower[at] - '0');
    }
    return digits > 0 ? value : -1;
}

void on_request(void* state, int32_t id, std::string_view head, bool has_body) {
    auto* link = static_cast<http2_link*>(state);
    connection* parent = link->conn;
    auto owned = std::make_unique<stream>();
    stream* s = owned.get();
    s->link = link;
    s->id = id;
    s->request = new_connection(parent->server);
    if (s->request == nullptr) {
        reset_stream(*link->session, id, internal_error);
        return;
    }
    connection* req = s->request.get();
    req->sink = {&stream_answers, s};
    req->carrier_frames_body = true;
    req->io.endpoint = parent->io.endpoint;
    // Its body is all here before it is served: reads of it never wait, as on a worker.
    req->io.on_poller = false;
    req->io.kept_alive = true;
    req->start_time = static_cast<int64_t>(std::time(nullptr));
    req->request.peer_port = parent->request.peer_port;
    req->request.peer_address = parent->request.peer_address;
    req->request.is_tls = parent->request.is_tls;
    link->streams.emplace(id, std::move(owned));
    // Only the methods that take a body wait for it; any other answers at once and its body is
    // read away.
    // A stated length of 0 needs no END_STREAM: a client that waits for a challenge sends none.
    if (has_body && stated_length(head) != 0 && (head.starts_with("PUT ") || head.starts_with("POST "))) {
        serve_before_body(link, s, head);
        return;
    }
    serve_stream(link, s, head);
}

// A body is collected as it comes, which opens the peer's window again; bodies nobody reads (the
// request was answered) are read away.
void on_body(void* state, int32_t id) {
    auto* link = static_cast<http2_link*>(state);
    stream* s = find_stream(link, id);
    char chunk[16384];
    for (;;) {
        int64_t n = read_body(*link->session, id, chunk, sizeof chunk);
        if (n < 0) return;  // more follows (body_ready), or the stream is gone
        if (s == nullptr || !s->collecting_body) {
            if (n == 0) return;
            continue;
        }
        if (n > 0) {
            if (!s->body_failed && !keep_body(s, chunk, static_cast<size_t>(n))) s->body_failed = true;
            // The whole stated length is here: served now, whenever END_STREAM comes.
            if (s->body_length != s->request->content_length) continue;
        }
        s->collecting_body = false;
        if (s->body_failed) {
            // Nowhere to keep it: the stream ends, as an upload that broke off.
            reset_stream(*link->session, id, internal_error);
            return;
        }
        serve_body(link, s);
        return;
    }
}

void on_answer_ready(void* state, int32_t id) {
    auto* link = static_cast<http2_link*>(state);
    stream* s = find_stream(link, id);
    if (s == nullptr) return;
    if (s->file_reading) {
        // The part has all been read into frames.
        s->file_reading = false;
        if (!s->file_counted) s->request->bytes_sent += s->file_length;
        s->file.reset();
    }
    hand_over(s);
}

void on_closed(void* state, int32_t id, uint32_t) {
    auto* link = static_cast<http2_link*>(state);
    auto found = link->streams.find(id);
    if (found == link->streams.end()) return;
    stream* s = found->second.get();
    if (s->lent) {
        s->closed_while_lent = true;
        return;
    }
    if (s->event_stream) {
        if (--link->event_streams == 0) list_link(link, false);
    } else {
        // Gone while its body came: never served, so it is not logged.
        if (s->put_waits || s->batch_waits) s->request->dispatched = false;
        finish_request(s->request.get());
    }
    link->streams.erase(found);
}

// An HTTP/2 connection with requests under way counts as an answer in progress: a stop lets
// them finish.
void count_progress(http2_link* link, bool is) {
    if (link->counted == is) return;
    link->counted = is;
    server_context* ctx = link->conn->server;
    int left = is ? ++ctx->answers_in_progress : --ctx->answers_in_progress;
    if (left == 0 && ctx->run_state != server_run_state::running) {
        std::lock_guard<std::mutex> guard(ctx->progress_lock);
        ctx->progress_changed.notify_all();
    }
}

// GOAWAY: the streams taken finish; change streams never would, so they end now.
void shut_down_link(http2_link* link) {
    if (link->shutting_down) return;
    link->shutting_down = true;
    begin_shutdown(*link->session);
    for (auto& [id, s] : link->streams) {
        if (s->event_stream) reset_stream(*link->session, id, cancel);
    }
}

// Its deadline: from the last bytes that moved, with or without streams open (with none it is
// the idle wait between requests); none while only change streams are open.
void restart_wait(connection* conn, http2_link* link) {
    size_t open = open_streams(*link->session);
    int timeout = conn->server->request_timeout_ms;
    bool held_only = open > 0 && open <= link->event_streams;
    conn->slot.deadline_ms = timeout > 0 && !held_only ? steady_milliseconds() + timeout : 0;
    conn->io.progressed = false;
}

}  // namespace

bool begin_link(connection* conn, bool* failed) {
    *failed = false;
    if (!conn->server->http2_enabled || !tls_chose_h2(conn->io.tls_object)) return false;
    auto link = std::make_unique<http2_link>();
    link->conn = conn;
    session_owner owner{link.get(), on_request, on_body, on_answer_ready, on_closed};
    link->session = create_session(owner);
    if (link->session == nullptr) {
        *failed = true;
        return false;
    }
    release_buffer(conn);
    conn->http2 = link.release();
    restart_wait(conn, conn->http2);
    return true;
}

connection_wait step_link(connection* conn) {
    http2_link* link = conn->http2;
    session& sn = *link->session;
    char chunk[io_chunk];
    bool moved = false;
    int reads = 0;
    bool held = false;
    connection_wait wait = connection_wait::read;
    for (;;) {
        if (conn->server->run_state != server_run_state::running) shut_down_link(link);
        flush_result flushed = transport_flush(&conn->io);
        if (conn->io.progressed) moved = true;
        if (flushed == flush_result::broken) {
            wait = connection_wait::close;
            break;
        }
        if (flushed == flush_result::waiting) {
            wait = transport_waits_to_read(&conn->io) ? connection_wait::read : connection_wait::write;
            break;
        }
        if (wants_output(sn)) {
            size_t n = take_output(sn, chunk, sizeof chunk);
            if (n > 0) {
                // A full chunk: more follows at once. Held until the step's writes are done, its
                // records leave in full packets instead of one packet each.
                if (n == sizeof chunk && !held) held = hold_socket_output(conn->io.endpoint.sock, true);
                transport_send(&conn->io, chunk, static_cast<int64_t>(n), false);
                moved = true;
                continue;
            }
        }
        if (finished(sn)) {
            wait = connection_wait::close;
            break;
        }
        if (reads >= reads_per_step) break;
        int64_t got = transport_receive_now(&conn->io, chunk, static_cast<int>(sizeof chunk));
        if (got == io_would_block) {
            wait = transport_waits_to_read(&conn->io) || conn->io.tls_wait != ready_write ? connection_wait::read
                                                                                          : connection_wait::write;
            break;
        }
        if (got <= 0 || !receive_bytes(sn, chunk, static_cast<size_t>(got))) {
            wait = connection_wait::close;
            break;
        }
        ++reads;
        moved = true;
    }
    if (held) hold_socket_output(conn->io.endpoint.sock, false);
    if (wait != connection_wait::close) {
        count_progress(link, open_streams(sn) > link->event_streams);
        // Only the streams' own frames count as moving: control frames alone keep nothing open.
        if (moved && stream_progress(sn) != link->progress_seen) {
            link->progress_seen = stream_progress(sn);
            restart_wait(conn, link);
        }
    }
    return wait;
}

connection_wait expire_link(connection* conn) {
    http2_link* link = conn->http2;
    // Streams that stalled end with the connection; an idle one is told so first.
    if (open_streams(*link->session) > link->event_streams || link->shutting_down) return connection_wait::close;
    shut_down_link(link);
    connection_wait wait = step_link(conn);
    if (wait == connection_wait::close) return wait;
    // The GOAWAY waits for the socket: it has one more wait to leave.
    restart_wait(conn, link);
    return wait;
}

connection_wait send_link_news(connection* conn, const stream_news& news) {
    http2_link* link = conn->http2;
    for (auto& [id, s] : link->streams) {
        if (!s->event_stream) continue;
        std::string text;
        for (const change_event& event : news.events) text += change_event_text(event, s->request->stream_guard);
        if (news.ping) text += ":\n\n";
        // A page that reads none of its events holds no more of them than over HTTP/1.1.
        if (s->held.size() - s->held_offset + text.size() > most_stream_backlog) {
            reset_stream(*link->session, id, cancel);
            continue;
        }
        if (!text.empty()) stream_send(s.get(), text.data(), static_cast<int64_t>(text.size()), false);
    }
    return step_link(conn);
}

void run_stream_job(connection* conn) { resume_dispatch(conn); }

bool is_lent(const connection* conn) { return conn->http2_stream != nullptr; }

namespace {

// A lent stream whose connection has gone: it goes, and the record with the last of them.
void release_orphan(http2_link* link, stream* s) {
    for (auto it = link->orphans.begin(); it != link->orphans.end(); ++it) {
        if (it->get() == s) {
            link->orphans.erase(it);
            break;
        }
    }
    if (link->lent == 0 && link->orphans.empty()) delete link;
}

}  // namespace

poller_slot* take_back(connection* conn, connection_wait* wait) {
    auto* s = static_cast<stream*>(conn->http2_stream);
    conn->http2_stream = nullptr;
    http2_link* link = s->link;
    s->lent = false;
    --link->lent;
    if (link->dead) {
        release_orphan(link, s);
        return nullptr;
    }
    if (s->closed_while_lent) {
        finish_request(conn);
        link->streams.erase(s->id);
    } else {
        hand_collected(s);
        conn->request.version = "2";  // as in serve_stream
    }
    *wait = step_link(link->conn);
    return &link->conn->slot;
}

void drop_lent(connection* conn) {
    auto* s = static_cast<stream*>(conn->http2_stream);
    conn->http2_stream = nullptr;
    http2_link* link = s->link;
    s->lent = false;
    --link->lent;
    if (link->dead) release_orphan(link, s);
}

void end_link(connection* conn) {
    http2_link* link = conn->http2;
    if (link == nullptr) return;
    list_link(link, false);
    count_progress(link, false);
    link->session.reset();
    for (auto& [id, s] : link->streams) {
        if (s->lent) link->orphans.push_back(std::move(s));
    }
    link->streams.clear();
    link->dead = true;
    link->conn = nullptr;
    conn->http2 = nullptr;
    if (link->lent == 0) delete link;
}

}  // namespace http2
}  // namespace zelvio::engine
