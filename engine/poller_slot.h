// What a poller keeps for each connection it holds: where the connection is in its life, the wait's
// deadline and its place in the deadline list, the interest registered, and the poller itself.
#pragma once

#include <cstdint>

#include "engine/deadline_list.h"

namespace zelvio::engine {

struct connection;
struct poller;
struct transport;

// Where a connection is in its life, for the poller that holds it.
enum class connection_phase : uint8_t {
    handshake,  // TLS handshake still running
    reading,    // waiting for (the rest of) a request head, or idle between requests
    sending,    // an answer is on its way; what the socket did not take yet waits in the transport
    worker,     // handed to the worker pool, which owns it until it gives it back
    streaming,  // a change stream: held, waiting for events to send and for the peer to leave
    batch,      // a page console's batch is arriving: the poller collects it, no worker waits for it
    http2,      // an HTTP/2 connection: its streams are served as their frames come
};

struct poller_slot {
    connection* conn = nullptr;      // what the slot holds, driven by engine/connection_state.h
    transport* io = nullptr;         // its transport: the socket the poller watches
    poller* owner = nullptr;
    connection_phase phase = connection_phase::reading;
    bool balanced = false;           // the poller has once weighed handing it to an emptier one
    int registered = -1;             // interest registered with the poller's back end; -1 none
    int stream_index = -1;           // in the holding poller's list of streams, or -1
    int64_t deadline_ms = 0;         // when the current wait ends (steady clock); 0 never
    deadline_entry timer;            // in the holding poller's deadline list
};

}  // namespace zelvio::engine
