// TLS through OpenSSL (1.1/3.x interface), loaded at run time by file name: no OpenSSL header or
// library is needed to build, and none is touched unless a certificate is configured.
#pragma once

#include <cstdint>

namespace zelvio::engine {

struct server_context;
struct transport;

// The text of the calling thread's oldest queued library error, or "" when none is queued.
const char* tls_error_text();

// Loads the libraries, creates ctx->tls_context and loads certificate and key when ssl_certificate
// is set. True on success (also when it is not set), false after logging the reason.
bool set_up_tls(server_context* ctx);
// Creates the transport's TLS object on its (non-blocking) socket; true on success.
bool begin_tls_connection(transport* t);
// How far one step of the server handshake came.
enum class handshake_step : uint8_t {
    done,
    waiting,  // not yet: t->tls_wait says what it waits for
    failed,
};
handshake_step tls_handshake_step(transport* t);
// After the handshake: whether the client and this server agreed on HTTP/2 (ALPN "h2"), which
// happens only while enable_http2 is on. tls_object is the connection's TLS object.
bool tls_chose_h2(void* tls_object);
// Sends the close notification once, without waiting for the peer's.
void tls_close_notify(transport* t);
// Frees the transport's TLS object, if any, and clears its reference.
void end_tls_connection(transport* t);
void free_tls_context(server_context* ctx);
// Bytes, 0 when the peer ended the stream, io_would_block (t->tls_wait says for what) or
// io_failed; they never wait.
int64_t tls_read(transport* t, char* buffer, int length);
int64_t tls_write(transport* t, const char* data, int length);

}  // namespace zelvio::engine
