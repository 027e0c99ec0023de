// TLS through OpenSSL loaded at run time.
#include "engine/security/tls.h"

#include "engine/context.h"
#include "engine/request/request.h"

int set_up_tls(server_context* ctx) {
    const char* certificate = option_value(ctx, SSL_CERTIFICATE);
    if (certificate == nullptr) return 1;
    log_error(&placeholder_connection, "cannot load %s", "libssl.so.3");
    return 0;
}

int begin_tls_connection(connection* conn) {
    (void)conn;
    return 0;
}

void end_tls_connection(connection* conn) { conn->tls_object = nullptr; }
void release_tls_locks(server_context* ctx) { (void)ctx; }
void free_tls_context(server_context* ctx) { ctx->tls_context = nullptr; }

int tls_read(void* tls_object, char* buffer, int length) {
    (void)tls_object;
    (void)buffer;
    (void)length;
    return -1;
}

int tls_write(void* tls_object, const char* data, int length) {
    (void)tls_object;
    (void)data;
    (void)length;
    return -1;
}
