// Connection I/O: every byte to and from a client goes through here, over the socket, the
// connection's TLS object, or a seam when the connection is driven without a socket.
#include "engine/connection_io.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "engine/request/request.h"
#include "platform/platform.h"
#include "engine/security/tls.h"
#include "engine/text.h"

namespace zelvio::engine {


namespace {

constexpr int formatted_buffer_size = 8192;
constexpr int error_body_size = 8192;
constexpr int error_head_size = 512;
constexpr int file_chunk_size = 16384;
// A worker's waits are cut into slices, so that a stop that cuts the answers is seen soon.
constexpr int wait_slice_ms = 100;
// A seam that keeps answering "would block" to a waiting sender has broken the connection.
constexpr int seam_retries = 1000;
// Kept output beyond this is given back once sent, so an idle connection holds no large buffer.
constexpr size_t kept_output_capacity = 65536;

int64_t chunk_of(int64_t length) { return length > INT_MAX ? INT_MAX : length; }

// One transfer attempt that never waits: bytes, io_would_block, or 0 / io_failed when broken.
int64_t send_now(connection* conn, const char* data, int64_t length, bool more) {
    int chunk = static_cast<int>(chunk_of(length));
    if (conn->seam != nullptr) return conn->seam->send(conn->seam->state, data, chunk);
    if (conn->tls_object != nullptr) return tls_write(conn, data, chunk);
    return send_to_socket(conn->endpoint.sock, data, chunk, more);
}

// A worker waits until its socket can move the way the last call needs; false at the deadline
// (0: none) or when the stop cuts the answers.
bool wait_until_ready(connection* conn, bool for_writing, int64_t deadline, int* seam_waits) {
    if (conn->seam != nullptr) return ++*seam_waits < seam_retries;
    int wanted = conn->tls_object != nullptr && conn->tls_wait != 0 ? conn->tls_wait
                                                                     : (for_writing ? ready_write : ready_read);
    for (;;) {
        if (conn->server->run_state == server_run_state::cut) return false;
        int64_t slice = wait_slice_ms;
        if (deadline != 0) {
            int64_t left = deadline - steady_milliseconds();
            if (left <= 0) return false;
            if (left < slice) slice = left;
        }
        socket_wait ready = wait_for_socket(conn->endpoint.sock, wanted == ready_write, static_cast<int>(slice));
        if (ready != socket_wait::timed_out) return ready == socket_wait::ready;
    }
}

int64_t deadline_from_now(const connection* conn) {
    int timeout = conn->server->request_timeout_ms;
    return timeout > 0 ? steady_milliseconds() + timeout : 0;
}

// A worker's send: everything, waiting for room as long as the socket takes bytes within the
// time-out. Returns the bytes sent.
int64_t send_waiting(connection* conn, const char* data, int64_t length, bool more) {
    int64_t sent = 0;
    int seam_waits = 0;
    int64_t deadline = 0;
    while (sent < length) {
        int64_t n = send_now(conn, data + sent, length - sent, more);
        if (n > 0) {
            sent += n;
            deadline = 0;
            seam_waits = 0;  // the limit is on waits in a row, not on the whole send
            continue;
        }
        if (n != io_would_block) break;
        if (deadline == 0) deadline = deadline_from_now(conn);
        if (!wait_until_ready(conn, true, deadline, &seam_waits)) break;
    }
    return sent;
}

// A poller's send: what the socket takes now, the rest kept behind whatever already waits.
int64_t send_or_keep(connection* conn, const char* data, int64_t length, bool more) {
    if (conn->io_broken) return 0;
    int64_t sent = 0;
    if (!answer_in_flight(conn)) {
        while (sent < length) {
            int64_t n = send_now(conn, data + sent, length - sent, more);
            if (n > 0) {
                sent += n;
            } else if (n == io_would_block) {
                break;
            } else {
                conn->io_broken = true;
                return sent;
            }
        }
    }
    if (sent < length) conn->pending.append(data + sent, static_cast<size_t>(length - sent));
    return length;
}

// What a worker's answer keeps in memory before the rest goes to a spill file: a large listing
// for each of many slow readers would otherwise be held whole. No more than the kept output that
// stays with the heap once sent: larger blocks would stay with the workers' heaps after a burst.
constexpr size_t collected_in_memory = kept_output_capacity;

// A collecting worker's send: kept in memory, or once that is full appended to the spill file that
// the poller sends after it. Memory takes the bytes when no spill file can be had.
int64_t collect(connection* conn, const char* data, int64_t length) {
    if (conn->collect_failed) return 0;
    size_t size = static_cast<size_t>(length);
    if (!conn->body_file.valid()) {
        if (conn->pending.size() + size <= collected_in_memory) {
            // At once the whole room: grown by doubling, the string would pass the limit.
            if (conn->pending.capacity() < collected_in_memory) conn->pending.reserve(collected_in_memory);
            conn->pending.append(data, size);
            return length;
        }
        int64_t spill = open_spill_file();
        if (spill < 0) {
            conn->pending.append(data, size);
            return length;
        }
        conn->body_file.reset(spill);
        conn->body_offset = 0;
        conn->body_left = 0;
        conn->body_counted = true;
    }
    if (!write_at(conn->body_file.get(), data, size, conn->body_left)) {
        // What was made so far is sent, then the connection ends, as when a send breaks.
        conn->collect_failed = true;
        end_connection_after_answer(conn);
        return 0;
    }
    conn->body_left += length;
    return length;
}

int64_t send_all(connection* conn, const char* data, int64_t length, bool more) {
    if (length <= 0) return 0;
    if (conn->collecting) return collect(conn, data, length);
    if (!conn->on_poller) return send_waiting(conn, data, length, more);
    // Over TLS what follows at once is kept and sent with it: one record, one write, not two.
    if (more && conn->tls_object != nullptr && !conn->io_broken) {
        conn->pending.append(data, static_cast<size_t>(length));
        return length;
    }
    return send_or_keep(conn, data, length, more);
}

void note_progress(connection* conn) { conn->deadline_ms = deadline_from_now(conn); }

void end_body(connection* conn) {
    conn->body_file.reset();
    conn->body_left = 0;
    conn->body_counted = false;
}

// Bytes of the file body on their way: counted unless they were when they were made.
void count_body_bytes(connection* conn, int64_t n) {
    if (!conn->body_counted) conn->bytes_sent += n;
}

// A body short of its length (the file shrank, a read failed) leaves the client waiting for the
// rest, or taking the next answer for it: only closing ends it.
void end_short_body(connection* conn) {
    end_connection_after_answer(conn);
    end_body(conn);
}

// A worker's file body: zero-copy where the system has it, else read and sent in chunks.
int64_t send_file_waiting(connection* conn, int64_t descriptor, int64_t offset, int64_t length) {
    int64_t sent = 0;
    if (has_file_sending && conn->seam == nullptr && conn->tls_object == nullptr) {
        int64_t deadline = 0;
        int seam_waits = 0;
        while (sent < length) {
            int64_t n = send_file_to_socket(conn->endpoint.sock, descriptor, offset + sent, length - sent);
            if (n > 0) {
                sent += n;
                deadline = 0;
                continue;
            }
            if (n == io_unsupported) break;
            if (n != io_would_block) return sent;
            if (deadline == 0) deadline = deadline_from_now(conn);
            if (!wait_until_ready(conn, true, deadline, &seam_waits)) return sent;
        }
        if (sent >= length) return sent;
    }
    char chunk[file_chunk_size];
    while (sent < length) {
        int64_t left = length - sent;
        size_t want = left < file_chunk_size ? static_cast<size_t>(left) : file_chunk_size;
        int64_t got = read_at(descriptor, chunk, want, offset + sent);
        if (got <= 0) break;
        int64_t n = send_waiting(conn, chunk, got, false);
        sent += n;
        if (n < got) break;
    }
    return sent;
}

}  // namespace

int64_t send_data(connection* conn, const char* data, int64_t length) { return send_all(conn, data, length, false); }

int64_t send_data_more(connection* conn, const char* data, int64_t length) {
    return send_all(conn, data, length, true);
}

int64_t receive_now(connection* conn, char* buffer, int capacity) {
    if (conn->seam != nullptr) return conn->seam->receive(conn->seam->state, buffer, capacity);
    if (conn->tls_object != nullptr) return tls_read(conn, buffer, capacity);
    return receive_from_socket(conn->endpoint.sock, buffer, capacity);
}

int receive_data(connection* conn, char* buffer, int capacity) {
    int64_t deadline = conn->read_deadline_ms != 0 ? conn->read_deadline_ms : deadline_from_now(conn);
    int seam_waits = 0;
    for (;;) {
        int64_t n = receive_now(conn, buffer, capacity);
        if (n != io_would_block) return n > 0 ? static_cast<int>(n) : (n == 0 ? 0 : -1);
        if (!wait_until_ready(conn, false, deadline, &seam_waits)) return -1;
    }
}

bool answer_in_flight(const connection* conn) {
    return conn->pending_offset < conn->pending.size() || conn->body_left > 0;
}

namespace {

bool has_zero_copy(const connection* conn) {
    return has_file_sending && conn->seam == nullptr && conn->tls_object == nullptr;
}

// Without a zero-copy path the file's next bytes join the kept output, so that a small answer's
// head and body leave together. Appending keeps what a blocked TLS write must be offered again as
// its start. False when the file gave fewer bytes than its answer promised.
bool top_up_from_file(connection* conn) {
    size_t waiting = conn->pending.size() - conn->pending_offset;
    if (conn->body_left <= 0 || has_zero_copy(conn) || waiting >= file_chunk_size) return true;
    if (conn->pending_offset > 0) {
        // What was sent goes, so the kept output never holds more than a chunk and a record.
        conn->pending.erase(0, conn->pending_offset);
        conn->pending_offset = 0;
    }
    char chunk[file_chunk_size];
    size_t room = file_chunk_size - waiting;
    size_t want = conn->body_left < static_cast<int64_t>(room) ? static_cast<size_t>(conn->body_left) : room;
    int64_t got = read_at(conn->body_file.get(), chunk, want, conn->body_offset);
    if (got <= 0) return false;
    conn->pending.append(chunk, static_cast<size_t>(got));
    conn->body_offset += got;
    conn->body_left -= got;
    count_body_bytes(conn, got);
    return true;
}

}  // namespace

flush_result flush_pending(connection* conn) {
    if (conn->io_broken) return flush_result::broken;
    for (;;) {
        if (!top_up_from_file(conn)) {
            end_short_body(conn);
            if (conn->pending_offset >= conn->pending.size()) return flush_result::sent;
        }
        while (conn->pending_offset < conn->pending.size()) {
            int64_t n = send_now(conn, conn->pending.data() + conn->pending_offset,
                                 static_cast<int64_t>(conn->pending.size() - conn->pending_offset), conn->body_left > 0);
            if (n > 0) {
                conn->pending_offset += static_cast<size_t>(n);
                note_progress(conn);
                // A TLS write takes a record at a time: top up before the output runs dry.
                if (!has_zero_copy(conn) && conn->body_left > 0) break;
                continue;
            }
            if (n == io_would_block) return flush_result::waiting;
            conn->io_broken = true;
            return flush_result::broken;
        }
        if (conn->pending_offset < conn->pending.size()) continue;
        if (!conn->pending.empty()) {
            conn->pending.clear();
            if (conn->pending.capacity() > kept_output_capacity) conn->pending.shrink_to_fit();
            conn->pending_offset = 0;
        }
        if (conn->body_left <= 0) {
            end_body(conn);
            return flush_result::sent;
        }
        if (!has_zero_copy(conn)) continue;
        int64_t n = send_file_to_socket(conn->endpoint.sock, conn->body_file.get(), conn->body_offset, conn->body_left);
        if (n > 0) {
            conn->body_offset += n;
            conn->body_left -= n;
            count_body_bytes(conn, n);
            note_progress(conn);
            continue;
        }
        if (n == io_would_block) return flush_result::waiting;
        end_short_body(conn);
        if (n == 0) return flush_result::sent;
        conn->io_broken = true;
        return flush_result::broken;
    }
}

int64_t send_file_range(connection* conn, int64_t* descriptor, int64_t offset, int64_t length) {
    if (length <= 0) return 0;
    if (conn->collecting) {
        // Copied into what is kept, so that it stays behind what was sent before it.
        int64_t copied = 0;
        char chunk[file_chunk_size];
        while (copied < length) {
            int64_t left = length - copied;
            size_t want = left < file_chunk_size ? static_cast<size_t>(left) : file_chunk_size;
            int64_t got = read_at(*descriptor, chunk, want, offset + copied);
            if (got <= 0 || collect(conn, chunk, got) < got) break;
            copied += got;
        }
        if (copied < length) end_connection_after_answer(conn);
        conn->bytes_sent += copied;
        return copied;
    }
    if (!conn->on_poller) {
        int64_t sent = send_file_waiting(conn, *descriptor, offset, length);
        conn->bytes_sent += sent;
        return sent;
    }
    conn->body_file.reset(*descriptor);
    *descriptor = -1;
    conn->body_offset = offset;
    conn->body_left = length;
    if (flush_pending(conn) == flush_result::broken) end_body(conn);
    return length;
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

void end_connection_after_answer(connection* conn) { conn->close_after_response = true; }

namespace {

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
        conn->content_length > static_cast<int64_t>(conn->data_len) - conn->request_len) {
        return false;
    }
    if (const char* value = find_header(conn, "Connection")) return compare_nocase(value, "keep-alive") == 0;
    return conn->request.version != nullptr && std::strcmp(conn->request.version, "1.1") == 0;
}

void shut_down_connection(connection* conn) {
    socket_handle sock = conn->endpoint.sock;
    if (sock == invalid_socket) return;
    // A TLS peer learns that the stream ended on purpose, not that it was cut.
    if (conn->tls_object != nullptr) tls_close_notify(conn);
    // Read what the peer has already sent: closing a socket with unread data resets the connection,
    // and the reset can destroy the response still on its way to the client. Read from the socket
    // itself (TLS records are thrown away undecoded) and without waiting. When nothing is there, as
    // is usual, the close alone ends the stream. Otherwise the end of sending tells the peer to
    // stop, and what it sent meanwhile is read away too; bounded, so that a peer that keeps sending
    // cannot hold the thread here. No lingering close: the system delivers what is left on its own.
    char discard[8192];
    if (receive_from_socket(sock, discard, sizeof discard) > 0) {
        shut_down_sending(sock);
        for (int reads = 0; reads < 128 && conn->server->run_state != server_run_state::cut &&
                            receive_from_socket(sock, discard, sizeof discard) > 0;
             ++reads) {
        }
    }
    close_socket(sock);
    conn->endpoint.sock = invalid_socket;
}

}  // namespace zelvio::engine
