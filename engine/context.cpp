// The server context: the option table, the start sequence, stop and destroy, the setters, the
// error log and bounded formatting.
#include "engine/context.h"

#include <array>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>
#include <thread>

#include "engine/file_access.h"
#include "engine/listener.h"
#include "engine/reload/live_reload.h"
#include "engine/request/fallback_page.h"
#include "engine/reload/page_console.h"
#include "engine/response_headers.h"
#include "engine/request/request.h"
#include "engine/security/access_control.h"
#include "engine/security/digest_auth.h"
#include "engine/security/library_versions.h"
#include "engine/security/tls.h"
#include "engine/text.h"
#include "engine/worker_pool.h"

namespace zelvio::engine {

// The count starts at the steady clock's own epoch, so a single reading means nothing by itself;
// only the difference of two readings does. Setting the system's time does not move it, which
// keeps deadlines from firing early or late.
int64_t steady_milliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

namespace {

// The longest stop_server waits for answers on their way before it cuts them.
constexpr int stop_grace_ms = 2000;

// Each row is written at its position, so that reordering option_index cannot pair a name with
// another option's value.
constexpr std::array<option_entry, NUM_OPTIONS + 1> make_option_table() {
    // The empty braces leave every entry with null pointers. A row not assigned below keeps its
    // null name, which complete() finds, and the entry at NUM_OPTIONS stays null as the end mark
    // that find_option stops at.
    std::array<option_entry, NUM_OPTIONS + 1> table{};
    table[CGI_PATTERN] = {"cgi_pattern", "**.cgi$|**.pl$|**.php$"};
    // A null default leaves the option null in option_values unless the caller sets it, so its
    // readers must test for null. An option with a default text is not null once start_server has
    // filled the defaults.
    table[CGI_ENVIRONMENT] = {"cgi_environment", nullptr};
    table[PUT_DELETE_AUTH_FILE] = {"put_delete_auth_file", nullptr};
    table[CGI_INTERPRETER] = {"cgi_interpreter", nullptr};
    table[PROTECT_URI] = {"protect_uri", nullptr};
    table[AUTHENTICATION_DOMAIN] = {"authentication_domain", "testing.zelvio.local"};
    table[SSI_PATTERN] = {"ssi_pattern", nullptr};
    table[THROTTLE] = {"throttle", nullptr};
    table[ACCESS_LOG_FILE] = {"access_log_file", nullptr};
    table[ENABLE_DIRECTORY_LISTING] = {"enable_directory_listing", "yes"};
    table[ERROR_LOG_FILE] = {"error_log_file", nullptr};
    table[GLOBAL_AUTH_FILE] = {"global_auth_file", nullptr};
    table[INDEX_FILES] = {"index_files", "index.html,index.htm,index.cgi,index.shtml,index.php,index.lp"};
    table[ENABLE_KEEP_ALIVE] = {"enable_keep_alive", "no"};
    table[ACCESS_CONTROL_LIST] = {"access_control_list", nullptr};
    table[EXTRA_MIME_TYPES] = {"extra_mime_types", nullptr};
    table[LISTENING_PORTS] = {"listening_ports", "8080"};
    table[DOCUMENT_ROOT] = {"document_root", "."};
    table[SSL_CERTIFICATE] = {"ssl_certificate", nullptr};
    table[NUM_THREADS] = {"num_threads", "50"};
    table[RUN_AS_USER] = {"run_as_user", nullptr};
    table[URL_REWRITE_PATTERNS] = {"url_rewrite_patterns", nullptr};
    table[HIDE_FILES_PATTERNS] = {"hide_files_patterns", nullptr};
    table[REQUEST_TIMEOUT_MS] = {"request_timeout_ms", "30000"};
    table[ALLOW_PORT_REUSE] = {"allow_port_reuse", "0"};
    table[CROSS_ORIGIN_ISOLATION] = {"cross_origin_isolation", "no"};
    table[EXTRA_HEADERS] = {"extra_headers", nullptr};
    table[LIVE_RELOAD] = {"live_reload", "no"};
    table[SERVE_DOTFILES] = {"serve_dotfiles", "no"};
    table[PAGE_CONSOLE] = {"page_console", "no"};
    table[FALLBACK_PAGE] = {"fallback_page", nullptr};
    table[COMPRESS] = {"compress", "no"};
    table[ENABLE_HTTP2] = {"enable_http2", "no"};
    return table;
}

// Every position named once, and the end marked.
constexpr bool complete(const std::array<option_entry, NUM_OPTIONS + 1>& table) {
    if (table[NUM_OPTIONS].name != nullptr) return false;
    for (std::size_t i = 0; i < NUM_OPTIONS; ++i) {
        if (table[i].name == nullptr) return false;
        for (std::size_t j = 0; j < i; ++j) {
            // The string_view compares the texts rather than the pointers, and can do so at
            // compile time. Of two rows with one name, find_option would only reach the first.
            if (std::string_view(table[i].name) == table[j].name) return false;
        }
    }
    return true;
}

}  // namespace

// The extern declaration in the header gives this constant external linkage, which constexpr alone
// would not; constexpr lets the assertion below read it while compiling.
constexpr std::array<option_entry, NUM_OPTIONS + 1> option_table = make_option_table();
// Adding a value to option_index without a row here stops the build: the table grows by one entry,
// and that entry's name is null.
static_assert(complete(option_table), "option_table: a position of option_index without its row");

// Written under log_lock. start_server hands out a pointer to this buffer, not a copy, so the next
// message of any server in the process replaces the text its caller sees.
char last_error_text[error_text_size];
// Not recursive, and log_error_v takes it: code that holds it must not log. log_error_v lets go of
// it before it calls the on_error_message hook.
std::mutex log_lock;

namespace {

// Control bytes (a decoded "%0d%0a" in a URI, say) would break a line into forged ones, and C1
// controls ("%9b") would reach the terminal that shows the log.
void write_log_text(FILE* file, const char* text) {
    std::string out;
    append_log_text(out, text, control_byte_form::percent_upper);
    std::fputs(out.c_str(), file);
}

void set_error_out(const char** error_text) {
    if (error_text != nullptr) *error_text = last_error_text;
}

// Start step 10: the account to run as (POSIX only; the Windows adapter's switch_user succeeds).
bool run_as_configured_user(server_context* ctx) {
    const char* account = option_value(ctx, RUN_AS_USER);
    // Without the option the process keeps the account it was started with.
    if (account == nullptr) return true;
    switch (switch_user(account)) {
        case user_switch::done: return true;
        case user_switch::unknown_user: log_server_error(ctx, "unknown user [%s]", account); return false;
        case user_switch::group_refused:
            log_server_error(ctx, "setgid(%s): %s", account, system_error_text());
            return false;
        // Leaves the switch for the shared message and return below, which give the function a
        // result on every path.
        case user_switch::user_refused: break;
    }
    log_server_error(ctx, "setuid(%s): %s", account, system_error_text());
    return false;
}

// The context keeps its own copy of each value; a repeated option replaces the earlier one.
void set_option_text(server_context* ctx, std::size_t index, const char* value) {
    std::string& text = ctx->option_texts[index];
    text = value;
    // Assigning to the string may move its characters, so the pointer is taken again after each
    // change. Changing option_texts without this step would leave option_values pointing at freed
    // memory.
    ctx->option_values[index] = text.data();
}

}  // namespace

// The match is exact, letter case included. As rows sit at their option_index positions, the
// result is also the index for option_values: "cgi_environment" gives 1, which is CGI_ENVIRONMENT.
int find_option(const char* name) {
    int index = 0;
    for (const option_entry& entry : option_table) {
        if (entry.name == nullptr) break;
        if (std::strcmp(entry.name, name) == 0) return index;
        ++index;
    }
    return -1;
}

// Options are pairs of name and value, ended by a null name; null options mean all defaults. The
// order of steps matters: options are copied before anything reads them, ports are opened before
// the account changes, and threads start once the state they read is in place. On failure the
// result is null and nothing of the context remains.
server_context* start_server(const server_hooks* hooks, void* user_data, const char* const* options,
                             const char** error_text) {
    start_socket_library();

    auto* ctx = new (std::nothrow) server_context();
    if (ctx == nullptr) return nullptr;
    // Eight letters and the ending null, nine bytes in an array of ten. set_listing_sort_order
    // changes only the first eight, so the text stays terminated.
    std::memcpy(ctx->listing_sort_order, "ndtdddsd", 9);
    // The hooks are copied, so the caller's struct need not outlive this call. With null hooks the
    // members stay zero, and the tests for a set hook below fail.
    if (hooks != nullptr) ctx->hooks = *hooks;
    ctx->user_data = user_data;
    ctx->hooks_need_worker = ctx->hooks.on_request != nullptr || ctx->hooks.on_open_file != nullptr ||
                             ctx->hooks.on_http_error != nullptr;
    // The host's promise that its hooks do not block lifts the need for workers, and with it the
    // bar on HTTP/2 further down.
    if (ctx->hooks.hooks_never_block) ctx->hooks_need_worker = false;
    // Made before the first message can be logged: log_error_v reaches the hook and the error log
    // through this record's server pointer. Nothing else has been set up yet, so on failure a
    // plain delete is enough.
    ctx->log_connection.reset(new (std::nothrow) connection());
    if (ctx->log_connection == nullptr) {
        delete ctx;
        return nullptr;
    }
    ctx->log_connection->server = ctx;
    ctx->log_connection->request.user_data = user_data;

    // For failures after a message has been logged, since that message becomes the error text. The
    // text lives outside the context and so survives its destruction.
    auto fail = [&]() -> server_context* {
        set_error_out(error_text);
        destroy_server_context(ctx);
        return nullptr;
    };

    for (const char* const* pair = options; pair != nullptr && pair[0] != nullptr; pair += 2) {
        const char* name = pair[0];
        const char* value = pair[1];
        int index = find_option(name);
        if (index < 0) {
            // The message reaches the error log file only if error_log_file came earlier in the
            // options; before that it goes to the hook and last_error_text.
            log_server_error(ctx, "Invalid option: %s", name);
            return fail();
        }
        if (value == nullptr) {
            log_server_error(ctx, "%s: option value cannot be NULL", name);
            return fail();
        }
        if (ctx->option_values[index] != nullptr) log_server_error(ctx, "warning: %s: duplicate option", name);
        set_option_text(ctx, static_cast<std::size_t>(index), value);
    }
    // Defaults come after the caller's pairs, so that the duplicate warning above speaks only of
    // options given twice.
    for (std::size_t i = 0; i < NUM_OPTIONS; ++i) {
        if (ctx->option_values[i] == nullptr && option_table[i].default_value != nullptr) {
            set_option_text(ctx, i, option_table[i].default_value);
        }
    }
    ctx->port_reuse = static_cast<int>(parse_leading_integer(option_value(ctx, ALLOW_PORT_REUSE)));
    const char* keep_alive = option_value(ctx, ENABLE_KEEP_ALIVE);
    ctx->keep_alive_enabled = keep_alive != nullptr && compare_nocase(keep_alive, "yes") == 0;
    const char* http2 = option_value(ctx, ENABLE_HTTP2);
    // HTTP/2 streams are served on the pollers: hooks that may block keep the server on HTTP/1.1.
    ctx->http2_enabled = http2 != nullptr && compare_nocase(http2, "yes") == 0 && !ctx->hooks_need_worker;
    const char* listing = option_value(ctx, ENABLE_DIRECTORY_LISTING);
    ctx->listing_enabled = listing != nullptr && compare_nocase(listing, "yes") == 0;
    const char* dotfiles = option_value(ctx, SERVE_DOTFILES);
    ctx->dotfiles_served = compare_nocase(dotfiles, "yes") == 0;
    // Any other value ends the start, unlike enable_keep_alive, where "on" simply counts as off.
    // The default "no" means the value is not null here.
    if (!ctx->dotfiles_served && compare_nocase(dotfiles, "no") != 0) {
        log_server_error(ctx, "serve_dotfiles: %s: use yes or no", dotfiles);
        return fail();
    }
    const char* compress = option_value(ctx, COMPRESS);
    ctx->compress_enabled = compare_nocase(compress, "yes") == 0;
    if (!ctx->compress_enabled && compare_nocase(compress, "no") != 0) {
        log_server_error(ctx, "compress: %s: use yes or no", compress);
        return fail();
    }
    if (!set_up_fallback_page(ctx)) return fail();
    long long timeout = parse_leading_integer(option_value(ctx, REQUEST_TIMEOUT_MS));
    // Clamped to what an int holds: a parsed -5 becomes 0, and with a 32-bit int 3000000000
    // becomes 2147483647.
    ctx->request_timeout_ms = timeout < 0 ? 0 : timeout > INT_MAX ? INT_MAX : static_cast<int>(timeout);

    if (!set_up_response_headers(ctx)) return fail();

    if (const char* global_auth = option_value(ctx, GLOBAL_AUTH_FILE)) {
        file_info info{};
        // Looked up now, so that a wrong path ends the start rather than showing up at a request.
        // The log record stands in for a client's connection.
        if (!file_status(ctx->log_connection.get(), global_auth, &info)) {
            log_server_error(ctx, "Cannot open %s: %s", global_auth, system_error_text());
            return fail();
        }
    }
    if (const std::string problem = third_party_problem(); !problem.empty()) {
        log_server_error(ctx, "%s", problem.c_str());
        return fail();
    }
    // TLS and the port come before the change of account, because the configured account may lack
    // the right to read the key or to bind a port below 1024.
    if (!set_up_tls(ctx)) return fail();
    if (!open_listening_port(ctx)) return fail();
    if (!run_as_configured_user(ctx)) return fail();
    if (!set_up_access_list(ctx)) return fail();
    ignore_process_signals();

    ctx->nonces = create_nonce_table();
    if (!set_up_live_reload(ctx)) return fail();
    if (!set_up_page_console(ctx)) return fail();
    if (!start_threads(ctx)) return fail();
    // The threads are running by now and use the context, so the way out is stop_server, which
    // joins them, and not fail(), which would free the context under them.
    if (!start_live_reload(ctx)) {
        set_error_out(error_text);
        stop_server(ctx);
        return nullptr;
    }
    return ctx;
}

void stop_server(server_context* ctx) {
    if (ctx == nullptr) return;
    // Answers on their way get a moment to finish; then everything left is cut.
    ctx->run_state = server_run_state::draining;
    wake_all_threads(ctx);
    {
        // Each poller first finishes what it was doing: an answer it was making counts from then on.
        const int pollers = static_cast<int>(ctx->poller_threads.size());
        std::unique_lock<std::mutex> guard(ctx->progress_lock);
        // The wait ends when both conditions hold or the grace time is over; the result is
        // ignored, as the cut follows either way. With 4 pollers, it ends early once
        // pollers_draining reaches 4 and no answer is in progress.
        ctx->progress_changed.wait_for(guard, std::chrono::milliseconds(stop_grace_ms), [ctx, pollers] {
            return ctx->pollers_draining.load() >= pollers && ctx->answers_in_progress.load() <= 0;
        });
    }
    // Set before the threads are woken, so that they find the new state when they look.
    ctx->run_state = server_run_state::cut;
    stop_live_reload(ctx);  // it wakes the pollers, which end next
    wake_all_threads(ctx);
    join_threads(ctx);
    destroy_server_context(ctx);
}

// Joins no poller or worker, so those must have ended or never started. It also takes a context
// from a start that failed part way, where nonces and reload may still be null.
void destroy_server_context(server_context* ctx) {
    if (ctx == nullptr) return;
    ctx->listeners.clear();  // closes them
    free_tls_context(ctx);
    destroy_nonce_table(ctx->nonces);
    // Already done when stop_server leads here, but not after a failed start. It must come before
    // the delete, as the watcher uses the reload object.
    stop_live_reload(ctx);
    delete ctx->reload;
    delete ctx;
}

int server_port(const server_context* ctx) { return ctx->bound_port; }

// The settings are atomic because the host may change them while pollers and workers are serving.
void set_no_cache(server_context* ctx, int enabled, int text_only) {
    ctx->no_cache = enabled;
    ctx->no_cache_text_only = text_only;
}

void set_cors(server_context* ctx, int enabled) { ctx->cors_enabled = enabled; }

void set_listing_sort_order(server_context* ctx, const char* code) {
    std::lock_guard<std::mutex> guard(ctx->sort_order_lock);
    // A shorter code replaces only the front: "sd" over "ndtdddsd" gives "sdtdddsd". The code must
    // not be null.
    for (int i = 0; i < 8 && code[i] != '\0'; ++i) ctx->listing_sort_order[i] = code[i];
}

const http_request* connection_request(const connection* conn) {
    return conn != nullptr ? &conn->request : nullptr;
}

int64_t connection_bytes_sent(const connection* conn) { return conn != nullptr ? conn->bytes_sent : 0; }

// Time since the head was read; head_read_ms has to come from the same steady clock. Read at 5000
// and asked at 5120, it gives 120; a mark not yet passed gives 0.
int64_t connection_elapsed_ms(const connection* conn) {
    if (conn == nullptr) return 0;
    using namespace std::chrono;
    const int64_t now = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    return now > conn->head_read_ms ? now - conn->head_read_ms : 0;
}

void set_plain_http_redirect(server_context* ctx, int enabled) { ctx->plain_http_redirect = enabled != 0; }

namespace {

// A message goes first to last_error_text, then to the hook, and to the file only if the hook
// returns 0. Without a context it stops after the first step. A text too long for the buffer is
// cut.
void log_error_v(const connection* conn, const char* format, va_list args) {
    char message[error_text_size];
    int n = std::vsnprintf(message, sizeof message, format, args);
    if (n < 0) message[0] = '\0';

    {
        std::lock_guard<std::mutex> guard(log_lock);
        copy_bounded(last_error_text, message, sizeof last_error_text);
    }
    const server_context* ctx = conn != nullptr ? conn->server : nullptr;
    if (ctx != nullptr && ctx->hooks.on_error_message != nullptr &&
        ctx->hooks.on_error_message(conn, message) != 0) {
        return;
    }
    if (ctx == nullptr) return;
    const char* file_name = option_value(ctx, ERROR_LOG_FILE);
    if (file_name == nullptr) return;
    // Opened anew for each message in append mode, so the file can be renamed or removed between
    // messages and the next one creates it again.
    opened_file log(std::fopen(file_name, "a+"));
    FILE* file = log.stream();
    if (file == nullptr) return;

    char address[64] = "";
    // A connection with no client (the server's log record) has no address to show.
    if (conn->request.peer_address != 0 || conn->request.method != nullptr) {
        ipv4_text(conn->request.peer_address, address, sizeof address);
    }
    {
        std::lock_guard<std::mutex> guard(log_lock);
        std::fprintf(file, "[%010lu] [error] [client %s] ", static_cast<unsigned long>(std::time(nullptr)),
                     address);
        // The method is null until a request has been parsed, and the line then carries the
        // message alone.
        if (conn->request.method != nullptr) {
            write_log_text(file, conn->request.method);
            std::fputc(' ', file);
            write_log_text(file, conn->request.uri != nullptr ? conn->request.uri : "");
            std::fputs(": ", file);
        }
        write_log_text(file, message);
        std::fputc('\n', file);
    }
}

}  // namespace

// The format must be the program's own text; anything from a client goes in as an argument, or its
// percent signs would be read as conversions.
void log_error(const connection* conn, const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_error_v(conn, format, args);
    va_end(args);
}

void log_server_error(const server_context* ctx, const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_error_v(ctx != nullptr ? ctx->log_connection.get() : nullptr, format, args);
    va_end(args);
}

// Returns the number of characters stored, where vsnprintf returns the length the whole text would
// have had. A text of 20 in a buffer of 16 is logged as truncated and gives 15. Size 0 writes
// nothing, not even the null.
int format_bounded_v(const connection* conn, char* buffer, size_t size, const char* format,
                     va_list args) {
    if (size == 0) return 0;
    int n = std::vsnprintf(buffer, size, format, args);
    if (n < 0) {
        log_error(conn, "vsnprintf error");
        buffer[0] = '\0';
        return 0;
    }
    if (static_cast<size_t>(n) >= size) {
        // The length may exceed what the buffer holds, as with 20 in 16; printing then ends at the
        // buffer's null, so the precision only limits long texts to 200 characters.
        int quoted = n < 200 ? n : 200;
        log_error(conn, "truncating vsnprintf buffer: [%.*s]", quoted, buffer);
        n = static_cast<int>(size - 1);
    }
    buffer[n] = '\0';
    return n;
}

// With a size of at least 1 the result is at most size - 1, so a caller can append at buffer + n
// with size - n left, which stays at least 1.
int format_bounded(const connection* conn, char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = format_bounded_v(conn, buffer, size, format, args);
    va_end(args);
    return n;
}

}  // namespace zelvio::engine
