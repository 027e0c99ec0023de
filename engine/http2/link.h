// An HTTP/2 connection held by a poller: the TLS connection whose ALPN chose h2 carries a session
// (session.h) and one request record per stream. Every stream's request runs the serve path that
// an HTTP/1.1 request runs, its answer going to the session through the stream's answer_sink.
#pragma once

#include "engine/connection_state.h"

namespace zelvio::engine {

struct connection;
struct stream_news;

namespace http2 {

// After the TLS handshake: when ALPN chose h2, the connection becomes an HTTP/2 one (true). False
// when it stays HTTP/1.1, or when no session could be made (the connection is then to be closed,
// which *failed says).
bool begin_link(connection* conn, bool* failed);
// Reads into the session, serves the streams that became requests, and writes what the session
// produced, until the socket must be waited for.
connection_wait step_link(connection* conn);
// The wait's deadline passed: an idle connection gets GOAWAY and ends, a stalled one ends.
connection_wait expire_link(connection* conn);
// Change events and keep-alive lines for the connection's change streams (it is in its poller's
// list of such connections while it holds one), then what the session made of them is written.
connection_wait send_link_news(connection* conn, const stream_news& news);
// A stream's request lent to a worker (conn->http2_stream set): the blocking step, its answer
// collected. On the worker.
void run_stream_job(connection* conn);
// Back from the worker, on the poller that holds its connection: the collected answer goes to the
// stream. The connection to settle and its wait, or null when it has gone meanwhile.
poller_slot* take_back(connection* conn, connection_wait* wait);
bool is_lent(const connection* conn);
// A lent request that cannot be given back (the poller has ended, the server stops): it goes.
void drop_lent(connection* conn);
// The connection closes: the streams' requests and the session go.
void end_link(connection* conn);

}  // namespace http2
}  // namespace zelvio::engine
