// An in-process HTTP/2 client on nghttp2 and a session owner that writes down what it is told, with
// the bytes carried between the client and a server session: the fixture of the session tests and
// of the corpus maker of the HTTP/2 fuzz target.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/http2/session.h"

namespace zelvio::engine::http2::testing {

using field_list = std::vector<std::pair<std::string, std::string>>;

// What the client saw on one stream. The client_side callbacks fill it through operator[] on
// h2_pair::responses, so the first event on a stream creates its entry, and so does a test that
// only looks at one.
struct response {
    std::vector<field_list> heads;     // interim heads first, then the final one
    std::string body;
    // Counted per frame, not per chunk, and an empty DATA frame counts too, so 0 means that the
    // answer ended on its HEADERS.
    int data_frames = 0;
    bool closed = false;
    uint32_t close_code = 0;
    // Wider than the 32-bit wire code so that -1 stays apart from every real code, NO_ERROR (0)
    // included.
    int64_t rst_code = -1;             // the RST_STREAM the server sent, or -1
};

// One request as the owner was told of it. Indexing recording_owner::streams creates a blank
// entry, so a test that asks whether a request arrived has to use count() or order before it
// indexes.
struct request_seen {
    std::string head;
    bool has_body = false;
    std::string body;
    // Set only when read_body answers 0. A body cut off by a reset leaves it false.
    bool body_end = false;
    int body_ready = 0;
    int answer_ready = 0;
    bool closed = false;
    uint32_t close_code = 0;
};

// What the server's session said to its owner. Reads bodies as they come unless told not to.
struct recording_owner {
    // Not owned. It can only be set after create_session, which needs callbacks() first, and
    // read_body_of dereferences it.
    session* server = nullptr;
    bool read_bodies = true;
    // Map nodes do not move, so a reference to one stream's entry stays good while other streams
    // are added.
    std::map<int32_t, request_seen> streams;
    std::vector<int32_t> order;        // streams in the order their requests came
    session_owner callbacks();
    void read_body_of(int32_t stream, size_t at_most);
};

class h2_pair {
public:
    // client_window: the client's initial stream window; with manual_window the client opens it
    // only through consume().
    explicit h2_pair(int32_t client_window = 65535, bool manual_window = false);
    ~h2_pair();
    // The client session holds this object's address as its user data and the server's callbacks
    // hold the address of owner, so a copy would leave both sides reporting to the first object.
    h2_pair(const h2_pair&) = delete;
    h2_pair& operator=(const h2_pair&) = delete;

    // A request; pseudo-header fields are given like the others. The body, if any, is sent whole
    // unless body_open leaves the stream open.
    int32_t request(const field_list& fields, const std::string* body = nullptr, bool body_open = false);
    int32_t get(const std::string& path, const std::string& method = "GET");
    // Bytes straight to the server, as if the client had sent them.
    void inject(const std::string& bytes);
    // Carries bytes both ways until neither side has anything to send (bounded).
    void pump();
    void consume(int32_t stream, size_t n);

    nghttp2_session* client = nullptr;
    session_ptr server;
    recording_owner owner;
    std::map<int32_t, response> responses;
    // Goes false once and stays so. inject() still hands over bytes afterwards, which lets a test
    // see what a refused connection does with them.
    bool server_alive = true;          // receive_bytes has not answered false
    bool goaway = false;
    uint32_t goaway_code = 0;
    int32_t goaway_last_stream = -1;
    uint32_t server_max_streams = 0;   // SETTINGS_MAX_CONCURRENT_STREAMS as the server announced it
    uint32_t server_header_list = 0;
    // Covers the client's own traffic and bytes injected by hand. The same value before and after
    // a pump() shows that the client had nothing it could send.
    size_t bytes_to_server = 0;
    // Not owned, so the string has to outlive its use here.
    std::string* recording = nullptr;  // when set, every byte the server receives is added to it

private:
    // The part of a request body not yet sent. The read callback takes bytes off the front of
    // text, and keep_open says whether running out also ends the stream.
    struct body_source {
        std::string text;
        bool keep_open;
    };
    // nghttp2 keeps a raw pointer to each source for as long as it sends the body. Holding them by
    // unique_ptr keeps those addresses fixed when the vector grows.
    std::vector<std::unique_ptr<body_source>> bodies_;
};

std::string answer_bytes(const std::string& head_lines, const std::string& body = "");
const std::string* find_field(const field_list& fields, const std::string& name);

// Definitions.

namespace client_side {

inline h2_pair* pair_of(void* user_data) { return static_cast<h2_pair*>(user_data); }

inline int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    // Each HEADERS frame starts a new list, so a 100 followed by a 201 gives two heads. on_header
    // then adds to the last one, which is why this must have run before it.
    if (frame->hd.type == NGHTTP2_HEADERS) pair_of(user_data)->responses[frame->hd.stream_id].heads.emplace_back();
    return 0;
}

inline int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t name_length,
              const uint8_t* value, size_t value_length, uint8_t, void* user_data) {
    // The same test as in on_begin_headers: for another frame type no list was started, and back()
    // would act on an empty vector.
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    // Built from pointer and length, so a NUL inside a value is kept.
    pair_of(user_data)->responses[frame->hd.stream_id].heads.back().emplace_back(
        std::string(reinterpret_cast<const char*>(name), name_length),
        std::string(reinterpret_cast<const char*>(value), value_length));
    return 0;
}

