// The engine's public operations: start and stop a server, adjust it while it runs, and the hooks
// through which an embedding program takes part in request handling. This is the only engine header
// an embedding program (the launcher among them) includes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelvio::engine {

struct server_context;  // opaque to callers
struct connection;      // opaque to callers; its request is reached through connection_request()

// One request header; both texts point into the connection's buffer.
struct http_header {
    const char* name;
    const char* value;
};

inline constexpr int max_request_headers = 64;

// The parsed request. Its texts live until the request loop discards the request's bytes.
struct http_request {
    const char* method;       // none while no request line has been parsed
    char* uri;                // target as received; decoded and cleaned in place by the dispatcher
    const char* version;      // what follows "HTTP/"
    const char* query;        // text after the first "?", or none
    char* user_name;          // owned: the digest user name, or none
    uint32_t peer_address;    // host byte order
    int peer_port;
    int is_tls;
    void* user_data;
    int header_count;
    http_header headers[max_request_headers];
};

// One message of a page's console, its texts as the page sent them (any bytes, cut at 4 KiB).
struct page_console_message {
    const char* level;  // error, warn, log, info; or opened, hidden, back, closed for the page itself
    const char* page;   // the page's path
    const char* file;   // where it came from (a path on this server, or a URL), or ""
    int line;           // 0 when unknown
    int column;
    const char* text;   // a first line, then perhaps lines of a stack
};

// Callback slots, given by position. Any slot may be empty.
struct server_hooks {
    // 1: called before the engine handles each request; nonzero = the hook has answered it.
    int (*on_request)(connection* conn) = nullptr;
    // 2: called after each request has been handled, with its response status.
    void (*on_request_done)(const connection* conn, int status) = nullptr;
    // 3: called for every error-log message; nonzero = do not write it to the error-log file.
    int (*on_error_message)(const connection* conn, const char* message) = nullptr;
    // 4: called during TLS set-up; nonzero = the hook configured the context, no files are loaded.
    int (*on_tls_setup)(void* tls_context, void* user_data) = nullptr;
    // 5: called for a notice meant for the person at the console (live reload falling back to
    // scanning), from an engine thread.
    void (*on_notice)(const char* message) = nullptr;
    // 6: called for a plain HTTP GET or HEAD that reaches a TLS port whose server redirects plain
    // HTTP, with the target's path (no query); a non-null result is the body of a 200 answer sent
    // instead of the redirect (its length through size_out, its type through content_type).
    const char* (*on_plain_http_request)(const char* path, const char** content_type, size_t* size_out) = nullptr;
    void* unused_7 = nullptr;
    // 8: called wherever the engine asks for a file's status or opens a file; a non-null result is
    // the file's whole content in memory (its length through size_out), served as a file of that size.
    const char* (*on_open_file)(const connection* conn, const char* path, size_t* size_out) = nullptr;
    // 9: called for each message that a page's console sent (page_console on), with the request
    // that carried it; on the engine's event loops when hooks_never_block is set.
    void (*on_page_console)(const connection* conn, const page_console_message* message) = nullptr;
    void* unused_10 = nullptr;
    // 11: called before every error response; ZERO = the hook answered, the engine sends nothing.
    int (*on_http_error)(connection* conn, int status) = nullptr;
    // 12: nonzero = the hooks above return at once and never wait (no file, socket or long lock),
    // so the engine may call them on its event loops. Otherwise, while on_request, on_open_file or
    // on_http_error is set, every request is served by the worker pool.
    int hooks_never_block = 0;
};

// Starts a server. options: name, value, name, value, ..., ended by a null name. On failure returns
// null and, when error_text is given, points it at the engine's most recent error message.
server_context* start_server(const server_hooks* hooks, void* user_data, const char* const* options,
                             const char** error_text);

// Requests a stop, waits until every engine thread has ended, then frees the server.
void stop_server(server_context* ctx);

// The port the listening socket is bound to (the system's choice for a requested port 0).
int server_port(const server_context* ctx);

void set_no_cache(server_context* ctx, int enabled, int text_only);
void set_cors(server_context* ctx, int enabled);
// Copies the 8 letters of code (pairs of key n/t/s/d and direction d/u) into the listing order.
void set_listing_sort_order(server_context* ctx, const char* code);

// Why the header line "NAME:VALUE" (length bytes, no line end) may not be added to every answer
// through the extra_headers option, or null when it may. The name must be a token, the value free of
// control characters, and the header not one the server decides itself.
const char* extra_header_problem(const char* line, size_t length);

// The request of a connection, for hooks.
const http_request* connection_request(const connection* conn);
// For on_request_done: the bytes of the answer sent so far, and the milliseconds since the
// request's head was read.
int64_t connection_bytes_sent(const connection* conn);
int64_t connection_elapsed_ms(const connection* conn);

// Nonzero: a plain HTTP request on a TLS port is answered with a 301 to its https:// address
// instead of a failed handshake. Off by default.
void set_plain_http_redirect(server_context* ctx, int enabled);

}  // namespace zelvio::engine

// The names an embedding program uses, as it always has.
using zelvio::engine::server_context;
using zelvio::engine::connection;
using zelvio::engine::http_header;
using zelvio::engine::max_request_headers;
using zelvio::engine::http_request;
using zelvio::engine::page_console_message;
using zelvio::engine::server_hooks;
using zelvio::engine::start_server;
using zelvio::engine::stop_server;
using zelvio::engine::server_port;
using zelvio::engine::set_no_cache;
using zelvio::engine::set_cors;
using zelvio::engine::set_listing_sort_order;
using zelvio::engine::extra_header_problem;
using zelvio::engine::connection_request;
using zelvio::engine::connection_bytes_sent;
using zelvio::engine::connection_elapsed_ms;
using zelvio::engine::set_plain_http_redirect;
