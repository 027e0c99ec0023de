// Request dispatch: query split, decoding and cleaning, mapping to a path under the document root,
// and the chain of decisions that answers the request.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace zelvio::engine {

struct connection;
struct server_context;

// What dispatching a request came to, for its caller to carry on from.
enum class dispatch_outcome : uint8_t {
    answered,  // the answer went out whole
    sending,   // the answer is made; what the socket has not taken yet waits to be sent on
    worker,    // a step that can block is left to a worker: resume_dispatch carries on with it
    stream,    // a change stream opened: its answer never ends
    batch,     // a page console's batch is still arriving: the poller collects it, then answers
};

dispatch_outcome dispatch_request(connection* conn);
// Carries on with the blocking step that dispatch_request left to a worker: answered, or sending
// when the worker collected the answer for the poller to send.
dispatch_outcome resume_dispatch(connection* conn);
// An answer made: sent whole, or with some of it still waiting for the socket.
dispatch_outcome answer_made(const connection* conn);
void clean_uri(char* text);
// True when the path was formed (info is its status), false when it would not fit whole (path empty).
bool map_uri_to_path(connection* conn, char* path, file_info* info);
// Appends the first index file the folder path holds (info becomes its status); false, with path as
// it was, when it holds none.
bool find_index_file(connection* conn, char* path, file_info* info);
int first_tls_listener(const server_context* ctx);  // its position in ctx->listeners, or -1
void send_tls_redirect(connection* conn, int index);
bool is_write_method(const connection* conn);

}  // namespace zelvio::engine
