// The accepting thread hands accepted sockets to a fixed pool of workers through a 20-slot ring in
// the server context; the same threads carry out the stop protocol.
#include "engine/worker_pool.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <new>
#include <thread>
#include <vector>

#include "engine/connection_io.h"
#include "engine/listener.h"
#include "engine/context.h"
#include "engine/request/request.h"
#include "engine/security/access_control.h"
#include "engine/security/tls.h"
#include "engine/text.h"

namespace {

constexpr int accept_wait_ms = 200;

bool accept_failed_for_lack_of_resources() {
    int error = last_system_error();
#ifdef _WIN32
    return error == WSAEMFILE || error == WSAENOBUFS;
#else
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
#endif
}

#ifdef _WIN32
// Accepted sockets would inherit a non-blocking listener's mode there, so one accept per wake.
constexpr int accepts_per_wake = 1;
#else
// The listener is non-blocking: every connection already waiting is taken in one wake.
constexpr int accepts_per_wake = 64;
#endif

// Accepts one connection; false when none was waiting (or accepting failed).
bool accept_connection(server_context* ctx, const socket_entry& listener) {
    socket_entry entry{};
    socklen_t length = sizeof entry.remote_address;
    entry.sock = accept(listener.sock, reinterpret_cast<sockaddr*>(&entry.remote_address), &length);
    if (entry.sock == invalid_socket) {
        // Out of descriptors or memory, the pending connection stays readable: pause instead of
        // spinning, and try again once something has been freed.
        if (accept_failed_for_lack_of_resources()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return false;
    }

    uint32_t peer = ntohl(entry.remote_address.sin_addr.s_addr);
    if (check_access_list(ctx, peer) == 0) {
        char text[20];
        ipv4_text(peer, text, sizeof text);
        log_error(&placeholder_connection, "%s is not allowed to connect", text);
        close_socket(entry.sock);
        return true;
    }
    entry.is_tls = listener.is_tls;
    entry.redirect_to_tls = listener.redirect_to_tls;
    queue_socket(ctx, entry);
    return true;
}

// Socket options of an accepted connection, set by the worker that serves it so that the one
// accepting thread does nothing per connection but accept, check and hand over.
void prepare_socket(server_context* ctx, socket_entry* entry) {
    socklen_t length = sizeof entry->local_address;
    getsockname(entry->sock, reinterpret_cast<sockaddr*>(&entry->local_address), &length);
    int on = 1;
    setsockopt(entry->sock, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
    // Answers are written whole or marked as continuing; waiting for acknowledgements (Nagle) would
    // only hold back the last piece of an answer on a kept-alive connection.
    setsockopt(entry->sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    set_socket_timeouts(entry->sock, ctx->request_timeout_ms);
}

bool queue_empty(const server_context* ctx) { return ctx->queue_in == ctx->queue_out; }
bool queue_full(const server_context* ctx) { return ctx->queue_in - ctx->queue_out >= socket_queue_size; }

}  // namespace

void queue_socket(server_context* ctx, const socket_entry& entry) {
    {
        std::unique_lock<std::mutex> guard(ctx->lock);
        while (ctx->shutdown_state == 0 && queue_full(ctx)) ctx->queue_not_full.wait(guard);
        if (!queue_full(ctx)) {
            ctx->queue[ctx->queue_in % socket_queue_size] = entry;
            ++ctx->queue_in;
        } else {
            close_socket(entry.sock);
        }
    }
    // Signalled after the lock is released, so the woken worker does not block on it at once.
    ctx->queue_not_empty.notify_one();
}

int take_socket(server_context* ctx, socket_entry* entry_out) {
    std::unique_lock<std::mutex> guard(ctx->lock);
    while (queue_empty(ctx) && ctx->shutdown_state == 0) ctx->queue_not_empty.wait(guard);
    bool took = false;
    // Only a full queue can have the accepting thread waiting for room.
    bool was_full = queue_full(ctx);
    if (!queue_empty(ctx)) {
        *entry_out = ctx->queue[ctx->queue_out % socket_queue_size];
        ++ctx->queue_out;
        while (ctx->queue_out > socket_queue_size) {
            ctx->queue_out -= socket_queue_size;
            ctx->queue_in -= socket_queue_size;
        }
        took = true;
    }
    bool running = ctx->shutdown_state == 0;
    guard.unlock();
    if (was_full) ctx->queue_not_full.notify_one();
    if (took && !running) {
        // Taken in the same step in which the stop was seen: closed without being served.
        close_socket(entry_out->sock);
        entry_out->sock = invalid_socket;
    }
    return running ? 1 : 0;
}

void accepting_thread(server_context* ctx) {
#ifdef _WIN32
    raise_thread_priority();  // new connections are taken even while every worker is busy
#endif
    std::vector<readiness_entry> ready(static_cast<size_t>(ctx->listener_count));
    while (ctx->shutdown_state == 0) {
        for (int i = 0; i < ctx->listener_count; ++i) {
            ready[static_cast<size_t>(i)] = {ctx->listeners[i].sock, 0};
        }
        if (wait_readable(ready.data(), ctx->listener_count, accept_wait_ms) > 0) {
            for (int i = 0; i < ctx->listener_count; ++i) {
                if (!ready[static_cast<size_t>(i)].readable) continue;
                for (int n = 0; n < accepts_per_wake && ctx->shutdown_state == 0; ++n) {
                    if (!accept_connection(ctx, ctx->listeners[i])) break;
                }
            }
        }
    }

    close_listeners(ctx);
    {
        std::unique_lock<std::mutex> guard(ctx->lock);
        ctx->queue_not_empty.notify_all();
        while (ctx->num_threads > 0) ctx->thread_count_changed.wait(guard);
        // Sockets still queued were never served.
        while (!queue_empty(ctx)) {
            close_socket(ctx->queue[ctx->queue_out % socket_queue_size].sock);
            ++ctx->queue_out;
        }
    }
    release_tls_locks(ctx);
    ctx->shutdown_state = 2;
}

void worker_thread(server_context* ctx) {
    connection* conn = allocate_connection(ctx);
    if (conn == nullptr) {
        log_error(&placeholder_connection, "%s", "Can't create new connection struct, OOM");
    } else {
        while (take_socket(ctx, &conn->endpoint)) {
            conn->start_time = static_cast<int64_t>(std::time(nullptr));
            conn->request.peer_port = ntohs(conn->endpoint.remote_address.sin_port);
            conn->request.peer_address = ntohl(conn->endpoint.remote_address.sin_addr.s_addr);
            conn->request.is_tls = conn->endpoint.is_tls;
            prepare_socket(ctx, &conn->endpoint);
            if (!conn->endpoint.is_tls || begin_tls_connection(conn)) process_new_connection(conn);
            if (conn->endpoint.sock != invalid_socket) shut_down_connection(conn);
            end_tls_connection(conn);
        }
        free_connection(conn);
    }
    std::lock_guard<std::mutex> guard(ctx->lock);
    if (ctx->num_threads > 0) --ctx->num_threads;
    ctx->thread_count_changed.notify_all();
}

void start_threads(server_context* ctx) {
    try {
        std::thread(accepting_thread, ctx).detach();
    } catch (...) {
        // A failure to start the accepting thread is ignored, as the start sequence has it.
    }
    for (int i = 0; i < parse_leading_integer(option_value(ctx, NUM_THREADS)); ++i) {
        // Counted before the thread runs, so that a worker ending at once never sees zero first.
        {
            std::lock_guard<std::mutex> guard(ctx->lock);
            ++ctx->num_threads;
        }
        try {
            std::thread(worker_thread, ctx).detach();
        } catch (const std::system_error& e) {
            {
                std::lock_guard<std::mutex> guard(ctx->lock);
                --ctx->num_threads;
            }
            log_error(&placeholder_connection, "Can't start worker thread: %ld",
                      static_cast<long>(e.code().value()));
        }
    }
}