inline int on_data_chunk(nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data, size_t length, void* user_data) {
    pair_of(user_data)->responses[stream].body.append(reinterpret_cast<const char*>(data), length);
    return 0;
}

inline int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    h2_pair* pair = pair_of(user_data);
    switch (frame->hd.type) {
        case NGHTTP2_DATA:
            ++pair->responses[frame->hd.stream_id].data_frames;
            break;
        case NGHTTP2_RST_STREAM:
            // Set only by a frame from the server. When the client itself resets a stream this
            // stays -1, while on_stream_close still records the code.
            pair->responses[frame->hd.stream_id].rst_code = frame->rst_stream.error_code;
            break;
        case NGHTTP2_GOAWAY:
            pair->goaway = true;
            pair->goaway_code = frame->goaway.error_code;
            pair->goaway_last_stream = frame->goaway.last_stream_id;
            break;
        case NGHTTP2_SETTINGS:
            // An acknowledgement carries no entries and so changes nothing. If a setting is
            // repeated, the last value wins, as the protocol has it.
            for (size_t i = 0; i < frame->settings.niv; ++i) {
                const nghttp2_settings_entry& entry = frame->settings.iv[i];
                if (entry.settings_id == NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) pair->server_max_streams = entry.value;
                if (entry.settings_id == NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE) pair->server_header_list = entry.value;
            }
            break;
        default:
            break;
    }
    return 0;
}

// Called for a stream that ended normally as well, with code 0, so closed alone does not mean an
// error.
inline int on_stream_close(nghttp2_session*, int32_t stream, uint32_t code, void* user_data) {
    response& r = pair_of(user_data)->responses[stream];
    r.closed = true;
    r.close_code = code;
    return 0;
}

}  // namespace client_side

// The lambdas capture nothing and reach the recorder through state, so it must stay at its address
// for as long as a session uses these callbacks.
inline session_owner recording_owner::callbacks() {
    session_owner o{};
    o.state = this;
    o.request_ready = [](void* state, int32_t stream, std::string_view head, bool has_body) {
        auto* self = static_cast<recording_owner*>(state);
        request_seen& seen = self->streams[stream];
        // Copied, since the view does not own the bytes it shows.
        seen.head.assign(head);
        seen.has_body = has_body;
        self->order.push_back(stream);
    };
    o.body_ready = [](void* state, int32_t stream) {
        auto* self = static_cast<recording_owner*>(state);
        ++self->streams[stream].body_ready;
        // SIZE_MAX means no limit: reading goes on until the session has no more to give for now.
        if (self->read_bodies) self->read_body_of(stream, SIZE_MAX);
    };
    o.answer_ready = [](void* state, int32_t stream) { ++static_cast<recording_owner*>(state)->streams[stream].answer_ready; };
    o.stream_closed = [](void* state, int32_t stream, uint32_t code) {
        request_seen& seen = static_cast<recording_owner*>(state)->streams[stream];
        seen.closed = true;
        seen.close_code = code;
    };
    return o;
}

// Reads until at_most bytes are taken, the body ends, or nothing more can be had. With at_most
// 5000 the first call asks for 4096 bytes and, if it gets them, the next for 904. A limit reached
// exactly at the last byte leaves body_end false until another call reads the 0.
inline void recording_owner::read_body_of(int32_t stream, size_t at_most) {
    request_seen& seen = streams[stream];
    char chunk[4096];
    while (at_most > 0) {
        int64_t n = read_body(*server, stream, chunk, std::min(sizeof chunk, at_most));
        if (n == 0) seen.body_end = true;
        // A negative answer (would block, or failed) stops the loop without marking the end, so a
        // later call can go on.
        if (n <= 0) break;
        seen.body.append(chunk, static_cast<size_t>(n));
        at_most -= static_cast<size_t>(n);
    }
}

inline h2_pair::h2_pair(int32_t client_window, bool manual_window) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, client_side::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, client_side::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, client_side::on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, client_side::on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, client_side::on_stream_close);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // The client sends what a test asks for, malformed requests included.
    nghttp2_option_set_no_http_messaging(option, 1);
    // From here on received DATA shrinks the window until consume() gives it back.
    if (manual_window) nghttp2_option_set_no_auto_window_update(option, 1);
    // Streams past the server's limit are sent, not held back, so that the server's limit shows.
    nghttp2_option_set_peer_max_concurrent_streams(option, 1000);
    // Passing this as user data is what lets pair_of find the pair again. nghttp2 copies the
    // callbacks and options, so both can be freed right after.
    nghttp2_session_client_new2(&client, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    // This sets the window of each stream, from 0 to 2^31-1. The connection's window is separate
    // and starts at 65535 whatever is given here.
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(client_window)},
                                               {NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
    // Only queued: the server sees nothing of the client until the first pump().
    nghttp2_submit_settings(client, NGHTTP2_FLAG_NONE, settings, 2);
    server = create_session(owner.callbacks());
    owner.server = server.get();
}

