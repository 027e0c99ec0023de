// The life of a connection held by a poller, as far as it can go without waiting: the TLS
// handshake, reading a head, serving it, sending the answer, and the next request. Driven by the
// pollers, and without sockets by the connection fuzzer through the I/O seam.
#pragma once

#include <cstdint>

#include "engine/transport.h"
#include "platform/platform.h"

namespace zelvio::engine {

struct connection;
struct listener_entry;
struct poller;
struct poller_slot;

// What a connection waits for after a step.
enum class connection_wait : uint8_t {
    read,    // bytes from the peer (or the TLS library wants to read)
    write,   // room in the socket
    worker,  // a worker must carry on (run_worker_job); the poller lets go of it
    close,   // it has ended: close it
};

// How reading a head went.
enum class head_state : uint8_t { waiting, complete, too_large, closed };

// The one head reader: reads what has arrived into the buffer without waiting, and drops up to two
// empty lines before a request line. Only the new bytes and the two before them are looked at for
// the end of the head: rescanning all would cost a client that sends byte by byte quadratic time.
// The connection's steps call it; so does the head fuzzer.
head_state read_head(connection* conn);

// A socket just accepted from the listener, from now held by the poller: the new connection takes
// the socket over, gets its TLS object on a TLS port, and its first wait begins. Its slot, or null
// when it could not be made (the socket is then closed).
poller_slot* open_connection(poller* p, owned_socket* accepted, const listener_entry& listener,
                             const sockaddr_in& remote);
// A connection just accepted (or given a TLS object): its first wait begins now.
void begin_connection(connection* conn);
// Runs the connection on until it must wait.
connection_wait advance_connection(connection* conn);
// The current wait's deadline has passed: a head that has begun gets the time-out answer, an idle
// kept-alive connection and a stalled answer end.
connection_wait expire_connection(connection* conn);
// The deadline of a connection waiting for a worker has passed: the time-out answer (sent on as
// in the sending phase), or the end where hooks would have to make it.
connection_wait expire_queued(connection* conn);
// A worker's part, with waiting I/O: the job the poller handed over. A listing or PROPFIND answer is
// made whole and left for the poller to send (true, in the sending phase); any other is sent
// whole, then true when the connection carries another request (it waits in the reading phase).
bool run_worker_job(connection* conn);
// Sends on what the answer left waiting; a wait for room starts anew whenever the socket took bytes.
flush_result flush_answer(connection* conn);
// Ends the connection: the graceful close, the TLS object, the record.
void close_connection(connection* conn);

}  // namespace zelvio::engine
