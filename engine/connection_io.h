// Every byte to and from a client: sends, receives, formatted sends, the engine's one error-response
// format, the keep-alive decision and the graceful close.
#pragma once

#include <cstdarg>
#include <cstdint>

struct connection;

int64_t send_data(connection* conn, const char* data, int64_t length);
// As send_data, for data that more will follow at once: on a plain socket the system holds it to
// share a packet with what comes next.
int64_t send_data_more(connection* conn, const char* data, int64_t length);
int receive_data(connection* conn, char* buffer, int capacity);
[[gnu::format(printf, 2, 3)]] int send_formatted(connection* conn, const char* format, ...);
int send_formatted_v(connection* conn, const char* format, va_list args);
[[gnu::format(printf, 4, 5)]] void send_error_response(connection* conn, int status, const char* reason,
                                                       const char* detail_format, ...);
int keep_alive_allowed(const connection* conn);
void shut_down_connection(connection* conn);
// Sends a file's bytes [offset, offset + length) from an open descriptor; the kernel's zero-copy
// path where there is one. Returns the bytes sent.
int64_t send_file_range(connection* conn, int64_t descriptor, int64_t offset, int64_t length);
