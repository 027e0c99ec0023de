// The server context: option table and values, hooks, listeners, the socket ring with its lock and
// conditions, the launcher's flags; plus the error log and bounded formatting.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/server.h"
#include "platform/platform.h"

namespace zelvio::engine {

// Positions in option_table and option_values.
enum option_index : int {
    CGI_PATTERN,
    CGI_ENVIRONMENT,
    PUT_DELETE_AUTH_FILE,
    CGI_INTERPRETER,
    PROTECT_URI,
    AUTHENTICATION_DOMAIN,
    SSI_PATTERN,
    THROTTLE,
    ACCESS_LOG_FILE,
    ENABLE_DIRECTORY_LISTING,
    ERROR_LOG_FILE,
    GLOBAL_AUTH_FILE,
    INDEX_FILES,
    ENABLE_KEEP_ALIVE,
    ACCESS_CONTROL_LIST,
    EXTRA_MIME_TYPES,
    LISTENING_PORTS,
    DOCUMENT_ROOT,
    SSL_CERTIFICATE,
    NUM_THREADS,
    RUN_AS_USER,
    URL_REWRITE_PATTERNS,
    HIDE_FILES_PATTERNS,
    REQUEST_TIMEOUT_MS,
    ALLOW_PORT_REUSE,
    CROSS_ORIGIN_ISOLATION,
    EXTRA_HEADERS,
    LIVE_RELOAD,
    SERVE_DOTFILES,
    PAGE_CONSOLE,
    FALLBACK_PAGE,
    COMPRESS,
    ENABLE_HTTP2,
    NUM_OPTIONS
};

struct option_entry {
    const char* name;
    const char* default_value;
};

extern const std::array<option_entry, NUM_OPTIONS + 1> option_table;

// The socket of one connection with its addresses.
struct socket_entry {
    socket_handle sock;
    sockaddr_in local_address;
    sockaddr_in remote_address;
    unsigned is_tls : 1;
    unsigned redirect_to_tls : 1;
};

// A listening socket with its address and kind; the entry owns the socket.
struct listener_entry {
    owned_socket sock;
    sockaddr_in local_address{};
    unsigned is_tls : 1 = 0;
    unsigned redirect_to_tls : 1 = 0;
};

// One item of access_control_list: a client in network/mask is let in (allow) or refused.
struct access_rule {
    bool allow;
    uint32_t network;
    uint32_t mask;
};

inline constexpr int socket_queue_size = 20;
inline constexpr int sort_order_size = 10;

struct nonce_table;  // issued digest nonces (engine/security/digest_pure.cpp)
struct poller;       // an event loop (engine/poller.cpp)
struct live_reload;  // the watcher and its events (engine/reload/live_reload.cpp)

// Frees a connection record with what it holds: its buffer, user name and body file
// (engine/request/request.cpp).
struct connection_deleter {
    void operator()(connection* conn) const;
};
using connection_ptr = std::unique_ptr<connection, connection_deleter>;

// A stop goes in two steps: first no new connection or request is taken while the answers on
// their way may finish; then whatever is left is cut and every engine thread ends.
enum class server_run_state : int { running, draining, cut };

struct server_context {
    std::atomic<server_run_state> run_state{server_run_state::running};
    void* tls_context = nullptr;
    char* option_values[NUM_OPTIONS] = {};  // each into option_texts, or null when not set
    std::array<std::string, NUM_OPTIONS> option_texts;
    server_hooks hooks = {};
    void* user_data = nullptr;
    std::vector<listener_entry> listeners;
    std::atomic<int> no_cache{0};
    std::atomic<int> no_cache_text_only{0};
    std::atomic<int> cors_enabled{0};
    int bound_port = 0;
    int port_reuse = 0;
    char listing_sort_order[sort_order_size] = {};
    std::mutex sort_order_lock;
    nonce_table* nonces = nullptr;
    int request_timeout_ms = 0;       // request_timeout_ms as a number; cached at start
    bool keep_alive_enabled = false;  // enable_keep_alive is "yes" in any letter case; cached at start
    bool http2_enabled = false;       // enable_http2, the same way: TLS ports offer "h2" to clients
    bool listing_enabled = false;     // enable_directory_listing, the same way
    bool dotfiles_served = false;     // serve_dotfiles is "yes": paths with a part such as ".env" are served
    bool access_list_set = false;     // access_control_list is given: who matches no rule is refused
    std::vector<access_rule> access_rules;  // access_control_list, read at start
    std::string extra_headers;        // "Name: value\r\n" lines for every answer; built at start
    // A request hook may block or wait on anything: while one is set, requests are served by workers.
    bool hooks_need_worker = false;
    // The client-less record that log lines of this server's connectionless events go through.
    connection_ptr log_connection;

    // The event loops, each holding the connections that wait for something.
    std::vector<poller*> pollers;
    std::vector<std::thread> poller_threads;

    // The worker pool: a ring of connections handed over by the pollers, and the workers.
    std::mutex lock;
    std::condition_variable queue_not_empty;
    connection* queue[socket_queue_size] = {};
    int queue_in = 0;
    int queue_out = 0;
    std::vector<std::thread> worker_threads;

    // Answers on their way (on a poller or a worker), which a stop lets finish for a moment.
    std::atomic<int> answers_in_progress{0};
    // Pollers that have seen a stop begin: an answer one was making then is counted above by now.
    std::atomic<int> pollers_draining{0};
    std::mutex progress_lock;
    std::condition_variable progress_changed;
    std::atomic<int> plain_http_redirect{0};
    // Set while live reload is on: the watcher thread and the event log of the change streams.
    live_reload* reload = nullptr;
    // page_console: 0 off, 1 errors and warnings, 2 every console call. With it on, pages get the
    // console script (console_script) and the console's reserved name takes their batches.
    int console_level = 0;
    std::string console_script;
    // fallback_page's full path, or empty: the answer to client-side routes of an app.
    std::string fallback_path;
    bool compress_enabled = false;  // compress is "yes": text answers are gzip-compressed on the fly
};

// The value of an option, or null.
inline const char* option_value(const server_context* ctx, option_index index) {
    return ctx->option_values[index];
}

int find_option(const char* name);  // index into option_table, or -1
void destroy_server_context(server_context* ctx);

// Process-wide error state: the most recent message of any server, for start_server's error text.
inline constexpr int error_text_size = 8192;
extern char last_error_text[error_text_size];
extern std::mutex log_lock;

// The steady clock, in milliseconds: what every deadline is measured on.
int64_t steady_milliseconds();

[[gnu::format(printf, 2, 3)]] void log_error(const connection* conn, const char* format, ...);
// A line of an event that belongs to no connection (start-up, a refused connection), in this
// server's error log; ctx may be null before a server exists.
[[gnu::format(printf, 2, 3)]] void log_server_error(const server_context* ctx, const char* format, ...);
[[gnu::format(printf, 4, 5)]] int format_bounded(const connection* conn, char* buffer, size_t size,
                                                  const char* format, ...);
int format_bounded_v(const connection* conn, char* buffer, size_t size, const char* format,
                     va_list args);

}  // namespace zelvio::engine
