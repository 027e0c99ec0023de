// A request's answer on its way out through its sink: formatted sends, the error-response format and
// the keep-alive decision.
#include "engine/request/answer.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "engine/request/request.h"
#include "engine/text.h"

namespace zelvio::engine {

namespace {

constexpr int formatted_buffer_size = 8192;
constexpr int error_body_size = 8192;
constexpr int error_head_size = 512;

}  // namespace

int64_t send_data(connection* conn, const char* data, int64_t length) {
    return conn->sink.ops->send(conn->sink.target, data, length, false);
}

int64_t send_data_more(connection* conn, const char* data, int64_t length) {
    return conn->sink.ops->send(conn->sink.target, data, length, true);
}

int receive_data(connection* conn, char* buffer, int capacity) {
    return conn->sink.ops->receive(conn->sink.target, buffer, capacity);
}

int64_t send_file_range(connection* conn, int64_t* descriptor, int64_t offset, int64_t length) {
    return conn->sink.ops->send_file(conn->sink.target, descriptor, offset, length);
}

int64_t send_coded_file_range(connection* conn, int64_t* descriptor, int64_t offset, int64_t length,
                              std::unique_ptr<body_coder> coder) {
    return conn->sink.ops->send_coded_file(conn->sink.target, descriptor, offset, length, std::move(coder));
}

bool answer_in_flight(const connection* conn) { return conn->sink.ops->in_flight(conn->sink.target); }

void end_answer(connection* conn) { conn->sink.ops->end_answer(conn->sink.target); }

int send_formatted_v(connection* conn, const char* format, va_list args) {
    char local[formatted_buffer_size];
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(local, sizeof local, format, copy);
    va_end(copy);
    if (n >= 0 && n < formatted_buffer_size) return static_cast<int>(send_data(conn, local, n));

    // Longer texts are formatted again into growing heap buffers; a text is never cut.
    for (size_t size = 73728; size <= static_cast<size_t>(INT_MAX); size += 65536) {
        if (n >= 0 && static_cast<size_t>(n) >= size) continue;
        std::unique_ptr<char[]> heap(new (std::nothrow) char[size]);
        if (heap == nullptr) return 0;
        va_copy(copy, args);
        int m = std::vsnprintf(heap.get(), size, format, copy);
        va_end(copy);
        if (m >= 0 && static_cast<size_t>(m) < size) return static_cast<int>(send_data(conn, heap.get(), m));
        if (m < 0) return 0;
        n = m;
    }
    return 0;
}

int send_formatted(connection* conn, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = send_formatted_v(conn, format, args);
    va_end(args);
    return n;
}

int send_formatted(connection* conn, closing after, const char* format, ...) {
    if (after == closing::after) end_connection_after_answer(conn);
    va_list args;
    va_start(args, format);
    int n = send_formatted_v(conn, format, args);
    va_end(args);
    return n;
}

void end_connection_after_answer(connection* conn) {
    conn->close_after_response = true;
    conn->sink.ops->close_after(conn->sink.target);
}

namespace {

// The head of an error answer into packet[0..error_head_size), as the format of the fallback below
// gives it; its length, or -1 when it does not fit. By hand: a 304 is all head, and the short rows
// send one per request.
int format_error_head(char* packet, int status, const char* reason, int length, const char* connection_value,
                      const char* extra) {
    fixed_text out(packet, error_head_size);
    out.put("HTTP/1.1 ").put_number(status).put(" ").put(reason).put("\r\nContent-Length: ").put_number(length);
    out.put("\r\nConnection: ").put(connection_value).put("\r\n").put(extra).put("\r\n");
    return out.finish();
}

void send_error_response_v(connection* conn, closing after, int status, const char* reason,
                           const char* detail_format, va_list detail_args) {
    // Before anything is sent: the head's Connection value follows from it.
    if (after == closing::after) end_connection_after_answer(conn);
    conn->response_status = status;
    const server_hooks& hooks = conn->server->hooks;
    if (hooks.on_http_error != nullptr && hooks.on_http_error(conn, status) == 0) return;

    char body[error_body_size];
    int length = 0;
    body[0] = '\0';
    if (!(status < 200 || status == 204 || status == 304)) {
        length = format_bounded(conn, body, sizeof body, "Error %d: %s", status, reason);
        if (length < error_body_size - 1) body[length++] = '\n';
        body[length] = '\0';
        length += format_bounded_v(conn, body + length, sizeof body - static_cast<size_t>(length),
                                   detail_format, detail_args);
    }
    // A HEAD answer has no body; one sent anyway would be read as the start of the next answer.
    const char* method = conn->request.method;
    int body_length = method != nullptr && std::strcmp(method, "HEAD") == 0 ? 0 : length;

    // Head and body leave in one send, so a small answer is one packet.
    char packet[error_head_size + error_body_size];
    const char* extra = conn->server->extra_headers.c_str();
    int head = format_error_head(packet, status, reason, length, keep_alive_allowed(conn) ? "keep-alive" : "close", extra);
    if (head < 0 || head >= error_head_size) {
        send_formatted(conn, "HTTP/1.1 %d %s\r\nContent-Length: %d\r\nConnection: %s\r\n%s\r\n", status, reason,
                       length, keep_alive_allowed(conn) ? "keep-alive" : "close", extra);
        if (body_length > 0) conn->bytes_sent += send_data(conn, body, body_length);
        return;
    }
    std::memcpy(packet + head, body, static_cast<size_t>(body_length));
    int64_t sent = send_data(conn, packet, head + body_length);
    if (sent > head) conn->bytes_sent += sent - head;
}

}  // namespace

void send_error_response(connection* conn, int status, const char* reason, const char* detail_format, ...) {
    va_list args;
    va_start(args, detail_format);
    send_error_response_v(conn, closing::as_allowed, status, reason, detail_format, args);
    va_end(args);
}

void send_error_response(connection* conn, closing after, int status, const char* reason,
                         const char* detail_format, ...) {
    va_list args;
    va_start(args, detail_format);
    send_error_response_v(conn, after, status, reason, detail_format, args);
    va_end(args);
}

bool keep_alive_allowed(const connection* conn) {
    if (conn->close_after_response) return false;
    if (!conn->server->keep_alive_enabled) return false;
    // Without a length the body's end is unknown; a body that nobody took and that is not wholly
    // buffered is still in the socket. Either way the next request would start inside it.
    if (conn->content_length < 0) return false;
    if (conn->content_length > conn->body_consumed &&
        conn->content_length > static_cast<int64_t>(conn->io.data_len) - conn->request_len) {
        return false;
    }
    if (const char* value = find_header(conn, "Connection")) return compare_nocase(value, "keep-alive") == 0;
    return conn->request.version != nullptr && std::strcmp(conn->request.version, "1.1") == 0;
}

}  // namespace zelvio::engine
