// Connection I/O: every byte to and from a client goes through here, over the socket, the
// connection's TLS object, or a seam when the connection is driven without a socket.
#include "engine/connection_io.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/request/request.h"
#include "engine/security/tls.h"
#include "engine/text.h"

#ifdef __linux__
#include <sys/sendfile.h>
#endif

namespace {

constexpr int formatted_buffer_size = 8192;
constexpr int error_body_size = 8192;
constexpr int error_head_size = 512;
#ifdef _WIN32
constexpr int send_flags = 0;
#else
constexpr int send_flags = MSG_NOSIGNAL;
#endif

// One send of at most INT_MAX bytes; the result of the underlying call.
int64_t send_once(connection* conn, const char* data, int64_t length, int extra_flags) {
    int chunk = length > INT_MAX ? INT_MAX : static_cast<int>(length);
    if (conn->seam != nullptr) return conn->seam->send(conn->seam->state, data, chunk);
    if (conn->tls_object != nullptr) return tls_write(conn->tls_object, data, chunk);
    return send(conn->endpoint.sock, data, static_cast<size_t>(chunk), send_flags | extra_flags);
}

int64_t send_all(connection* conn, const char* data, int64_t length, int extra_flags) {
    int64_t sent = 0;
    while (sent < length) {
        int64_t n = send_once(conn, data + sent, length - sent, extra_flags);
        if (n <= 0) break;
        sent += n;
    }
    return sent;
}

// One read of already-arrived bytes, never waiting; false when nothing (more) is there.
bool discard_pending(socket_handle sock, char* buffer, int capacity) {
#ifdef _WIN32
    return recv(sock, buffer, capacity, 0) > 0;
#else
    return recv(sock, buffer, static_cast<size_t>(capacity), MSG_DONTWAIT) > 0;
#endif
}

}  // namespace

int64_t send_data(connection* conn, const char* data, int64_t length) { return send_all(conn, data, length, 0); }

int64_t send_data_more(connection* conn, const char* data, int64_t length) {
#ifdef MSG_MORE
    return send_all(conn, data, length, MSG_MORE);
#else
    return send_all(conn, data, length, 0);
#endif
}

int receive_data(connection* conn, char* buffer, int capacity) {
    if (conn->seam != nullptr) return conn->seam->receive(conn->seam->state, buffer, capacity);
    if (conn->tls_object != nullptr) return tls_read(conn->tls_object, buffer, capacity);
    return static_cast<int>(recv(conn->endpoint.sock, buffer, static_cast<size_t>(capacity), 0));
}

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
        char* heap = static_cast<char*>(std::malloc(size));
        if (heap == nullptr) return 0;
        va_copy(copy, args);
        int m = std::vsnprintf(heap, size, format, copy);
        va_end(copy);
        if (m >= 0 && static_cast<size_t>(m) < size) {
            int sent = static_cast<int>(send_data(conn, heap, m));
            std::free(heap);
            return sent;
        }
        std::free(heap);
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

void send_error_response(connection* conn, int status, const char* reason, const char* detail_format,
                         ...) {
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
        va_list args;
        va_start(args, detail_format);
        length += format_bounded_v(conn, body + length, sizeof body - static_cast<size_t>(length),
                                   detail_format, args);
        va_end(args);
    }
    // A HEAD answer has no body; one sent anyway would be read as the start of the next answer.
    const char* method = conn->request.method;
    int body_length = method != nullptr && std::strcmp(method, "HEAD") == 0 ? 0 : length;

    // Head and body leave in one send, so a small answer is one packet.
    char packet[error_head_size + error_body_size];
    const char* extra = conn->server->extra_headers.c_str();
    int head = std::snprintf(packet, error_head_size, "HTTP/1.1 %d %s\r\nContent-Length: %d\r\nConnection: %s\r\n%s\r\n",
                             status, reason, length, keep_alive_allowed(conn) ? "keep-alive" : "close", extra);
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

int keep_alive_allowed(const connection* conn) {
    if (conn->close_after_response || conn->response_status == 401) return 0;
    const char* option = option_value(conn->server, ENABLE_KEEP_ALIVE);
    if (option == nullptr || compare_nocase(option, "yes") != 0) return 0;
    // Without a length the body's end is unknown; a body that nobody took and that is not wholly
    // buffered is still in the socket. Either way the next request would start inside it.
    if (conn->content_length < 0) return 0;
    if (conn->content_length > conn->body_consumed &&
        conn->content_length > static_cast<int64_t>(conn->data_len) - conn->request_len) {
        return 0;
    }
    if (const char* value = find_header(conn, "Connection")) return compare_nocase(value, "keep-alive") == 0;
    return conn->request.version != nullptr && std::strcmp(conn->request.version, "1.1") == 0;
}

void shut_down_connection(connection* conn) {
    socket_handle sock = conn->endpoint.sock;
    if (sock == invalid_socket) return;
    // No lingering close: after the shutdown below the system delivers what is left on its own,
    // and a close that waits for the peer's acknowledgement costs the worker a sleep per connection.
#ifdef _WIN32
    shutdown(sock, SD_SEND);
    set_socket_nonblocking(sock);
#else
    shutdown(sock, SHUT_WR);
#endif
    // Read what the peer has already sent: closing a socket with unread data resets the connection,
    // and the reset can destroy the response still on its way to the client. Read from the socket
    // itself (TLS records are thrown away undecoded) and without waiting. Bounded, so that a peer
    // that keeps sending cannot hold the worker here.
    char discard[8192];
    for (int reads = 0; reads < 128 && conn->server->shutdown_state == 0 && discard_pending(sock, discard, sizeof discard);
         ++reads) {
    }
    close_socket(sock);
    conn->endpoint.sock = invalid_socket;
}

int64_t send_file_range(connection* conn, int64_t descriptor, int64_t offset, int64_t length) {
#ifdef __linux__
    if (conn->seam == nullptr && conn->tls_object == nullptr) {
        int64_t sent = 0;
        off_t position = static_cast<off_t>(offset);
        while (sent < length) {
            size_t chunk = static_cast<size_t>(length - sent > (1 << 30) ? (1 << 30) : length - sent);
            ssize_t n = sendfile(conn->endpoint.sock, static_cast<int>(descriptor), &position, chunk);
            if (n <= 0) break;
            sent += n;
        }
        return sent;
    }
#endif
    (void)conn;
    (void)descriptor;
    (void)offset;
    (void)length;
    return -1;  // no zero-copy path: the caller reads and writes
}
