// The worker pool: the pollers hand connections over through a 20-slot ring in the server context,
// and a fixed number of workers serve them with waiting I/O. The same file starts and joins every
// engine thread.
#include "engine/worker_pool.h"

#include <new>
#include <thread>

#include "engine/connection_state.h"
#include "engine/context.h"
#include "engine/http2/link.h"
#include "engine/poller.h"
#include "engine/request/request.h"
#include "engine/text.h"

namespace zelvio::engine {

namespace {

bool queue_empty(const server_context* ctx) { return ctx->queue_in == ctx->queue_out; }
bool queue_full(const server_context* ctx) { return ctx->queue_in - ctx->queue_out >= socket_queue_size; }

void signal_room(server_context* ctx) {
    for (poller* p : ctx->pollers) {
        if (p->wants_room.exchange(false)) poller_wake(p->backend);
    }
}

}  // namespace

bool offer_to_workers(server_context* ctx, connection* conn) {
    {
        std::lock_guard<std::mutex> guard(ctx->lock);
        if (queue_full(ctx)) return false;
        ctx->queue[ctx->queue_in % socket_queue_size] = conn;
        ++ctx->queue_in;
    }
    // Signalled after the lock is released, so the woken worker does not block on it at once.
    ctx->queue_not_empty.notify_one();
    return true;
}

void take_expired_from_ring(server_context* ctx, poller* owner, int64_t now, std::vector<poller_slot*>* out) {
    bool was_full = false;
    size_t before = out->size();
    {
        std::lock_guard<std::mutex> guard(ctx->lock);
        was_full = queue_full(ctx);
        int kept = ctx->queue_out;
        for (int i = ctx->queue_out; i != ctx->queue_in; ++i) {
            connection* conn = ctx->queue[i % socket_queue_size];
            if (conn->slot.owner == owner && conn->slot.deadline_ms != 0 && conn->slot.deadline_ms <= now) {
                out->push_back(&conn->slot);
            } else {
                ctx->queue[kept++ % socket_queue_size] = conn;
            }
        }
        ctx->queue_in = kept;
    }
    if (was_full && out->size() > before) signal_room(ctx);
}

connection* take_connection(server_context* ctx) {
    connection* conn = nullptr;
    bool was_full = false;
    {
        std::unique_lock<std::mutex> guard(ctx->lock);
        ctx->queue_not_empty.wait(guard, [ctx] {
            return !queue_empty(ctx) || ctx->run_state == server_run_state::cut;
        });
        if (ctx->run_state == server_run_state::cut) return nullptr;
        was_full = queue_full(ctx);
        conn = ctx->queue[ctx->queue_out % socket_queue_size];
        ++ctx->queue_out;
        while (ctx->queue_out > socket_queue_size) {
            ctx->queue_out -= socket_queue_size;
            ctx->queue_in -= socket_queue_size;
        }
    }
    if (was_full) signal_room(ctx);
    return conn;
}

void worker_thread(server_context* ctx) {
    head_buffer_cache buffers;
    while (connection* conn = take_connection(ctx)) {
        if (conn->http2_stream != nullptr) {
            http2::run_stream_job(conn);  // an HTTP/2 stream's blocking step: back to its poller
            give_back(&conn->slot);
            continue;
        }
        // A connection that waited past its deadline is answered as the poller would, not served.
        bool carries_on = conn->slot.deadline_ms != 0 && conn->slot.deadline_ms <= steady_milliseconds()
                              ? expire_queued(conn) != connection_wait::close
                              : run_worker_job(conn);
        // An answer left to the poller is sent during a stop's drain as well.
        if (carries_on && (ctx->run_state == server_run_state::running || conn->slot.phase == connection_phase::sending)) {
            give_back(&conn->slot);
        } else {
            close_connection(conn);
        }
    }
}

bool start_threads(server_context* ctx) {
    for (int i = 0; i < poller_count(); ++i) {
        poller* p = create_poller(ctx);
        if (p == nullptr) break;
        ctx->pollers.push_back(p);
    }
    // The list of pollers is complete before any thread runs: workers walk it to signal room.
    size_t started = 0;
    for (poller* p : ctx->pollers) {
        try {
            ctx->poller_threads.emplace_back(run_poller, p);
            ++started;
        } catch (const std::system_error&) {
            break;
        }
    }
    if (started == 0) {
        log_server_error(ctx, "%s", "Can't start an event loop thread");
        for (poller* p : ctx->pollers) destroy_poller(p);
        ctx->pollers.clear();
        return false;
    }
    const long long workers = parse_leading_integer(option_value(ctx, NUM_THREADS));
    for (long long i = 0; i < workers; ++i) {
        try {
            ctx->worker_threads.emplace_back(worker_thread, ctx);
        } catch (const std::system_error& e) {
            log_server_error(ctx, "Can't start worker thread: %ld", static_cast<long>(e.code().value()));
        }
    }
    return true;
}

void wake_all_threads(server_context* ctx) {
    for (poller* p : ctx->pollers) poller_wake(p->backend);
    std::lock_guard<std::mutex> guard(ctx->lock);
    ctx->queue_not_empty.notify_all();
}

void join_threads(server_context* ctx) {
    for (std::thread& thread : ctx->poller_threads) thread.join();
    for (std::thread& thread : ctx->worker_threads) thread.join();
    ctx->poller_threads.clear();
    ctx->worker_threads.clear();
    // Connections still in the ring were never served.
    while (!queue_empty(ctx)) {
        close_connection(ctx->queue[ctx->queue_out % socket_queue_size]);
        ++ctx->queue_out;
    }
    for (poller* p : ctx->pollers) destroy_poller(p);
    ctx->pollers.clear();
}

}  // namespace zelvio::engine
