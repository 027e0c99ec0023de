// A request's answer on its way out, and the reads of its body: every call goes through the
// request's answer_sink (engine/transport.h), which for an HTTP/1.1 connection is its own transport.
// The formatted sends, the engine's one error-response format and the keep-alive decision.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>

#include "engine/transport.h"

namespace zelvio::engine {

struct connection;

// Whether an answer leaves the connection to keep-alive's decision or is its last: an answer
// without a length ends with the connection, and after some errors no byte that follows can be
// trusted to start a request.
enum class closing : uint8_t { as_allowed, after };

// The answer under way is the connection's last, for a function that decides so while it sends.
void end_connection_after_answer(connection* conn);

int64_t send_data(connection* conn, const char* data, int64_t length);
// As send_data, for data that more will follow at once: on a plain socket the system holds it to
// share a packet with what comes next.
int64_t send_data_more(connection* conn, const char* data, int64_t length);
// A worker's read of an upload's body, waiting until the transport's read_deadline_ms (when set):
// bytes received, or <= 0 when the peer closed, the wait timed out or the connection broke.
int receive_data(connection* conn, char* buffer, int capacity);
[[gnu::format(printf, 2, 3)]] int send_formatted(connection* conn, const char* format, ...);
[[gnu::format(printf, 3, 4)]] int send_formatted(connection* conn, closing after, const char* format, ...);
int send_formatted_v(connection* conn, const char* format, va_list args);
[[gnu::format(printf, 4, 5)]] void send_error_response(connection* conn, int status, const char* reason,
                                                       const char* detail_format, ...);
[[gnu::format(printf, 5, 6)]] void send_error_response(connection* conn, closing after, int status,
                                                       const char* reason, const char* detail_format, ...);
// Whether the connection may carry another request after the current answer.
bool keep_alive_allowed(const connection* conn);
// The body of a file answer, bytes [offset, offset + length) of an open descriptor. A worker sends
// it whole (the bytes sent are returned). On a poller the connection takes the descriptor over
// (*descriptor becomes -1) and sends what it can now, the rest as the socket takes it; the whole
// length is returned as accepted.
int64_t send_file_range(connection* conn, int64_t* descriptor, int64_t offset, int64_t length);
// As send_file_range, with the bytes passed through the coder on their way (compression); what the
// coder makes is counted in conn->bytes_sent. A body cut short ends the connection.
int64_t send_coded_file_range(connection* conn, int64_t* descriptor, int64_t offset, int64_t length,
                              std::unique_ptr<body_coder> coder);
// Whether bytes or a file body of the answer still wait to be sent.
bool answer_in_flight(const connection* conn);
// The answer is made whole; what waits is sent on by whoever holds the connection.
void end_answer(connection* conn);

}  // namespace zelvio::engine
