// Fuzz target: an HTTP/2 server session. The input is what a client sends after its preface: frames
// in any state, fed in chunks to a session whose owner answers each request in one of a few shapes
// (at once, after the body, without content, through an interim head and a file part) and reads
// every body. Each head the session hands over must be one the HTTP/1.1 request parser takes whole;
// streams are closed once and only after their request, never more than the stream limit are open,
// and output never exceeds what was asked for.
//
// Input: the first byte picks the size of the chunks fed in (bits 0-2) and of the output taken
// (bits 3-5); the rest follows the client preface.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "engine/http2/session.h"
#include "engine/request/request.h"
#include "fuzz_check.h"

using namespace zelvio;
using namespace zelvio::engine;
using namespace zelvio::engine::http2;

namespace {

constexpr size_t sizes[] = {1, 3, 9, 100, 1000, 16393, 65536, 1 << 20};
constexpr char preface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

server_context* context() {
    static server_context* ctx = new server_context();
    return ctx;
}

// A file for the answers that send a part of one.
int64_t part_file() {
    static int64_t descriptor = [] {
        FILE* file = std::tmpfile();
        std::string content(100000, 'f');
        std::fwrite(content.data(), 1, content.size(), file);
        std::fflush(file);
        return static_cast<int64_t>(dup(fileno(file)));
    }();
    return descriptor;
}

struct stream_state {
    int shape = 0;
    bool body_done = false;
    bool answered = false;
    std::string answer;       // bytes still to hand to send_answer
    bool file_sent = false;
    bool closed = false;
};

struct owner_state {
    session* s = nullptr;
    std::map<int32_t, stream_state> streams;
};

void check_head(std::string_view head) {
    FUZZ_CHECK(head.size() <= static_cast<size_t>(connection_buffer_size), "head of %zu bytes", head.size());
    head_end end = find_head_end(head.data(), static_cast<int>(head.size()));
    FUZZ_CHECK(end.found == head_scan::complete && end.length == static_cast<int>(head.size()),
               "the head does not end where it should: [%.*s]", static_cast<int>(head.size()), head.data());
    connection_ptr owner = allocate_connection(context());
    connection* conn = owner.get();
    std::memcpy(conn->io.buffer, head.data(), head.size());
    conn->io.data_len = static_cast<int>(head.size());
    bool parsed = parse_request_head(conn);
    size_t blank = head.find(' ');
    std::string method(head.substr(0, blank));
    if (is_known_method(method.c_str())) {
        FUZZ_CHECK(parsed, "a head with a known method is refused: [%.*s]", static_cast<int>(head.size()), head.data());
        FUZZ_CHECK(std::strcmp(conn->request.version, "1.1") == 0, "version [%s]", conn->request.version);
    }
}

// Hands on what the stream's answer still holds, and ends it once all is taken.
void go_on(owner_state& o, int32_t id) {
    stream_state& st = o.streams[id];
    if (st.closed || !st.answered) return;
    while (!st.answer.empty()) {
        int64_t n = send_answer(*o.s, id, st.answer.data(), st.answer.size());
        if (n < 0) return;
        FUZZ_CHECK(static_cast<size_t>(n) <= st.answer.size(), "took %lld of %zu", static_cast<long long>(n),
                   st.answer.size());
        st.answer.erase(0, static_cast<size_t>(n));
        if (n == 0) return;  // answer_ready follows
    }
    if (st.shape == 3 && !st.file_sent) {
        st.file_sent = send_file_part(*o.s, id, part_file(), 10, 90000);
        return;  // answer_ready once the part is read
    }
    end_answer(*o.s, id);
}

void answer(owner_state& o, int32_t id) {
    stream_state& st = o.streams[id];
    st.answered = true;
    switch (st.shape) {
        case 0: st.answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello"; break;
        case 1: st.answer = "HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\n\r\n"; break;
        case 2: st.answer = "HTTP/1.1 201 Created\r\nContent-Length: 70000\r\n\r\n" + std::string(70000, 'b'); break;
        default: st.answer = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 90000\r\n\r\n"; break;
    }
    go_on(o, id);
}

session_owner owner_of(owner_state* o) {
    session_owner owner{};
    owner.state = o;
    owner.request_ready = [](void* state, int32_t id, std::string_view head, bool has_body) {
        auto* self = static_cast<owner_state*>(state);
        FUZZ_CHECK(self->streams.count(id) == 0, "stream %d announced twice", id);
        check_head(head);
        stream_state& st = self->streams[id];
        st.shape = (id / 2) % 4;
        st.body_done = !has_body;
        FUZZ_CHECK(open_streams(*self->s) <= max_concurrent_streams, "%zu streams open", open_streams(*self->s));
        // Shape 2 waits for the body; the others answer at once.
        if (st.shape != 2 || st.body_done) answer(*self, id);
    };
    owner.body_ready = [](void* state, int32_t id) {
        auto* self = static_cast<owner_state*>(state);
        FUZZ_CHECK(self->streams.count(id) == 1 && !self->streams[id].closed, "body for stream %d", id);
        stream_state& st = self->streams[id];
        char chunk[7000];
        for (;;) {
            int64_t n = read_body(*self->s, id, chunk, sizeof chunk);
            FUZZ_CHECK(n <= static_cast<int64_t>(sizeof chunk), "read %lld", static_cast<long long>(n));
            if (n == 0) st.body_done = true;
            if (n <= 0) break;
        }
        if (st.body_done && !st.answered) answer(*self, id);
    };
    owner.answer_ready = [](void* state, int32_t id) {
        auto* self = static_cast<owner_state*>(state);
        FUZZ_CHECK(self->streams.count(id) == 1 && !self->streams[id].closed, "answer_ready for stream %d", id);
        go_on(*self, id);
    };
    owner.stream_closed = [](void* state, int32_t id, uint32_t) {
        auto* self = static_cast<owner_state*>(state);
        FUZZ_CHECK(self->streams.count(id) == 1, "stream %d closed unannounced", id);
        FUZZ_CHECK(!self->streams[id].closed, "stream %d closed twice", id);
        self->streams[id].closed = true;
    };
    return owner;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t chunk = sizes[data[0] & 7];
    const size_t capacity = sizes[(data[0] >> 3) & 7];
    std::string input = std::string(preface, sizeof preface - 1);
    input.append(reinterpret_cast<const char*>(data) + 1, size - 1);

    owner_state o;
    session_ptr s = create_session(owner_of(&o));
    FUZZ_CHECK(s != nullptr, "no session");
    o.s = s.get();
    std::string out(capacity, '\0');
    bool alive = true;
    for (size_t at = 0; at < input.size() && alive; at += chunk) {
        size_t n = std::min(chunk, input.size() - at);
        alive = receive_bytes(*s, input.data() + at, n);
        // Bounded: every take either hands out bytes or ends the loop, and a session with endless
        // output would be a fault of its own.
        for (int round = 0; round < 100000; ++round) {
            size_t got = take_output(*s, out.data(), capacity);
            FUZZ_CHECK(got <= capacity, "%zu bytes out for %zu", got, capacity);
            if (got == 0) break;
        }
    }
    if (alive) {
        begin_shutdown(*s);
        for (int round = 0; round < 100000 && take_output(*s, out.data(), capacity) > 0; ++round) {
        }
    }
    return 0;
}
