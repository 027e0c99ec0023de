// The event loops. Each poller thread accepts connections itself from the shared listeners and
// holds every connection that waits: for a head, between requests, for a slow reader. It serves the
// answers that cannot block and hands the rest to the worker pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/deadline_list.h"

namespace zelvio {
struct readiness_poller;  // platform/platform.h
}

namespace zelvio::engine {

struct server_context;
struct poller_slot;

struct poller {
    server_context* server = nullptr;
    readiness_poller* backend = nullptr;
    std::vector<int> listener_tags;        // one per listener; their addresses tag the listeners
    std::mutex inbox_lock;
    std::vector<poller_slot*> inbox;       // given back by workers
    bool inbox_closed = false;             // the loop has ended: workers close instead
    std::vector<poller_slot*> waiting;     // for room in the worker ring, in the order of their deadlines
    int64_t next_ring_sweep_ms = 0;        // when the ring is next searched for its expired connections
    std::atomic<bool> wants_room{false};
    // Connections this poller holds or has been given: new connections go to the emptier pollers,
    // since a connection stays with the poller that took it for its whole life.
    std::atomic<int> held{0};
    deadline_list timers;                  // every held connection but the streams, next deadline first
    bool listening = false;
    int64_t listen_again_at = 0;           // after running out of descriptors
    bool draining = false;
    std::vector<poller_slot*> streams;     // change streams held here (no deadline, not in the timers)
    std::vector<poller_slot*> http2_streams;  // HTTP/2 connections holding change streams (in the timers)
    uint64_t changes_seen = 0;             // the last change event passed on to them
    int64_t next_ping_ms = 0;
};

// The number of pollers: one per core this process may run on, at most max_pollers.
inline constexpr int max_pollers = 16;
int poller_count();

poller* create_poller(server_context* ctx);
void destroy_poller(poller* p);
void run_poller(poller* p);
// A worker gives a kept-alive connection back to the poller it came from.
void give_back(poller_slot* slot);

}  // namespace zelvio::engine