// Runs before the members are destroyed, so the sources in bodies_ outlive the session that points
// at them.
inline h2_pair::~h2_pair() { nghttp2_session_del(client); }

// Queues the request and returns its stream id, or a negative nghttp2 error; pump() sends it. A
// null body ends the stream on the HEADERS frame, while an empty one that is not null still goes
// through the DATA callback.
inline int32_t h2_pair::request(const field_list& fields, const std::string* body, bool body_open) {
    std::vector<nghttp2_nv> nva;
    for (const auto& [name, value] : fields) {
        // nghttp2_nv wants non-const pointers, but with NV_FLAG_NONE the library copies names and
        // values, so fields need only live through this call.
        nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                       reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                       NGHTTP2_NV_FLAG_NONE});
    }
    if (body == nullptr) return nghttp2_submit_request(client, nullptr, nva.data(), nva.size(), nullptr, nullptr);
    bodies_.push_back(std::make_unique<body_source>(body_source{*body, body_open}));
    nghttp2_data_provider provider{};
    provider.source.ptr = bodies_.back().get();
    provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buffer, size_t length, uint32_t* flags,
                                nghttp2_data_source* source, void*) -> ssize_t {
        auto* rest = static_cast<body_source*>(source->ptr);
        // nghttp2 sets length from the frame size and the open window. A text of 40000 bytes
        // offered 16384 at a time leaves as 16384, 16384 and 7232.
        size_t n = std::min(length, rest->text.size());
        std::memcpy(buffer, rest->text.data(), n);
        rest->text.erase(0, n);
        // Tested after the erase, so the last bytes and the end go out together, and an empty text
        // ends on the first call.
        if (rest->text.empty()) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            // Without this flag EOF would put END_STREAM on the last DATA frame, and trailers
            // could no longer follow.
            if (rest->keep_open) *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        }
        return static_cast<ssize_t>(n);
    };
    return nghttp2_submit_request(client, nullptr, nva.data(), nva.size(), &provider, nullptr);
}

inline int32_t h2_pair::get(const std::string& path, const std::string& method) {
    return request({{":method", method}, {":scheme", "https"}, {":authority", "localhost"}, {":path", path}});
}

inline void h2_pair::inject(const std::string& bytes) {
    bytes_to_server += bytes.size();
    if (recording != nullptr) recording->append(bytes);
    if (!receive_bytes(*server, bytes.data(), bytes.size())) server_alive = false;
}

// Each round empties the client into the server, then the server into the client. Bytes held back
// by a flow-control window do not count as something to send, so a stalled transfer returns rather
// than spins.
inline void h2_pair::pump() {
    for (int round = 0; round < 10000; ++round) {
        bool moved = false;
        const uint8_t* data = nullptr;
        // Both 0 (nothing to send) and a negative error end the loop. The bytes belong to nghttp2
        // and last only until the next send call, hence the copy.
        for (ssize_t n; (n = nghttp2_session_mem_send(client, &data)) > 0;) {
            moved = true;
            inject(std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(n)));
        }
        char buffer[20000];
        for (size_t n; (n = take_output(*server, buffer, sizeof buffer)) > 0;) {
            moved = true;
            nghttp2_session_mem_recv(client, reinterpret_cast<const uint8_t*>(buffer), n);
        }
        // One idle side is not enough: what the server sent in this round may have made the client
        // queue a reply, such as a SETTINGS acknowledgement, that only the next round carries.
        if (!moved) return;
    }
}

// Gives n bytes of window back to both the stream and the connection. It needs manual_window, and
// a resulting WINDOW_UPDATE leaves with the next pump().
inline void h2_pair::consume(int32_t stream, size_t n) { nghttp2_session_consume(client, stream, n); }

// Each line in head_lines must bring its own CRLF; the one added here is the blank line that ends
// the head. "HTTP/1.1 204 No Content\r\n" with no body thus ends in "\r\n\r\n".
inline std::string answer_bytes(const std::string& head_lines, const std::string& body) {
    return head_lines + "\r\n" + body;
}

// The first match by exact case, or null. The pointer leads into fields and is good only while
// that list is unchanged.
inline const std::string* find_field(const field_list& fields, const std::string& name) {
    for (const auto& [n, v] : fields) {
        if (n == name) return &v;
    }
    return nullptr;
}

}  // namespace zelvio::engine::http2::testing
