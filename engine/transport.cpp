// The transport: every byte to and from a client goes through here, over the socket, the
// connection's TLS object, or a seam when the connection is driven without a socket.
#include "engine/transport.h"

#include <climits>
#include <new>
#include <string>
#include <utility>

#include "engine/security/tls.h"
#include "engine/status_memo.h"
#include "platform/platform.h"

namespace zelvio::engine {

namespace {

constexpr int file_chunk_size = 16384;
// A poller codes this many chunks of a coded file part per turn, then lets its other connections go.
constexpr int coded_chunks_per_turn = 4;
// A worker's waits are cut into slices, so that a stop that cuts the answers is seen soon.
constexpr int wait_slice_ms = 100;
// A seam that keeps answering "would block" to a waiting sender has broken the connection.
constexpr int seam_retries = 1000;
// Kept output beyond this is given back once sent, so an idle connection holds no large buffer.
constexpr size_t kept_output_capacity = 65536;
// A file body up to this size is copied behind its head rather than sent by zero-copy.
constexpr int64_t small_body_size = 16384;

int64_t chunk_of(int64_t length) { return length > INT_MAX ? INT_MAX : length; }

// One transfer attempt that never waits: bytes, io_would_block, or 0 / io_failed when broken.
int64_t send_now(transport* t, const char* data, int64_t length, bool more) {
    int chunk = static_cast<int>(chunk_of(length));
    if (t->seam != nullptr) return t->seam->send(t->seam->state, data, chunk);
    if (t->tls_object != nullptr) return tls_write(t, data, chunk);
    return send_to_socket(t->endpoint.sock, data, chunk, more);
}

// A worker waits until its socket can move the way the last call needs; false at the deadline
// (0: none) or when the stop cuts the answers.
bool wait_until_ready(transport* t, bool for_writing, int64_t deadline, int* seam_waits) {
    if (t->seam != nullptr) return ++*seam_waits < seam_retries;
    int wanted = t->tls_object != nullptr && t->tls_wait != 0 ? t->tls_wait : (for_writing ? ready_write : ready_read);
    for (;;) {
        if (t->server->run_state == server_run_state::cut) return false;
        int64_t slice = wait_slice_ms;
        if (deadline != 0) {
            int64_t left = deadline - steady_milliseconds();
            if (left <= 0) return false;
            if (left < slice) slice = left;
        }
        socket_wait ready = wait_for_socket(t->endpoint.sock, wanted == ready_write, static_cast<int>(slice));
        if (ready != socket_wait::timed_out) return ready == socket_wait::ready;
    }
}

int64_t deadline_from_now(const transport* t) {
    int timeout = t->server->request_timeout_ms;
    return timeout > 0 ? steady_milliseconds() + timeout : 0;
}

// A worker's send: everything, waiting for room as long as the socket takes bytes within the
// time-out. Returns the bytes sent.
int64_t send_waiting(transport* t, const char* data, int64_t length, bool more) {
    int64_t sent = 0;
    int seam_waits = 0;
    int64_t deadline = 0;
    while (sent < length) {
        int64_t n = send_now(t, data + sent, length - sent, more);
        if (n > 0) {
            sent += n;
            deadline = 0;
            seam_waits = 0;  // the limit is on waits in a row, not on the whole send
            continue;
        }
        if (n != io_would_block) break;
        if (deadline == 0) deadline = deadline_from_now(t);
        if (!wait_until_ready(t, true, deadline, &seam_waits)) break;
    }
    return sent;
}

// A poller's send: what the socket takes now, the rest kept behind whatever already waits.
int64_t send_or_keep(transport* t, const char* data, int64_t length, bool more) {
    if (t->io_broken) return 0;
    int64_t sent = 0;
    if (!transport_in_flight(t)) {
        while (sent < length) {
            int64_t n = send_now(t, data + sent, length - sent, more);
            if (n > 0) {
                sent += n;
            } else if (n == io_would_block) {
                break;
            } else {
                t->io_broken = true;
                return sent;
            }
        }
    }
    if (sent < length) t->pending.append(data + sent, static_cast<size_t>(length - sent));
    return length;
}

// What a worker's answer keeps in memory before the rest goes to a spill file: a large listing
// for each of many slow readers would otherwise be held whole. No more than the kept output that
// stays with the heap once sent: larger blocks would stay with the workers' heaps after a burst.
constexpr size_t collected_in_memory = kept_output_capacity;

// A collecting worker's send: kept in memory, or once that is full appended to the spill file that
// the poller sends after it. Memory takes the bytes when no spill file can be had.
int64_t collect(transport* t, const char* data, int64_t length) {
    if (t->collect_failed) return 0;
    size_t size = static_cast<size_t>(length);
    if (!t->body_file.valid()) {
        if (t->pending.size() + size <= collected_in_memory) {
            // At once the whole room: grown by doubling, the string would pass the limit.
            if (t->pending.capacity() < collected_in_memory) t->pending.reserve(collected_in_memory);
            t->pending.append(data, size);
            return length;
        }
        int64_t spill = open_spill_file();
        if (spill < 0) {
            t->pending.append(data, size);
            return length;
        }
        t->body_file.reset(spill);
        t->body_offset = 0;
        t->body_left = 0;
        t->body_counted = true;
    }
    if (!write_at(t->body_file.get(), data, size, t->body_left)) {
        // What was made so far is sent, then the connection ends, as when a send breaks.
        t->collect_failed = true;
        t->close_after_answer = true;
        return 0;
    }
    t->body_left += length;
    return length;
}

int64_t send_all(transport* t, const char* data, int64_t length, bool more) {
    if (length <= 0) return 0;
    if (t->collecting) return collect(t, data, length);
    if (!t->on_poller) return send_waiting(t, data, length, more);
    // What follows at once is kept and sent with it: over TLS one record, one write, not two; on a
    // socket a small file body joins it (transport_send_file), so head and body take one send.
    if (more && (t->tls_object != nullptr || t->seam == nullptr) && !t->io_broken) {
        t->pending.append(data, static_cast<size_t>(length));
        return length;
    }
    return send_or_keep(t, data, length, more);
}

void note_progress(transport* t) { t->progressed = true; }

void end_body(transport* t) {
    t->coder.reset();
    t->body_file.reset();
    t->body_left = 0;
    t->body_counted = false;
}

void count_sent(transport* t, int64_t n) {
    if (t->bytes_counted != nullptr) *t->bytes_counted += n;
}

// Bytes of the file body on their way: counted unless they were when they were made.
void count_body_bytes(transport* t, int64_t n) {
    if (!t->body_counted) count_sent(t, n);
}

// A body short of its length (the file shrank, a read failed) leaves the client waiting for the
// rest, or taking the next answer for it: only closing ends it.
void end_short_body(transport* t) {
    t->close_after_answer = true;
    end_body(t);
}

// The next chunk of a coded part, [offset, offset + length) of the file, coded onto out: the file
// bytes read, or 0 when the file gave none or the coder failed. The coder's end comes with the
// part's last byte.
int64_t code_next_chunk(body_coder* coder, int64_t descriptor, int64_t offset, int64_t length, std::string* out) {
    char chunk[file_chunk_size];
    size_t want = length < file_chunk_size ? static_cast<size_t>(length) : file_chunk_size;
    int64_t got = read_at(descriptor, chunk, want, offset);
    if (got <= 0) return 0;
    return coder->code(chunk, static_cast<size_t>(got), got >= length, out) ? got : 0;
}

// A worker's coded part, sent (or collected) as it is made; a part cut short ends the connection,
// for its end can no longer be told.
int64_t send_coded_now(transport* t, body_coder* coder, int64_t descriptor, int64_t offset, int64_t length) {
    int64_t done = 0;
    std::string made;
    while (done < length) {
        made.clear();
        int64_t got = code_next_chunk(coder, descriptor, offset + done, length - done, &made);
        if (got <= 0) break;
        int64_t size = static_cast<int64_t>(made.size());
        int64_t sent = t->collecting ? collect(t, made.data(), size) : send_waiting(t, made.data(), size, false);
        count_sent(t, sent);
        if (sent < size) break;
        done += got;
    }
    if (done < length) t->close_after_answer = true;
    return done;
}

// A worker's file body: zero-copy where the system has it, else read and sent in chunks.
int64_t send_file_waiting(transport* t, int64_t descriptor, int64_t offset, int64_t length) {
    int64_t sent = 0;
    if (has_file_sending && t->seam == nullptr && t->tls_object == nullptr) {
        int64_t deadline = 0;
        int seam_waits = 0;
        while (sent < length) {
            int64_t n = send_file_to_socket(t->endpoint.sock, descriptor, offset + sent, length - sent);
            if (n > 0) {
                sent += n;
                deadline = 0;
                continue;
            }
            if (n == io_unsupported) break;
            if (n != io_would_block) return sent;
            if (deadline == 0) deadline = deadline_from_now(t);
            if (!wait_until_ready(t, true, deadline, &seam_waits)) return sent;
        }
        if (sent >= length) return sent;
    }
    char chunk[file_chunk_size];
    while (sent < length) {
        int64_t left = length - sent;
        size_t want = left < file_chunk_size ? static_cast<size_t>(left) : file_chunk_size;
        int64_t got = read_at(descriptor, chunk, want, offset + sent);
        if (got <= 0) break;
        int64_t n = send_waiting(t, chunk, got, false);
        sent += n;
        if (n < got) break;
    }
    return sent;
}

}  // namespace

int64_t transport_send(transport* t, const char* data, int64_t length, bool more) {
    return send_all(t, data, length, more);
}

int64_t transport_receive_now(transport* t, char* buffer, int capacity) {
    int64_t n;
    if (t->seam != nullptr) {
        n = t->seam->receive(t->seam->state, buffer, capacity);
    } else if (t->tls_object != nullptr) {
        n = tls_read(t, buffer, capacity);
    } else {
        n = receive_from_socket(t->endpoint.sock, buffer, capacity);
    }
    if (n > 0) forget_statuses_here();
    return n;
}

int transport_receive(transport* t, char* buffer, int capacity) {
    int64_t deadline = t->read_deadline_ms != 0 ? t->read_deadline_ms : deadline_from_now(t);
    int seam_waits = 0;
    for (;;) {
        int64_t n = transport_receive_now(t, buffer, capacity);
        if (n != io_would_block) return n > 0 ? static_cast<int>(n) : (n == 0 ? 0 : -1);
        if (!wait_until_ready(t, false, deadline, &seam_waits)) return -1;
    }
}

bool transport_in_flight(const transport* t) {
    return t->pending_offset < t->pending.size() || t->body_left > 0;
}

namespace {

bool has_zero_copy(const transport* t) {
    return has_file_sending && t->seam == nullptr && t->tls_object == nullptr && t->coder == nullptr;
}

// Without a zero-copy path the file's next bytes join the kept output, so that a small answer's
// head and body leave together. Appending keeps what a blocked TLS write must be offered again as
// its start. A coded part adds a chunk's output while the turn allows (*coded_chunks counts them).
// False when the file gave fewer bytes than its answer promised.
bool top_up_from_file(transport* t, int* coded_chunks) {
    size_t waiting = t->pending.size() - t->pending_offset;
    if (t->body_left <= 0 || has_zero_copy(t) || waiting >= file_chunk_size) return true;
    if (t->pending_offset > 0) {
        // What was sent goes, so the kept output never holds more than a chunk and a record.
        t->pending.erase(0, t->pending_offset);
        t->pending_offset = 0;
    }
    if (t->coder != nullptr) {
        if (*coded_chunks >= coded_chunks_per_turn) return true;
        ++*coded_chunks;
        size_t before = t->pending.size();
        int64_t got = code_next_chunk(t->coder.get(), t->body_file.get(), t->body_offset, t->body_left, &t->pending);
        if (got <= 0) return false;
        t->body_offset += got;
        t->body_left -= got;
        count_sent(t, static_cast<int64_t>(t->pending.size() - before));
        return true;
    }
    char chunk[file_chunk_size];
    size_t room = file_chunk_size - waiting;
    size_t want = t->body_left < static_cast<int64_t>(room) ? static_cast<size_t>(t->body_left) : room;
    int64_t got = read_at(t->body_file.get(), chunk, want, t->body_offset);
    if (got <= 0) return false;
    t->pending.append(chunk, static_cast<size_t>(got));
    t->body_offset += got;
    t->body_left -= got;
    count_body_bytes(t, got);
    return true;
}

}  // namespace

flush_result transport_flush(transport* t) {
    if (t->io_broken) return flush_result::broken;
    int coded_chunks = 0;
    for (;;) {
        if (!top_up_from_file(t, &coded_chunks)) {
            end_short_body(t);
            if (t->pending_offset >= t->pending.size()) return flush_result::sent;
        }
        while (t->pending_offset < t->pending.size()) {
            int64_t n = send_now(t, t->pending.data() + t->pending_offset,
                                 static_cast<int64_t>(t->pending.size() - t->pending_offset), t->body_left > 0);
            if (n > 0) {
                t->pending_offset += static_cast<size_t>(n);
                note_progress(t);
                // A TLS write takes a record at a time: top up before the output runs dry.
                if (!has_zero_copy(t) && t->body_left > 0) break;
                continue;
            }
            if (n == io_would_block) return flush_result::waiting;
            t->io_broken = true;
            return flush_result::broken;
        }
        if (t->pending_offset < t->pending.size()) continue;
        if (!t->pending.empty()) {
            t->pending.clear();
            if (t->pending.capacity() > kept_output_capacity) t->pending.shrink_to_fit();
            t->pending_offset = 0;
        }
        if (t->body_left <= 0) {
            end_body(t);
            return flush_result::sent;
        }
        if (t->coder != nullptr && coded_chunks >= coded_chunks_per_turn) {
            // The turn is over while the socket has room: its readiness brings the poller back.
            t->tls_wait = 0;
            return flush_result::waiting;
        }
        if (!has_zero_copy(t)) continue;
        int64_t n = send_file_to_socket(t->endpoint.sock, t->body_file.get(), t->body_offset, t->body_left);
        if (n > 0) {
            t->body_offset += n;
            t->body_left -= n;
            count_body_bytes(t, n);
            note_progress(t);
            continue;
        }
        if (n == io_would_block) return flush_result::waiting;
        end_short_body(t);
        if (n == 0) return flush_result::sent;
        t->io_broken = true;
        return flush_result::broken;
    }
}

int64_t transport_send_file(transport* t, int64_t* descriptor, int64_t offset, int64_t length) {
    if (length <= 0) return 0;
    if (t->collecting) {
        // Copied into what is kept, so that it stays behind what was sent before it.
        int64_t copied = 0;
        char chunk[file_chunk_size];
        while (copied < length) {
            int64_t left = length - copied;
            size_t want = left < file_chunk_size ? static_cast<size_t>(left) : file_chunk_size;
            int64_t got = read_at(*descriptor, chunk, want, offset + copied);
            if (got <= 0 || collect(t, chunk, got) < got) break;
            copied += got;
        }
        if (copied < length) t->close_after_answer = true;
        count_sent(t, copied);
        return copied;
    }
    if (!t->on_poller) {
        int64_t sent = send_file_waiting(t, *descriptor, offset, length);
        count_sent(t, sent);
        return sent;
    }
    if (has_zero_copy(t) && length <= small_body_size && t->body_left <= 0 && !t->io_broken) {
        // Copied: for a few kilobytes a read costs less than the system's zero-copy set-up.
        size_t kept = t->pending.size();
        t->pending.resize(kept + static_cast<size_t>(length));
        int64_t got = read_at(*descriptor, t->pending.data() + kept, static_cast<size_t>(length), offset);
        if (got < 0) got = 0;
        t->pending.resize(kept + static_cast<size_t>(got));
        count_sent(t, got);
        if (got < length) t->close_after_answer = true;
        transport_flush(t);
        return length;
    }
    t->body_file.reset(*descriptor);
    *descriptor = -1;
    t->body_offset = offset;
    t->body_left = length;
    if (transport_flush(t) == flush_result::broken) end_body(t);
    return length;
}

int64_t transport_send_coded_file(transport* t, int64_t* descriptor, int64_t offset, int64_t length,
                                  std::unique_ptr<body_coder> coder) {
    if (length <= 0 || coder == nullptr) return 0;
    if (t->collecting || !t->on_poller) return send_coded_now(t, coder.get(), *descriptor, offset, length);
    t->coder = std::move(coder);
    t->body_file.reset(*descriptor);
    *descriptor = -1;
    t->body_offset = offset;
    t->body_left = length;
    // Made as it is sent: counted as it is made, never again as it leaves.
    t->body_counted = true;
    if (transport_flush(t) == flush_result::broken) end_body(t);
    return length;
}

void transport_shut_down(transport* t) {
    socket_handle sock = t->endpoint.sock;
    if (sock == invalid_socket) return;
    // A TLS peer learns that the stream ended on purpose, not that it was cut.
    if (t->tls_object != nullptr) tls_close_notify(t);
    // Read what the peer has already sent: closing a socket with unread data resets the connection,
    // and the reset can destroy the response still on its way to the client. Read from the socket
    // itself (TLS records are thrown away undecoded) and without waiting. When nothing is there, as
    // is usual, the close alone ends the stream. Otherwise the end of sending tells the peer to
    // stop, and what it sent meanwhile is read away too; bounded, so that a peer that keeps sending
    // cannot hold the thread here. No lingering close: the system delivers what is left on its own.
    char discard[8192];
    if (receive_from_socket(sock, discard, sizeof discard) > 0) {
        shut_down_sending(sock);
        for (int reads = 0; reads < 128 && t->server->run_state != server_run_state::cut &&
                            receive_from_socket(sock, discard, sizeof discard) > 0;
             ++reads) {
        }
    }
    close_socket(sock);
    t->endpoint.sock = invalid_socket;
}

namespace {

// The running thread's cache, or none. A plain pointer: a thread-local object with a destructor
// would be destroyed by the thread's exit machinery, whose order the Windows runtime does not keep.
thread_local head_buffer_cache* thread_cache = nullptr;

}  // namespace

head_buffer_cache::head_buffer_cache() { thread_cache = this; }

head_buffer_cache::~head_buffer_cache() {
    if (thread_cache == this) thread_cache = nullptr;
}

// t->buffer is owned between transport_take_buffer and transport_release_buffer, which alone
// allocate and free it. Left uninitialised: a head buffer is written before it is read.
bool transport_take_buffer(transport* t) {
    if (t->buffer != nullptr) return true;
    head_buffer_cache* cache = thread_cache;
    t->buffer = cache != nullptr && cache->count > 0 ? cache->buffers[--cache->count].release()
                                                     : new (std::nothrow) char[connection_buffer_size];
    t->buf_size = t->buffer != nullptr ? connection_buffer_size : 0;
    return t->buffer != nullptr;
}

void transport_release_buffer(transport* t) {
    if (t->buffer != nullptr && !t->buffer_lent) {
        head_buffer_cache* cache = thread_cache;
        if (cache != nullptr && cache->count < head_buffer_cache::capacity) {
            cache->buffers[cache->count++].reset(t->buffer);
        } else {
            delete[] t->buffer;
        }
    }
    t->buffer = nullptr;
    t->buffer_lent = false;
    t->buf_size = 0;
    t->data_len = 0;
}

bool transport_waits_to_read(const transport* t) { return t->tls_object != nullptr && t->tls_wait == ready_read; }

namespace {

int64_t answer_send(void* target, const char* data, int64_t length, bool more) {
    return send_all(static_cast<transport*>(target), data, length, more);
}

int64_t answer_send_file(void* target, int64_t* descriptor, int64_t offset, int64_t length) {
    return transport_send_file(static_cast<transport*>(target), descriptor, offset, length);
}

int64_t answer_send_coded_file(void* target, int64_t* descriptor, int64_t offset, int64_t length,
                               std::unique_ptr<body_coder> coder) {
    return transport_send_coded_file(static_cast<transport*>(target), descriptor, offset, length, std::move(coder));
}

// An answer on its own transport ends with its last byte: its length (or the close) tells where.
void answer_end(void*) {}

void answer_close_after(void* target) { static_cast<transport*>(target)->close_after_answer = true; }

bool answer_in_flight(const void* target) { return transport_in_flight(static_cast<const transport*>(target)); }

int answer_receive(void* target, char* buffer, int capacity) {
    return transport_receive(static_cast<transport*>(target), buffer, capacity);
}

}  // namespace

const answer_sink_ops transport_answers = {answer_send,        answer_send_file, answer_send_coded_file,
                                           answer_end,         answer_close_after, answer_in_flight,
                                           answer_receive};

}  // namespace zelvio::engine
