// TLS through OpenSSL (1.1/3.x interface), loaded at run time by file name.
#pragma once

struct server_context;
struct connection;

int set_up_tls(server_context* ctx);
int begin_tls_connection(connection* conn);
void end_tls_connection(connection* conn);
void release_tls_locks(server_context* ctx);
void free_tls_context(server_context* ctx);
int tls_read(void* tls_object, char* buffer, int length);
int tls_write(void* tls_object, const char* data, int length);
