// The change stream: a text/event-stream answer that never ends. Its connection stays with the
// poller that holds it, waiting for events, and costs no worker and no head buffer.
#include <cstring>

#include "engine/connection_state.h"
#include "engine/context.h"
#include "engine/reload/live_reload.h"
#include "engine/request/answer.h"
#include "engine/request/request.h"
#include "engine/security/digest_auth.h"

namespace zelvio::engine {

namespace {

// Bytes a client sends on its stream are read away; a bounded amount per wake.
constexpr int reads_per_wake = 16;

connection_wait stream_wait(const connection* conn) {
    if (!answer_in_flight(conn)) return connection_wait::read;
    bool reads = conn->io.tls_object != nullptr && conn->io.tls_wait == ready_read;
    return reads ? connection_wait::read : connection_wait::write;
}

}  // namespace

bool is_change_stream_request(const connection* conn) {
    const http_request& request = conn->request;
    if (request.method == nullptr || std::strcmp(request.method, "GET") != 0 || request.uri == nullptr) return false;
    const char* last = std::strrchr(request.uri, '/');
    return last != nullptr && std::strcmp(last + 1, change_stream_name) == 0;
}

void open_change_stream(connection* conn, const char* path) {
    server_context* ctx = conn->server;
    conn->stream_guard = guarding_password_file(conn, conn->request.uri, path);
    conn->response_status = 200;
    const char* cors_part = ctx->cors_enabled ? "Access-Control-Allow-Origin: *\r\n" : "";
    // No length: the answer ends with the connection.
    send_formatted(conn, closing::after,
                   "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                   "%s%sConnection: keep-alive\r\n\r\n:\n\n",
                   cors_part, ctx->extra_headers.c_str());
}

connection_wait step_change_stream(connection* conn) {
    flush_result result = flush_answer(conn);
    if (result == flush_result::broken) return connection_wait::close;
    if (result == flush_result::waiting) return stream_wait(conn);
    char sink[512];
    for (int i = 0; i < reads_per_wake; ++i) {
        int64_t n = transport_receive_now(&conn->io, sink, sizeof sink);
        if (n == io_would_block) return connection_wait::read;
        if (n <= 0) return connection_wait::close;  // the page went away
    }
    return connection_wait::read;
}

connection_wait send_stream_news(connection* conn, const stream_news& news) {
    std::string text;
    for (const change_event& event : news.events) text += change_event_text(event, conn->stream_guard);
    if (news.ping) text += ":\n\n";
    if (!text.empty()) send_data(conn, text.data(), static_cast<int64_t>(text.size()));
    if (conn->io.io_broken) return connection_wait::close;
    if (conn->io.pending.size() - conn->io.pending_offset > most_stream_backlog) return connection_wait::close;
    return stream_wait(conn);
}

}  // namespace zelvio::engine
