// The event loops: accept, hold waiting connections with their deadlines, run each as far as it can
// go without waiting (engine/connection_state.cpp), and pass blocking work to the worker pool.
#include "engine/poller.h"

#include <new>
#include <thread>

#include "engine/connection_state.h"
#include "engine/context.h"
#include "engine/heap_return.h"
#include "engine/http2/link.h"
#include "engine/poller_slot.h"
#include "engine/reload/live_reload.h"
#include "engine/security/access_control.h"
#include "engine/status_memo.h"
#include "engine/transport.h"
#include "engine/worker_pool.h"
#include "platform/platform.h"

namespace zelvio::engine {

namespace {

constexpr int events_per_wait = 256;
constexpr int accepts_per_wake = 64;
constexpr int resource_pause_ms = 50;
// A wait never lasts longer than this, so that a missed wake costs at most this much.
constexpr int longest_wait_ms = 1000;
// How often a poller searches the worker ring for its connections that waited too long there.
constexpr int64_t ring_sweep_ms = 100;

// ---- The deadline list: every held connection but the streams, in the order of its deadline.

void unlink_timer(poller* p, poller_slot* slot) { deadline_unlink(&p->timers, &slot->timer); }

void place_timer(poller* p, poller_slot* slot) {
    slot->timer.item = slot;
    deadline_place(&p->timers, &slot->timer, slot->deadline_ms);
}

poller_slot* first_timed(const poller* p) {
    return p->timers.head != nullptr ? static_cast<poller_slot*>(p->timers.head->item) : nullptr;
}

void hold_stream(poller* p, poller_slot* slot) {
    if (slot->stream_index >= 0) return;
    slot->stream_index = static_cast<int>(p->streams.size());
    p->streams.push_back(slot);
}

void drop_stream(poller* p, poller_slot* slot) {
    if (slot->stream_index < 0) return;
    poller_slot* last = p->streams.back();
    p->streams[static_cast<size_t>(slot->stream_index)] = last;
    last->stream_index = slot->stream_index;
    p->streams.pop_back();
    slot->stream_index = -1;
}

// Lets go of a connection: no readiness and no deadline is watched for it any more.
void forget(poller* p, poller_slot* slot, bool closing = false) {
    if (slot->registered >= 0) poller_remove(p->backend, slot->io->endpoint.sock, closing);
    slot->registered = -1;
    unlink_timer(p, slot);
    drop_stream(p, slot);
}

// The poller that holds the fewest connections; a kept-alive connection stays with the poller that
// took it, and one poller that wins most accepts would otherwise serve most of the requests.
poller* emptiest_poller(poller* p) {
    poller* best = p;
    int fewest = p->held.load(std::memory_order_relaxed);
    for (poller* other : p->server->pollers) {
        int count = other->held.load(std::memory_order_relaxed);
        if (count < fewest) {
            best = other;
            fewest = count;
        }
    }
    return best;
}

// How many more connections than the emptiest poller this one may hold before it hands a kept-alive
// one over; a new TLS connection goes wherever fewer are held than here before it came.
constexpr int balance_slack = 2;
constexpr int new_connection_slack = 1;

// Once per connection: it moves to the emptiest poller if this one holds clearly more.
bool move_if_crowded(poller* p, poller_slot* slot, int slack) {
    slot->balanced = true;
    poller* emptiest = emptiest_poller(p);
    if (emptiest == p ||
        p->held.load(std::memory_order_relaxed) <= emptiest->held.load(std::memory_order_relaxed) + slack) {
        return false;
    }
    forget(p, slot);
    --p->held;
    slot->owner = emptiest;
    give_back(slot);
    return true;
}

// When a connection is first kept alive and idle. Connections that close after one answer never
// pay for the hand-over's wake.
bool hand_to_emptier_poller(poller* p, poller_slot* slot) {
    if (slot->balanced || !slot->io->kept_alive || slot->phase != connection_phase::reading ||
        slot->io->data_len != 0) {
        return false;
    }
    return move_if_crowded(p, slot, balance_slack);
}

// A TLS connection before its handshake, which costs far more than the wake: one poller can win a
// burst of accepts, and a connection that turns to HTTP/2 stays where it is for the whole page.
bool hand_new_connection_over(poller* p, poller_slot* slot) {
    return slot->phase == connection_phase::handshake && move_if_crowded(p, slot, new_connection_slack);
}

void settle(poller* p, poller_slot* slot, connection_wait wait) {
    switch (wait) {
        case connection_wait::close:
            forget(p, slot, true);
            --p->held;
            close_connection(slot->conn);
            return;
        case connection_wait::worker:
            forget(p, slot);
            --p->held;
            if (!offer_to_workers(p->server, slot->conn)) {
                p->waiting.push_back(slot);
                p->wants_room = true;
            }
            return;
        case connection_wait::read:
            if (hand_to_emptier_poller(p, slot)) return;
            break;
        case connection_wait::write: break;
    }
    int interest = wait == connection_wait::read ? ready_read : ready_write;
    if (slot->registered < 0) {
        if (!poller_add(p->backend, slot->io->endpoint.sock, interest, slot)) {
            unlink_timer(p, slot);
            drop_stream(p, slot);
            --p->held;
            close_connection(slot->conn);
            return;
        }
        slot->registered = interest;
    } else if (slot->registered != interest) {
        poller_change(p->backend, slot->io->endpoint.sock, interest, slot);
        slot->registered = interest;
    }
    // A stream has no deadline: it leaves the deadline list (where its request waited, on a
    // kept-alive connection) for the list of streams.
    if (slot->phase == connection_phase::streaming) {
        unlink_timer(p, slot);
        hold_stream(p, slot);
        return;
    }
    place_timer(p, slot);  // moves only when a new wait began
}

void set_listening(poller* p, bool on) {
    server_context* ctx = p->server;
    if (p->listening == on) return;
    for (size_t i = 0; i < ctx->listeners.size(); ++i) {
        if (on) {
            poller_add(p->backend, ctx->listeners[i].sock.get(), ready_read, &p->listener_tags[i], true);
        } else {
            poller_remove(p->backend, ctx->listeners[i].sock.get());
        }
    }
    p->listening = on;
}

int listener_of(const poller* p, void* tag) {
    if (p->listener_tags.empty()) return -1;
    const int* first = p->listener_tags.data();
    const int* last = first + p->listener_tags.size();
    auto* as_int = static_cast<const int*>(tag);
    return as_int >= first && as_int < last ? *as_int : -1;
}

void accept_connections(poller* p, int index) {
    server_context* ctx = p->server;
    const listener_entry& listener = ctx->listeners[static_cast<size_t>(index)];
    for (int n = 0; n < accepts_per_wake && ctx->run_state == server_run_state::running; ++n) {
        sockaddr_in remote{};
        accept_failure failure = accept_failure::none;
        owned_socket accepted(accept_from_listener(listener.sock.get(), &remote, &failure));
        if (!accepted.valid()) {
            // Out of descriptors or memory, the pending connection stays readable: stop watching
            // the listeners for a moment instead of spinning, and try again once something is freed.
            if (failure == accept_failure::out_of_resources) {
                set_listening(p, false);
                p->listen_again_at = steady_milliseconds() + resource_pause_ms;
            }
            return;
        }
        uint32_t peer = ntohl(remote.sin_addr.s_addr);
        if (check_access_list(ctx, peer) == access_verdict::denied) {
            char text[20];
            ipv4_text(peer, text, sizeof text);
            // Logged before the close: whoever sees the connection end finds the line written.
            log_server_error(ctx, "%s is not allowed to connect", text);
            continue;
        }
        // From here the connection owns the socket; its close is the one place that closes it. The
        // poller holds the connection, and its close frees it.
        poller_slot* slot = open_connection(p, &accepted, listener, remote);
        if (slot == nullptr) continue;
        ++p->held;
        if (hand_new_connection_over(p, slot)) continue;
        // The request has often arrived with the connection: no wait for readiness first.
        settle(p, slot, advance_connection(slot->conn));
    }
}

void take_inbox(poller* p) {
    std::vector<poller_slot*> returned;
    {
        std::lock_guard<std::mutex> guard(p->inbox_lock);
        returned.swap(p->inbox);
    }
    for (poller_slot* slot : returned) {
        if (http2::is_lent(slot->conn)) {
            // An HTTP/2 stream's request back from a worker: its connection carries on.
            --p->held;
            connection_wait wait = connection_wait::read;
            if (poller_slot* link = http2::take_back(slot->conn, &wait)) settle(p, link, wait);
            continue;
        }
        slot->io->on_poller = true;
        settle(p, slot, advance_connection(slot->conn));
    }
}

// Change events and keep-alive lines for the streams held here. From the back: a stream that
// ends is replaced by the last one, which has had its turn.
void feed_streams(poller* p, int64_t now) {
    stream_news news;
    if (!take_stream_news(p->server, &p->changes_seen, now, &p->next_ping_ms, &news)) return;
    for (size_t i = p->streams.size(); i-- > 0;) settle(p, p->streams[i], send_stream_news(p->streams[i]->conn, news));
    for (size_t i = p->http2_streams.size(); i-- > 0;) {
        if (i < p->http2_streams.size()) settle(p, p->http2_streams[i], http2::send_link_news(p->http2_streams[i]->conn, news));
    }
}

void close_streams(poller* p) {
    while (!p->streams.empty()) settle(p, p->streams.back(), connection_wait::close);
}

void retry_waiting(poller* p) {
    size_t handed = 0;
    while (handed < p->waiting.size() && offer_to_workers(p->server, p->waiting[handed]->conn)) ++handed;
    p->waiting.erase(p->waiting.begin(), p->waiting.begin() + static_cast<std::ptrdiff_t>(handed));
    if (!p->waiting.empty()) p->wants_room = true;
}

void expire_deadlines(poller* p, int64_t now) {
    while (deadline_entry* due = deadline_due(&p->timers, now)) {
        auto* slot = static_cast<poller_slot*>(due->item);
        unlink_timer(p, slot);
        settle(p, slot, expire_connection(slot->conn));
    }
}

bool waited_past_deadline(const poller_slot* slot, int64_t now) {
    return slot->deadline_ms != 0 && slot->deadline_ms <= now;
}

// Connections that waited for room in the ring, or in the ring for a worker, past their deadline
// are taken back and answered here: no worker may be free for a long while.
void expire_queued_connections(poller* p, int64_t now) {
    std::vector<poller_slot*> expired;
    size_t due = 0;
    while (due < p->waiting.size() && waited_past_deadline(p->waiting[due], now)) ++due;
    if (due > 0) {
        expired.assign(p->waiting.begin(), p->waiting.begin() + static_cast<std::ptrdiff_t>(due));
        p->waiting.erase(p->waiting.begin(), p->waiting.begin() + static_cast<std::ptrdiff_t>(due));
    }
    if (now >= p->next_ring_sweep_ms) {
        p->next_ring_sweep_ms = now + ring_sweep_ms;
        take_expired_from_ring(p->server, p, now, &expired);
    }
    for (poller_slot* slot : expired) {
        ++p->held;
        settle(p, slot, expire_queued(slot->conn));
    }
}

int wait_time(const poller* p, int64_t now) {
    int64_t wait = longest_wait_ms;
    if (int64_t next = deadline_next(&p->timers); next != 0) {
        int64_t left = next - now;
        if (left < wait) wait = left < 0 ? 0 : left;
    }
    if (!p->listening && !p->draining && p->listen_again_at - now < wait) {
        wait = p->listen_again_at > now ? p->listen_again_at - now : 0;
    }
    return static_cast<int>(wait);
}

// A stop has begun: nothing new is taken, and every connection without an answer on its way ends.
void start_draining(poller* p) {
    p->draining = true;
    set_listening(p, false);
    for (deadline_entry* entry = p->timers.head; entry != nullptr;) {
        deadline_entry* next = entry->next;
        auto* slot = static_cast<poller_slot*>(entry->item);
        if (slot->phase == connection_phase::http2) {
            settle(p, slot, advance_connection(slot->conn));  // GOAWAY: its streams finish
        } else if (slot->phase != connection_phase::sending) {
            settle(p, slot, connection_wait::close);
        }
        entry = next;
    }
    close_streams(p);
    server_context* ctx = p->server;
    ctx->pollers_draining.fetch_add(1);
    std::lock_guard<std::mutex> guard(ctx->progress_lock);
    ctx->progress_changed.notify_all();
}

void close_everything(poller* p) {
    close_streams(p);
    while (poller_slot* slot = first_timed(p)) settle(p, slot, connection_wait::close);
    for (poller_slot* slot : p->waiting) close_connection(slot->conn);
    p->waiting.clear();
    std::vector<poller_slot*> returned;
    {
        std::lock_guard<std::mutex> guard(p->inbox_lock);
        p->inbox_closed = true;
        returned.swap(p->inbox);
    }
    for (poller_slot* slot : returned) close_connection(slot->conn);
}

}  // namespace

int poller_count() {
    int cores = usable_core_count();
    return cores < max_pollers ? cores : max_pollers;
}

poller* create_poller(server_context* ctx) {
    auto* p = new (std::nothrow) poller();
    if (p == nullptr) return nullptr;
    p->server = ctx;
    p->backend = create_readiness_poller();
    if (p->backend == nullptr) {
        delete p;
        return nullptr;
    }
    for (size_t i = 0; i < ctx->listeners.size(); ++i) p->listener_tags.push_back(static_cast<int>(i));
    return p;
}

void destroy_poller(poller* p) {
    if (p == nullptr) return;
    destroy_readiness_poller(p->backend);
    delete p;
}

void run_poller(poller* p) {
    head_buffer_cache buffers;  // first: it outlives every connection this thread closes
    remember_statuses_here();
    server_context* ctx = p->server;
    set_listening(p, true);
    readiness_event events[events_per_wait];
    int64_t now = steady_milliseconds();
    for (;;) {
        server_run_state state = ctx->run_state;
        if (state == server_run_state::cut) break;
        if (state == server_run_state::draining && !p->draining) start_draining(p);

        int n = poller_wait(p->backend, events, events_per_wait, wait_time(p, now));
        for (int i = 0; i < n; ++i) {
            int listener = listener_of(p, events[i].tag);
            if (listener >= 0) {
                accept_connections(p, listener);
            } else {
                auto* slot = static_cast<poller_slot*>(events[i].tag);
                settle(p, slot, advance_connection(slot->conn));
            }
        }
        take_inbox(p);
        if (!p->waiting.empty()) retry_waiting(p);
        now = steady_milliseconds();
        if (ctx->reload != nullptr) feed_streams(p, now);
        expire_deadlines(p, now);
        note_connections_held(p->held.load(std::memory_order_relaxed), now);
        if (ctx->run_state == server_run_state::running) expire_queued_connections(p, now);
        if (!p->listening && !p->draining && now >= p->listen_again_at) set_listening(p, true);
    }
    set_listening(p, false);
    close_everything(p);
}

void give_back(poller_slot* slot) {
    poller* p = slot->owner;
    ++p->held;
    {
        std::lock_guard<std::mutex> guard(p->inbox_lock);
        if (!p->inbox_closed) {
            p->inbox.push_back(slot);
            slot = nullptr;
        }
    }
    if (slot != nullptr) {
        --p->held;
        close_connection(slot->conn);
    } else {
        poller_wake(p->backend);
    }
}

}  // namespace zelvio::engine
