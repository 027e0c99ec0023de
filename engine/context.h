// The server context: option table and values, hooks, listeners, the socket ring with its lock and
// conditions, the launcher's flags; plus the error log and bounded formatting.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <mutex>

#include "engine/server.h"
#include "platform/platform.h"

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
    NUM_OPTIONS
};

struct option_entry {
    const char* name;
    const char* default_value;
};

extern const option_entry option_table[NUM_OPTIONS + 1];

// A socket with its addresses; copied by value through the socket ring.
struct socket_entry {
    socket_handle sock;
    sockaddr_in local_address;
    sockaddr_in remote_address;
    unsigned is_tls : 1;
    unsigned redirect_to_tls : 1;
};

inline constexpr int socket_queue_size = 20;
inline constexpr int sort_order_size = 10;

struct nonce_table;  // issued digest nonces (engine/security/digest_pure.cpp)

struct server_context {
    std::atomic<int> shutdown_state{0};  // 0 running, 1 stop requested, 2 accepting thread done
    void* tls_context = nullptr;
    char* option_values[NUM_OPTIONS] = {};
    server_hooks hooks = {};
    void* user_data = nullptr;
    socket_entry* listeners = nullptr;
    int listener_count = 0;
    std::atomic<int> no_cache{0};
    std::atomic<int> no_cache_text_only{0};
    std::atomic<int> cors_enabled{0};
    int bound_port = 0;
    int port_reuse = 0;
    char listing_sort_order[sort_order_size] = {};
    std::mutex sort_order_lock;
    int num_threads = 0;
    std::mutex lock;
    std::condition_variable thread_count_changed;
    socket_entry queue[socket_queue_size] = {};
    int queue_in = 0;
    int queue_out = 0;
    std::condition_variable queue_not_empty;
    std::condition_variable queue_not_full;
    nonce_table* nonces = nullptr;
    int request_timeout_ms = 0;       // request_timeout_ms as a number; cached at start
    bool keep_alive_enabled = false;  // enable_keep_alive is "yes" in any letter case; cached at start
    std::atomic<int> plain_http_redirect{0};
};

// The value of an option, or null.
inline const char* option_value(const server_context* ctx, option_index index) {
    return ctx->option_values[index];
}

int find_option(const char* name);  // index into option_table, or -1
void destroy_server_context(server_context* ctx);

// Process-wide error state.
inline constexpr int error_text_size = 8192;
extern char last_error_text[error_text_size];
extern std::mutex log_lock;
extern connection placeholder_connection;

[[gnu::format(printf, 2, 3)]] void log_error(const connection* conn, const char* format, ...);
[[gnu::format(printf, 4, 5)]] int format_bounded(const connection* conn, char* buffer, size_t size,
                                                  const char* format, ...);
int format_bounded_v(const connection* conn, char* buffer, size_t size, const char* format,
                     va_list args);
