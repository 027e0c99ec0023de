// The worker pool: a ring of connections that pollers hand over for work that blocks or runs foreign
// code, and the workers that serve them. Pollers never wait for the ring: when it is full they keep
// the connection and try again once a worker signals room.
#pragma once

#include <cstdint>
#include <vector>

namespace zelvio::engine {

struct server_context;
struct connection;
struct poller;
struct poller_slot;

// Puts the connection in the ring; false (and the caller keeps it) when the ring is full.
bool offer_to_workers(server_context* ctx, connection* conn);
// Takes out of the ring the connections of this poller whose wait for a worker has passed its
// deadline, appending them to out.
void take_expired_from_ring(server_context* ctx, poller* owner, int64_t now, std::vector<poller_slot*>* out);
// The next connection, or null once the stop cuts the answers.
connection* take_connection(server_context* ctx);
void worker_thread(server_context* ctx);
// Starts the pollers and num_threads workers; false when no poller could be started.
bool start_threads(server_context* ctx);
// Wakes every engine thread so that it sees a change of ctx->run_state.
void wake_all_threads(server_context* ctx);
// Joins every engine thread (after the cut) and closes what is still queued.
void join_threads(server_context* ctx);

}  // namespace zelvio::engine
