// TLS through OpenSSL 1.1/3.x, loaded at run time: the function tables, the server context with its
// certificate and key, and the per-connection objects that the workers handshake, read and write.
// The types below are declared only; the library's own headers are never needed.
#include "engine/security/tls.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/context.h"
#include "engine/file_access.h"
#include "engine/security/alpn.h"
#include "engine/security/certificate_problem.h"
#include "engine/security/plain_http_redirect.h"
#include "engine/transport.h"
#include "platform/openssl_library.h"
#include "platform/platform.h"

namespace zelvio::engine {

namespace {

struct ssl_object;      // SSL
struct ssl_context;     // SSL_CTX
struct ssl_method;      // SSL_METHOD
struct init_settings;   // OPENSSL_INIT_SETTINGS

using tls_function = library_function;

// Library constants the engine relies on; they are part of the library's stable interface.
constexpr uint64_t init_load_crypto_strings = 0x00000002;  // OPENSSL_INIT_LOAD_CRYPTO_STRINGS
constexpr uint64_t init_load_ssl_strings = 0x00200000;     // OPENSSL_INIT_LOAD_SSL_STRINGS
constexpr int pem_file_type = 1;                            // SSL_FILETYPE_PEM
// SSL_CTX_set_min_proto_version is a macro over SSL_CTX_ctrl, so the engine issues the control itself.
constexpr int ctrl_set_min_proto_version = 123;             // SSL_CTRL_SET_MIN_PROTO_VERSION
constexpr long tls1_2_version = 0x0303;                     // TLS1_2_VERSION
constexpr int ctrl_mode = 33;                               // SSL_CTRL_MODE
// SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS: a
// write that would block is retried later from the kept output (a copy, at another address), and an
// idle connection gives its record buffers back.
constexpr long mode_for_pollers = 0x1 | 0x2 | 0x10;
constexpr int error_want_read = 2;    // SSL_ERROR_WANT_READ
constexpr int error_want_write = 3;   // SSL_ERROR_WANT_WRITE
constexpr int error_zero_return = 6;  // SSL_ERROR_ZERO_RETURN
constexpr uint64_t option_server_cipher_order = 0x00400000;  // SSL_OP_CIPHER_SERVER_PREFERENCE
constexpr uint64_t option_prioritize_chacha = 0x00200000;    // SSL_OP_PRIORITIZE_CHACHA
constexpr int alpn_agreed = 0;   // SSL_TLSEXT_ERR_OK
constexpr int alpn_without = 3;  // SSL_TLSEXT_ERR_NOACK: the handshake goes on without a protocol
// TLS 1.2 suites: forward secrecy and AEAD only, in the server's order. The CBC suites fall to
// padding-oracle attacks, and HTTP/2 forbids them. TLS 1.3 keeps the library's own suites.
constexpr const char* tls1_2_suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Every position of a function table named, the end marked: the tables are written by position, so
// that reordering an enum cannot call one function through another's entry point.
template <size_t Size>
constexpr bool complete(const std::array<tls_function, Size>& table) {
    if (table[Size - 1].name != nullptr) return false;
    for (size_t i = 0; i + 1 < Size; ++i) {
        if (table[i].name == nullptr) return false;
    }
    return true;
}

// Positions in ssl_functions.
enum ssl_position : int {
    ssl_free_at,
    ssl_accept_at,
    ssl_read_at,
    ssl_write_at,
    ssl_set_fd_at,
    ssl_new_at,
    ssl_ctx_new_at,
    tls_server_method_at,
    openssl_init_ssl_at,
    ssl_ctx_use_private_key_file_at,
    ssl_ctx_use_certificate_file_at,
    ssl_ctx_free_at,
    ssl_ctx_use_certificate_chain_file_at,
    ssl_ctx_check_private_key_at,
    ssl_ctx_ctrl_at,
    ssl_get_error_at,
    ssl_shutdown_at,
    ssl_ctx_set_cipher_list_at,
    ssl_ctx_set_options_at,
    ssl_position_count,
};

constexpr std::array<tls_function, ssl_position_count + 1> make_ssl_functions() {
    std::array<tls_function, ssl_position_count + 1> table{};
    table[ssl_free_at].name = "SSL_free";
    table[ssl_accept_at].name = "SSL_accept";
    table[ssl_read_at].name = "SSL_read";
    table[ssl_write_at].name = "SSL_write";
    table[ssl_set_fd_at].name = "SSL_set_fd";
    table[ssl_new_at].name = "SSL_new";
    table[ssl_ctx_new_at].name = "SSL_CTX_new";
    table[tls_server_method_at].name = "TLS_server_method";
    table[openssl_init_ssl_at].name = "OPENSSL_init_ssl";
    table[ssl_ctx_use_private_key_file_at].name = "SSL_CTX_use_PrivateKey_file";
    table[ssl_ctx_use_certificate_file_at].name = "SSL_CTX_use_certificate_file";
    table[ssl_ctx_free_at].name = "SSL_CTX_free";
    table[ssl_ctx_use_certificate_chain_file_at].name = "SSL_CTX_use_certificate_chain_file";
    table[ssl_ctx_check_private_key_at].name = "SSL_CTX_check_private_key";
    table[ssl_ctx_ctrl_at].name = "SSL_CTX_ctrl";
    table[ssl_get_error_at].name = "SSL_get_error";
    table[ssl_shutdown_at].name = "SSL_shutdown";
    table[ssl_ctx_set_cipher_list_at].name = "SSL_CTX_set_cipher_list";
    table[ssl_ctx_set_options_at].name = "SSL_CTX_set_options";
    return table;
}

constinit std::array<tls_function, ssl_position_count + 1> ssl_functions = make_ssl_functions();
static_assert(complete(make_ssl_functions()), "ssl_functions: a position without its name");

// Positions in alpn_functions: ALPN came with OpenSSL 1.0.2, so a library may lack it; each entry
// is then null and the TLS ports speak HTTP/1.1 only.
enum alpn_position : int {
    ssl_ctx_set_alpn_select_cb_at,
    ssl_get0_alpn_selected_at,
    alpn_position_count,
};

constexpr std::array<tls_function, alpn_position_count + 1> make_alpn_functions() {
    std::array<tls_function, alpn_position_count + 1> table{};
    table[ssl_ctx_set_alpn_select_cb_at].name = "SSL_CTX_set_alpn_select_cb";
    table[ssl_get0_alpn_selected_at].name = "SSL_get0_alpn_selected";
    return table;
}

constinit std::array<tls_function, alpn_position_count + 1> alpn_functions = make_alpn_functions();
static_assert(complete(make_alpn_functions()), "alpn_functions: a position without its name");

// Positions in crypto_functions.
enum crypto_position : int {
    err_get_error_at,
    err_error_string_n_at,
    err_clear_error_at,
    err_peek_error_at,
    crypto_position_count,
};

constexpr std::array<tls_function, crypto_position_count + 1> make_crypto_functions() {
    std::array<tls_function, crypto_position_count + 1> table{};
    table[err_get_error_at].name = "ERR_get_error";
    table[err_error_string_n_at].name = "ERR_error_string_n";
    table[err_clear_error_at].name = "ERR_clear_error";
    table[err_peek_error_at].name = "ERR_peek_error";
    return table;
}

constinit std::array<tls_function, crypto_position_count + 1> crypto_functions = make_crypto_functions();
static_assert(complete(make_crypto_functions()), "crypto_functions: a position without its name");

template <typename Signature>
Signature* entry_point(const tls_function* table, int position) {
    return reinterpret_cast<Signature*>(table[position].entry);
}

template <typename Signature>
Signature* ssl_entry(ssl_position position) {
    return entry_point<Signature>(ssl_functions.data(), position);
}

template <typename Signature>
Signature* crypto_entry(crypto_position position) {
    return entry_point<Signature>(crypto_functions.data(), position);
}

template <typename Signature>
Signature* alpn_entry(alpn_position position) {
    return entry_point<Signature>(alpn_functions.data(), position);
}

bool have_alpn() {
    return alpn_entry<void>(ssl_ctx_set_alpn_select_cb_at) != nullptr &&
           alpn_entry<void>(ssl_get0_alpn_selected_at) != nullptr;
}

// The tables are filled once per process: a second server reuses them instead of rewriting entry
// points that the first one's workers may be calling through.
std::mutex loading_lock;
std::atomic<bool> libraries_loaded{false};

int load_libraries(const server_context* ctx) {
    std::lock_guard<std::mutex> guard(loading_lock);
    if (libraries_loaded) return 1;
    std::string failure;
    if (!load_openssl(ssl_functions.data(), crypto_functions.data(), &failure, alpn_functions.data())) {
        log_server_error(ctx, "%s", failure.c_str());
        return 0;
    }
    libraries_loaded = true;
    return 1;
}

void clear_errors() { crypto_entry<void()>(err_clear_error_at)(); }

// The library's ALPN callback; arg is the server context.
int select_application_protocol(ssl_object*, const unsigned char** out, unsigned char* out_length,
                                const unsigned char* in, unsigned int in_length, void* arg) {
    const auto* ctx = static_cast<const server_context*>(arg);
    const std::string_view choice =
        choose_application_protocol({reinterpret_cast<const char*>(in), in_length}, ctx->http2_enabled);
    if (choice.empty()) return alpn_without;
    *out = reinterpret_cast<const unsigned char*>(choice.data());
    *out_length = static_cast<unsigned char>(choice.size());
    return alpn_agreed;
}

using alpn_callback = int(ssl_object*, const unsigned char**, unsigned char*, const unsigned char*, unsigned int,
                          void*);

// Suites, their order and the protocols offered to clients; false after logging why.
bool set_connection_policy(server_context* ctx, ssl_context* context) {
    if (ssl_entry<int(ssl_context*, const char*)>(ssl_ctx_set_cipher_list_at)(context, tls1_2_suites) != 1) {
        log_server_error(ctx, "SSL_CTX_set_cipher_list error: %s", tls_error_text());
        return false;
    }
    // 1.1.x declares the options unsigned long, 64 bits wide wherever those versions are loaded.
    ssl_entry<uint64_t(ssl_context*, uint64_t)>(ssl_ctx_set_options_at)(
        context, option_server_cipher_order | option_prioritize_chacha);
    if (have_alpn()) {
        alpn_entry<void(ssl_context*, alpn_callback*, void*)>(ssl_ctx_set_alpn_select_cb_at)(
            context, select_application_protocol, ctx);
    } else if (ctx->http2_enabled) {
        log_server_error(ctx, "the TLS library offers no ALPN: HTTP/2 is off, HTTP/1.1 only");
    }
    return true;
}

// A probe that the library will be able to read the file; closed at once.
bool can_read(const std::string& path) {
    opened_file file;
    return platform_open_file(path.c_str(), "rb", &file.info) != 0;
}

// A pipe, device or socket: the library opens the files by name and would wait at a pipe for a
// writer, so such a name is refused before it gets there.
bool is_special_file(const std::string& path) {
    file_info status{};
    return platform_file_status(path.c_str(), &status) == 0 && status.is_special != 0;
}

// Certificate and key file names from the configured value: "site.pem" takes its key from
// "site-key.pem" when that exists, "site-key.pem" its certificate from "site.pem" when that exists,
// and a single file holding both works under any name. Text after the replaced part is dropped.
// not_found names the file looked for beside the value that could not be read.
void derive_file_names(const std::string& value, std::string* certificate, std::string* key, std::string* not_found) {
    size_t key_suffix = value.find("-key.pem");
    if (key_suffix != std::string::npos) {
        *key = value;
        *certificate = value.substr(0, key_suffix) + ".pem";
        if (!can_read(*certificate)) {
            *not_found = *certificate;
            *certificate = value;
        }
        return;
    }
    *certificate = value;
    size_t suffix = value.find(".pem");
    if (suffix == std::string::npos) {
        *key = value;
        return;
    }
    *key = value.substr(0, suffix) + "-key.pem";
    if (!can_read(*key)) {
        *not_found = *key;
        *key = value;
    }
}

// The library refuses a key of another certificate while loading it already, with "key values
// mismatch" (or "key type mismatch") of its X509 part. Error codes pack the part and the reason as
// part << 23 | reason since 3.0, and as part << 24 | function << 12 | reason before.
bool is_key_mismatch(unsigned long code) {
    constexpr unsigned long x509_part = 11;
    constexpr unsigned long type_mismatch = 115;
    constexpr unsigned long values_mismatch = 116;
    auto mismatch = [](unsigned long reason) { return reason == type_mismatch || reason == values_mismatch; };
    return (((code >> 23) & 0xff) == x509_part && mismatch(code & 0x7fffff)) ||
           (((code >> 24) & 0xff) == x509_part && mismatch(code & 0xfff));
}

// Loads the certificate, then the private key; false with the step that failed.
bool load_certificate_and_key(ssl_context* context, const std::string& certificate, const std::string& key,
                              certificate_failure* failure) {
    auto use_certificate = ssl_entry<int(ssl_context*, const char*, int)>(ssl_ctx_use_certificate_file_at);
    auto use_key = ssl_entry<int(ssl_context*, const char*, int)>(ssl_ctx_use_private_key_file_at);
    if (use_certificate(context, certificate.c_str(), pem_file_type) == 0) {
        *failure = certificate_failure::certificate;
        return false;
    }
    if (use_key(context, key.c_str(), pem_file_type) == 0) {
        *failure = is_key_mismatch(crypto_entry<unsigned long()>(err_peek_error_at)()) ? certificate_failure::mismatch
                                                                                       : certificate_failure::private_key;
        return false;
    }
    return true;
}

// One line that names the files and what each lacks; the library's reason only where the files'
// blocks do not explain the failure.
void log_certificate_problem(const server_context* ctx, const char* value, const std::string& certificate,
                             const std::string& key, const std::string& not_found, certificate_failure failure) {
    const std::string library_text = tls_error_text();
    const pem_file_report certificate_report = inspect_pem_file(certificate);
    const pem_file_report key_report = key == certificate ? certificate_report : inspect_pem_file(key);
    log_server_error(ctx, "cannot open %s: %s", value,
              certificate_problem(certificate_report, key_report, not_found, failure, library_text).c_str());
}

}  // namespace

const char* tls_error_text() {
    thread_local char text[256];
    if (!libraries_loaded) return "";
    unsigned long code = crypto_entry<unsigned long()>(err_get_error_at)();
    if (code == 0) return "";
    crypto_entry<void(unsigned long, char*, size_t)>(err_error_string_n_at)(code, text, sizeof text);
    return text;
}

bool set_up_tls(server_context* ctx) {
    const char* value = option_value(ctx, SSL_CERTIFICATE);
    if (value == nullptr) return true;
    if (!load_libraries(ctx)) return false;
    // Errors left on this thread by an earlier set-up must not be reported as this one's.
    clear_errors();

    auto init = ssl_entry<int(uint64_t, const init_settings*)>(openssl_init_ssl_at);
    auto server_method = ssl_entry<const ssl_method*()>(tls_server_method_at);
    auto context_new = ssl_entry<ssl_context*(const ssl_method*)>(ssl_ctx_new_at);
    auto context_ctrl = ssl_entry<long(ssl_context*, int, long, void*)>(ssl_ctx_ctrl_at);
    ssl_context* context = nullptr;
    if (init(init_load_ssl_strings | init_load_crypto_strings, nullptr) == 1) {
        context = context_new(server_method());
        ctx->tls_context = context;
    }
    // Older protocol versions are refused outright: a context that cannot be held to TLS 1.2 or
    // later is as unusable as none.
    if (context == nullptr || context_ctrl(context, ctrl_set_min_proto_version, tls1_2_version, nullptr) != 1) {
        log_server_error(ctx, "SSL_CTX_new (server) error: %s", tls_error_text());
        return false;
    }
    context_ctrl(context, ctrl_mode, mode_for_pollers, nullptr);
    if (!set_connection_policy(ctx, context)) return false;

    std::string certificate;
    std::string key;
    std::string not_found;
    derive_file_names(value, &certificate, &key, &not_found);
    bool configured_by_hook =
        ctx->hooks.on_tls_setup != nullptr && ctx->hooks.on_tls_setup(context, ctx->user_data) != 0;
    certificate_failure failure = certificate_failure::mismatch;
    if (!configured_by_hook && (is_special_file(certificate) || is_special_file(key))) {
        log_certificate_problem(ctx, value, certificate, key, not_found, certificate_failure::certificate);
        return false;
    }
    if (!configured_by_hook && !load_certificate_and_key(context, certificate, key, &failure)) {
        log_certificate_problem(ctx, value, certificate, key, not_found, failure);
        return false;
    }
    // Adds the intermediate certificates that follow the server's own in the file; a file holding
    // only the server's certificate makes this fail harmlessly.
    ssl_entry<int(ssl_context*, const char*)>(ssl_ctx_use_certificate_chain_file_at)(context, certificate.c_str());
    if (!configured_by_hook) {
        clear_errors();
        // A key of another certificate would only show up as failing handshakes; refuse it now.
        if (ssl_entry<int(const ssl_context*)>(ssl_ctx_check_private_key_at)(context) != 1) {
            log_certificate_problem(ctx, value, certificate, key, not_found, certificate_failure::mismatch);
            return false;
        }
    }
    return true;
}

bool begin_tls_connection(transport* t) {
    auto* context = static_cast<ssl_context*>(t->server->tls_context);
    if (context == nullptr) return false;
    ssl_object* object = ssl_entry<ssl_object*(ssl_context*)>(ssl_new_at)(context);
    t->tls_object = object;
    if (object == nullptr) return false;
    return ssl_entry<int(ssl_object*, int)>(ssl_set_fd_at)(object, static_cast<int>(t->endpoint.sock)) == 1;
}

namespace {

// What a call that did not complete means: io_would_block with the readiness it waits for, 0 for an
// orderly end of the peer's stream, io_failed otherwise. Failures are the client's business: the
// reasons queued on this thread are dropped so they cannot be mistaken for a later connection's.
int64_t outcome_of(transport* t, int result) {
    int error = ssl_entry<int(const ssl_object*, int)>(ssl_get_error_at)(static_cast<ssl_object*>(t->tls_object), result);
    if (error == error_want_read || error == error_want_write) {
        t->tls_wait = error == error_want_read ? ready_read : ready_write;
        return io_would_block;
    }
    clear_errors();
    return error == error_zero_return ? 0 : io_failed;
}

}  // namespace

handshake_step tls_handshake_step(transport* t) {
    if (t->tls_object == nullptr) return handshake_step::failed;
    int result = ssl_entry<int(ssl_object*)>(ssl_accept_at)(static_cast<ssl_object*>(t->tls_object));
    if (result == 1) {
        t->tls_wait = 0;
        return handshake_step::done;
    }
    return outcome_of(t, result) == io_would_block ? handshake_step::waiting : handshake_step::failed;
}

bool tls_chose_h2(void* tls_object) {
    if (tls_object == nullptr || !have_alpn()) return false;
    const unsigned char* name = nullptr;
    unsigned int length = 0;
    alpn_entry<void(const ssl_object*, const unsigned char**, unsigned int*)>(ssl_get0_alpn_selected_at)(
        static_cast<const ssl_object*>(tls_object), &name, &length);
    return name != nullptr && std::string_view(reinterpret_cast<const char*>(name), length) == alpn_h2;
}

void tls_close_notify(transport* t) {
    if (t->tls_object == nullptr) return;
    // One try: a peer that does not read cannot hold the connection open for its reply.
    ssl_entry<int(ssl_object*)>(ssl_shutdown_at)(static_cast<ssl_object*>(t->tls_object));
    clear_errors();
}

void end_tls_connection(transport* t) {
    if (t->tls_object == nullptr) return;
    ssl_entry<void(ssl_object*)>(ssl_free_at)(static_cast<ssl_object*>(t->tls_object));
    t->tls_object = nullptr;
}

void free_tls_context(server_context* ctx) {
    if (ctx->tls_context == nullptr) return;
    ssl_entry<void(ssl_context*)>(ssl_ctx_free_at)(static_cast<ssl_context*>(ctx->tls_context));
    ctx->tls_context = nullptr;
}

int64_t tls_read(transport* t, char* buffer, int length) {
    int n = ssl_entry<int(ssl_object*, void*, int)>(ssl_read_at)(static_cast<ssl_object*>(t->tls_object), buffer,
                                                                 length);
    if (n > 0) return n;
    return outcome_of(t, n);
}

int64_t tls_write(transport* t, const char* data, int length) {
    int n = ssl_entry<int(ssl_object*, const void*, int)>(ssl_write_at)(static_cast<ssl_object*>(t->tls_object),
                                                                        data, length);
    if (n > 0) return n;
    return outcome_of(t, n);
}

}  // namespace zelvio::engine
