// The connection state machine: each step moves as far as the socket allows without waiting, and
// says what the connection waits for next. The poller that holds it does the waiting.
#include "engine/connection_state.h"

#include <ctime>

#include "engine/context.h"
#include "engine/http2/link.h"
#include "engine/poller.h"
#include "engine/reload/live_reload.h"
#include "engine/reload/page_console.h"
#include "engine/request/answer.h"
#include "engine/request/dispatch.h"
#include "engine/request/request.h"
#include "engine/security/plain_http_redirect.h"
#include "engine/security/tls.h"
#include "engine/transport.h"

namespace zelvio::engine {

namespace {

bool counts_as_in_progress(connection_phase phase) {
    return phase == connection_phase::sending || phase == connection_phase::worker;
}

// Answers on their way are counted, so that a stop can let them finish.
void set_phase(connection* conn, connection_phase phase) {
    bool was = counts_as_in_progress(conn->slot.phase);
    bool is = counts_as_in_progress(phase);
    conn->slot.phase = phase;
    if (was == is) return;
    server_context* ctx = conn->server;
    int left = is ? ++ctx->answers_in_progress : --ctx->answers_in_progress;
    if (left == 0 && ctx->run_state != server_run_state::running) {
        std::lock_guard<std::mutex> guard(ctx->progress_lock);
        ctx->progress_changed.notify_all();
    }
}

void start_wait(connection* conn) {
    int timeout = conn->server->request_timeout_ms;
    conn->slot.deadline_ms = timeout > 0 ? steady_milliseconds() + timeout : 0;
    conn->io.progressed = false;
}

// The wait for a head begins: its deadline runs from now, however the bytes are spaced.
void begin_reading(connection* conn) {
    set_phase(conn, connection_phase::reading);
    conn->head_scanned = 0;
    conn->empty_lines_skipped = 0;
    if (conn->io.data_len == 0) release_buffer(conn);
    start_wait(conn);
}

}  // namespace

head_state read_head(connection* conn) {
    if (!take_buffer(conn)) return head_state::closed;
    for (;;) {
        int from = conn->head_scanned > 2 ? conn->head_scanned - 2 : 0;
        head_scan found = find_head_end(conn->io.buffer + from, conn->io.data_len - from).found;
        conn->head_scanned = conn->io.data_len;
        // One or two empty lines may come before a request line (after a body, from some clients).
        if (found == head_scan::complete && conn->empty_lines_skipped < 2 && skip_leading_empty_line(conn)) {
            ++conn->empty_lines_skipped;
            continue;
        }
        if (found == head_scan::complete) return head_state::complete;
        if (found == head_scan::forbidden_byte) return head_state::closed;  // read as a broken head
        if (conn->io.data_len >= conn->io.buf_size) return head_state::too_large;
        transport& io = conn->io;
        int64_t n = transport_receive_now(&io, io.buffer + io.data_len, io.buf_size - io.data_len);
        if (n == io_would_block) {
            if (conn->io.data_len == 0) release_buffer(conn);  // idle: no buffer is held while waiting
            return head_state::waiting;
        }
        if (n <= 0) return head_state::closed;
        conn->io.data_len += static_cast<int>(n);
    }
}

namespace {

// A change stream's answer never ends: its request is done (logged) now, and the connection is
// held without a deadline or a head buffer.
void enter_stream(connection* conn) {
    finish_request(conn);
    conn->io.data_len = 0;
    release_buffer(conn);
    set_phase(conn, connection_phase::streaming);
    conn->slot.deadline_ms = 0;
}

// The wait for a worker is a wait like the others: it has its deadline, in the ring as well.
void hand_to_worker(connection* conn, worker_job job) {
    conn->job = job;
    set_phase(conn, connection_phase::worker);
    start_wait(conn);
}

// After a request's answer was sent whole: the next request, or the end.
bool complete_answer(connection* conn) {
    if (!finish_request(conn)) return false;
    conn->io.kept_alive = true;
    begin_reading(conn);
    return true;
}

// A head has ended (complete or not): answered here, or handed to a worker.
void serve_head(connection* conn, head_outcome outcome) {
    conn->outcome = outcome;
    if (conn->server->hooks_need_worker) {
        hand_to_worker(conn, worker_job::serve_head);
        return;
    }
    switch (serve_buffered_request(conn, outcome)) {
        case dispatch_outcome::answered: break;
        case dispatch_outcome::sending:
            set_phase(conn, connection_phase::sending);
            start_wait(conn);
            break;
        case dispatch_outcome::worker: hand_to_worker(conn, worker_job::resume); break;
        case dispatch_outcome::stream: enter_stream(conn); break;
        case dispatch_outcome::batch:
            // The batch's deadline runs from now, however its bytes are spaced.
            set_phase(conn, connection_phase::batch);
            start_wait(conn);
            break;
    }
}

// After serve_head: the answer is on its way, or it went out whole and the next request follows.
connection_wait after_serving(connection* conn, bool* go_on) {
    *go_on = false;
    if (conn->slot.phase == connection_phase::worker) return connection_wait::worker;
    if (conn->slot.phase == connection_phase::sending || conn->slot.phase == connection_phase::streaming ||
        conn->slot.phase == connection_phase::batch) {
        *go_on = true;
        return connection_wait::write;
    }
    if (!complete_answer(conn)) return connection_wait::close;
    // Nothing of a next request is buffered: a read now would only find nothing, as the client
    // sends its next request once it has this answer. The poller says when it comes.
    *go_on = conn->io.data_len > 0;
    return connection_wait::read;
}

head_outcome outcome_of(head_state state) {
    switch (state) {
        case head_state::complete: return head_outcome::complete;
        case head_state::too_large: return head_outcome::too_large;
        default: return head_outcome::closed;
    }
}

}  // namespace

flush_result flush_answer(connection* conn) {
    flush_result result = transport_flush(&conn->io);
    // A wait for room lasts from the last bytes the socket took, not from the answer's start.
    if (conn->io.progressed) start_wait(conn);
    return result;
}

poller_slot* open_connection(poller* p, owned_socket* accepted, const listener_entry& listener,
                             const sockaddr_in& remote) {
    server_context* ctx = p->server;
    connection_ptr owned = new_connection(ctx);
    if (owned == nullptr) {
        log_server_error(ctx, "%s", "Can't create new connection struct, OOM");
        return nullptr;
    }
    connection* conn = owned.release();
    transport& io = conn->io;
    io.endpoint.sock = accepted->release();
    io.endpoint.local_address = listener.local_address;
    io.endpoint.remote_address = remote;
    io.endpoint.is_tls = listener.is_tls;
    io.endpoint.redirect_to_tls = listener.redirect_to_tls;
    conn->start_time = static_cast<int64_t>(std::time(nullptr));
    conn->request.peer_port = ntohs(remote.sin_port);
    conn->request.peer_address = ntohl(remote.sin_addr.s_addr);
    conn->request.is_tls = listener.is_tls;
    conn->slot.owner = p;
    if (listener.is_tls && !begin_tls_connection(&io)) {
        close_connection(conn);
        return nullptr;
    }
    begin_connection(conn);
    return &conn->slot;
}

void begin_connection(connection* conn) {
    conn->io.on_poller = true;
    if (conn->io.tls_object != nullptr) {
        // The handshake's deadline runs from the accept, however the client spaces its bytes.
        conn->slot.phase = connection_phase::handshake;
        start_wait(conn);
    } else {
        begin_reading(conn);
    }
}

connection_wait advance_connection(connection* conn) {
    server_context* ctx = conn->server;
    for (;;) {
        switch (conn->slot.phase) {
            case connection_phase::handshake: {
                if (ctx->run_state != server_run_state::running) return connection_wait::close;
                plain_http_step plain = step_plain_http_on_tls_port(conn);
                if (plain == plain_http_step::waiting) return connection_wait::read;
                if (plain == plain_http_step::failed) return connection_wait::close;
                if (plain == plain_http_step::answered) {
                    end_answer(conn);
                    set_phase(conn, connection_phase::sending);
                    break;
                }
                handshake_step step = tls_handshake_step(&conn->io);
                if (step == handshake_step::failed) return connection_wait::close;
                if (step == handshake_step::waiting) {
                    return conn->io.tls_wait == ready_write ? connection_wait::write : connection_wait::read;
                }
                bool h2_failed = false;
                if (http2::begin_link(conn, &h2_failed)) {
                    set_phase(conn, connection_phase::http2);
                    break;
                }
                if (h2_failed) return connection_wait::close;
                begin_reading(conn);
                break;
            }
            case connection_phase::reading: {
                if (ctx->run_state != server_run_state::running) return connection_wait::close;
                head_state state = read_head(conn);
                if (state == head_state::waiting) return connection_wait::read;
                // A kept-alive connection that ends before a byte of another request is done; an
                // answer there would be read as the answer to a request the client never sent.
                if (state == head_state::closed && conn->io.data_len == 0 && conn->io.kept_alive) {
                    return connection_wait::close;
                }
                serve_head(conn, outcome_of(state));
                bool go_on = false;
                connection_wait wait = after_serving(conn, &go_on);
                if (!go_on) return wait;
                break;
            }
            case connection_phase::sending: {
                // A broken connection is finished as well: finish_request then ends it.
                if (flush_answer(conn) == flush_result::waiting) {
                    return transport_waits_to_read(&conn->io) ? connection_wait::read : connection_wait::write;
                }
                if (!complete_answer(conn)) return connection_wait::close;
                if (conn->io.data_len == 0) return connection_wait::read;  // as in after_serving
                break;
            }
            case connection_phase::worker:
                return connection_wait::worker;
            case connection_phase::streaming:
                return step_change_stream(conn);
            case connection_phase::http2:
                return http2::step_link(conn);
            case connection_phase::batch: {
                if (ctx->run_state != server_run_state::running) return connection_wait::close;
                connection_wait wait = step_console_batch(conn);
                if (conn->console_reading) return wait;
                // Answered: sent on as any answer is, within a wait of its own.
                end_answer(conn);
                set_phase(conn, connection_phase::sending);
                start_wait(conn);
                break;
            }
        }
    }
}

connection_wait expire_queued(connection* conn) {
    conn->route = route_kind::none;
    // With hooks that may block, no answer can be made here; without, a started request gets the
    // answer of a head that ran out of time.
    if (conn->server->hooks_need_worker || conn->server->run_state != server_run_state::running) {
        return connection_wait::close;
    }
    send_error_response(conn, closing::after, 500, "Server Error", "%s", "Timed out waiting for a worker");
    end_answer(conn);
    set_phase(conn, connection_phase::sending);
    start_wait(conn);
    return advance_connection(conn);
}

connection_wait expire_connection(connection* conn) {
    if (conn->slot.phase == connection_phase::http2) return http2::expire_link(conn);
    if (conn->slot.phase == connection_phase::batch && conn->server->run_state == server_run_state::running) {
        // A batch that did not arrive in time: its client learns so, and the connection ends.
        conn->console_reading = false;
        conn->console_body.clear();
        send_error_response(conn, closing::after, 408, "Request Timeout", "%s", "");
        end_answer(conn);
        set_phase(conn, connection_phase::sending);
        start_wait(conn);
        return advance_connection(conn);
    }
    if (conn->slot.phase != connection_phase::reading) return connection_wait::close;
    if (conn->io.data_len == 0 && conn->io.kept_alive) return connection_wait::close;
    if (conn->server->run_state != server_run_state::running) return connection_wait::close;
    // A head that did not end in time gets the answer of a head that broke off.
    if (!take_buffer(conn)) return connection_wait::close;
    serve_head(conn, head_outcome::closed);
    bool go_on = false;
    connection_wait wait = after_serving(conn, &go_on);
    return go_on ? advance_connection(conn) : wait;
}

bool run_worker_job(connection* conn) {
    conn->io.on_poller = false;
    dispatch_outcome done = dispatch_outcome::answered;
    bool resumed = true;  // serve_buffered_request ends the answers it makes itself
    if (conn->job == worker_job::serve_head) {
        done = serve_buffered_request(conn, conn->outcome);
        // The whole request is the worker's: it carries on with a blocking step itself, its I/O
        // waiting as hooks that may block need (they may send, and read the body, as they go).
        resumed = done == dispatch_outcome::worker;
        if (resumed) done = resume_dispatch(conn);
    } else if (conn->route == route_kind::listing || conn->route == route_kind::propfind) {
        // Answers that grow with a folder are made whole and sent by the poller as the socket
        // takes them: a slow reader must not hold a worker. (PUT and DELETE answer in a few bytes,
        // and PUT's interim answer must reach the client before its body can come.)
        conn->io.collecting = true;
        conn->io.collect_failed = false;
        done = resume_dispatch(conn);
        conn->io.collecting = false;
    } else {
        done = resume_dispatch(conn);
    }
    if (resumed && (done == dispatch_outcome::answered || done == dispatch_outcome::sending)) end_answer(conn);
    switch (done) {
        case dispatch_outcome::sending:
            set_phase(conn, connection_phase::sending);
            start_wait(conn);
            return true;
        case dispatch_outcome::stream:
            enter_stream(conn);
            return true;
        case dispatch_outcome::answered:
        case dispatch_outcome::worker:  // not after resume_dispatch
        case dispatch_outcome::batch:   // a worker reads a batch whole
            break;
    }
    bool keep = finish_request(conn);
    if (keep) {
        conn->io.kept_alive = true;
        begin_reading(conn);
    } else {
        set_phase(conn, connection_phase::reading);
    }
    return keep;
}

void close_connection(connection* conn) {
    if (conn->http2_stream != nullptr) {
        http2::drop_lent(conn);  // an HTTP/2 stream's request: its stream owns it
        return;
    }
    http2::end_link(conn);
    set_phase(conn, connection_phase::reading);
    transport_shut_down(&conn->io);
    end_tls_connection(&conn->io);
    free_connection(conn);
}

}  // namespace zelvio::engine
