// The HTTP/2 server session driven by an in-process nghttp2 client: the preface and settings, each
// answer shape, file parts and request bodies under flow control, stream errors and their codes,
// the stream limit, GOAWAY, the floods nghttp2 guards against, and malformed requests.
#include "engine/http2/session.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "h2_pair.h"
#include "platform/platform.h"
#include "support/test_support.h"

using namespace zelvio;
using namespace zelvio::engine::http2;
using namespace zelvio::engine::http2::testing;

namespace {

// A frame as the wire carries it.
std::string frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
    std::string out;
    size_t n = payload.size();
    out += static_cast<char>((n >> 16) & 0xff);
    out += static_cast<char>((n >> 8) & 0xff);
    out += static_cast<char>(n & 0xff);
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    out += static_cast<char>((stream >> 24) & 0x7f);
    out += static_cast<char>((stream >> 16) & 0xff);
    out += static_cast<char>((stream >> 8) & 0xff);
    out += static_cast<char>(stream & 0xff);
    return out + payload;
}

constexpr uint8_t data_frame = 0x0, headers_frame = 0x1, rst_frame = 0x3, settings_frame = 0x4, ping_frame = 0x6,
                  continuation_frame = 0x9;
constexpr uint8_t end_stream = 0x1, end_headers = 0x4;

// "GET / https localhost" in HPACK's static table, without indexing: :method GET, :scheme https,
// :path /, :authority localhost.
const std::string get_block = std::string("\x82\x87\x84\x41\x09", 5) + "localhost";

const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// A field literal without indexing, new name (names and values under 127 bytes).
std::string literal(const std::string& name, const std::string& value) {
    return std::string(1, '\0') + static_cast<char>(name.size()) + name + static_cast<char>(value.size()) + value;
}

// A server session fed frames written by hand, its output read frame by frame.
struct raw_peer {
    recording_owner owner;
    session_ptr server;
    bool alive = true;
    std::string out;
    std::map<uint32_t, uint32_t> resets;  // RST_STREAM codes by stream
    int64_t goaway_code = -1;

    raw_peer() {
        server = create_session(owner.callbacks());
        owner.server = server.get();
        inject(preface + frame(settings_frame, 0, 0, ""));
    }
    void inject(const std::string& bytes) {
        if (!receive_bytes(*server, bytes.data(), bytes.size())) alive = false;
    }
    void drain() {
        char buffer[65536];
        for (size_t n; (n = take_output(*server, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
        const auto* p = reinterpret_cast<const unsigned char*>(out.data());
        for (size_t at = 0; at + 9 <= out.size();) {
            size_t length = (size_t{p[at]} << 16) | (size_t{p[at + 1]} << 8) | p[at + 2];
            uint8_t type = p[at + 3];
            uint32_t stream = (uint32_t{p[at + 5]} << 24 | uint32_t{p[at + 6]} << 16 | uint32_t{p[at + 7]} << 8 | p[at + 8]) &
                              0x7fffffffu;
            const unsigned char* payload = p + at + 9;
            auto word = [](const unsigned char* q) {
                return uint32_t{q[0]} << 24 | uint32_t{q[1]} << 16 | uint32_t{q[2]} << 8 | q[3];
            };
            if (type == rst_frame && length == 4) resets[stream] = word(payload);
            if (type == 0x7 && length >= 8) goaway_code = word(payload + 4);
            at += 9 + length;
        }
    }
};

std::string status_of(const response& r) {
    if (r.heads.empty()) return "";
    const std::string* status = find_field(r.heads.back(), ":status");
    return status != nullptr ? *status : "";
}

TEST(http2_session, preface_and_settings) {
    h2_pair pair;
    pair.pump();
    EXPECT_TRUE(pair.server_alive);
    EXPECT_FALSE(pair.goaway);
    EXPECT_EQ(pair.server_max_streams, 100u);
    EXPECT_EQ(pair.server_header_list, 16384u);
    EXPECT_FALSE(finished(*pair.server));
    EXPECT_EQ(open_streams(*pair.server), 0u);

    // Anything but the preface ends the connection at once: its peer speaks no HTTP/2.
    h2_pair plain;
    plain.inject("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_FALSE(plain.server_alive);
    EXPECT_TRUE(finished(*plain.server));
    char buffer[100];
    EXPECT_EQ(take_output(*plain.server, buffer, sizeof buffer), 0u);
}

TEST(http2_session, request_head_reaches_the_owner) {
    h2_pair pair;
    int32_t stream = pair.request({{":method", "GET"}, {":scheme", "https"}, {":authority", "example:8443"},
                                   {":path", "/tiles/a b%20.jpg?x=1"}, {"cookie", "a=1"}, {"accept", "*/*"},
                                   {"cookie", "b=2"}});
    pair.pump();
    // A blank in :path is malformed: nghttp2's client sent it, the session refused it.
    EXPECT_EQ(pair.owner.order.size(), 0u);
    EXPECT_EQ(pair.responses[stream].rst_code, static_cast<int64_t>(NGHTTP2_PROTOCOL_ERROR));

    int32_t good = pair.request({{":method", "GET"}, {":scheme", "https"}, {":authority", "example:8443"},
                                 {":path", "/tiles/a%20b.jpg?x=1"}, {"cookie", "a=1"}, {"accept", "*/*"},
                                 {"cookie", "b=2"}});
    pair.pump();
    EXPECT_EQ(pair.owner.streams[good].head,
              "GET /tiles/a%20b.jpg?x=1 HTTP/1.1\r\nHost: example:8443\r\ncookie: a=1; b=2\r\naccept: */*\r\n\r\n");
    EXPECT_FALSE(pair.owner.streams[good].has_body);
    EXPECT_EQ(open_streams(*pair.server), 1u);
}

// Each answer shape, its bytes handed over in one piece and byte by byte.
TEST(http2_session, answer_shapes) {
    struct shape_case {
        const char* what;
        const char* method;
        std::string bytes;
        const char* status;
        std::string body;           // as the client receives it
        bool no_data;               // not a single DATA frame
        size_t heads;               // interim heads included
    };
    const std::string body(40000, 'b');
    const shape_case cases[] = {
        {"head and body", "GET",
         answer_bytes("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 40000\r\nConnection: keep-alive\r\n",
                      body),
         "200", body, false, 1},
        {"HEAD", "HEAD", answer_bytes("HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n"), "200", "", true, 1},
        {"HEAD, body bytes written anyway", "HEAD", answer_bytes("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", "abc"),
         "200", "", true, 1},
        {"304", "GET", answer_bytes("HTTP/1.1 304 Not Modified\r\nETag: \"1\"\r\n"), "304", "", true, 1},
        {"204", "DELETE", answer_bytes("HTTP/1.1 204 No Content\r\n"), "204", "", true, 1},
        {"empty body", "GET", answer_bytes("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n"), "200", "", false, 1},
        {"100 Continue, then the answer", "PUT",
         "HTTP/1.1 100 Continue\r\n\r\n" + answer_bytes("HTTP/1.1 201 Created\r\nContent-Length: 2\r\n", "ok"), "201",
         "ok", false, 2},
    };
    for (bool byte_by_byte : {false, true}) {
        for (const shape_case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (byte_by_byte ? ", byte by byte" : ""));
            h2_pair pair;
            int32_t stream = pair.get("/x", c.method);
            pair.pump();
            ASSERT_EQ(pair.owner.streams.count(stream), 1u);
            size_t sent = 0;
            // Byte by byte through the head and a little past it, then the rest at once.
            for (int round = 0; round < 1000 && sent < c.bytes.size(); ++round) {
                size_t offer = byte_by_byte && sent < 200 ? 1 : c.bytes.size() - sent;
                int64_t n = send_answer(*pair.server, stream, c.bytes.data() + sent, offer);
                ASSERT_GE(n, 0);
                sent += static_cast<size_t>(n);
                pair.pump();
            }
            ASSERT_EQ(sent, c.bytes.size());
            EXPECT_TRUE(end_answer(*pair.server, stream));
            pair.pump();
            const response& r = pair.responses[stream];
            EXPECT_EQ(r.heads.size(), c.heads);
            EXPECT_EQ(status_of(r), c.status);
            EXPECT_EQ(r.body, c.body);
            if (c.no_data) {
                EXPECT_EQ(r.data_frames, 0);
            }
            EXPECT_TRUE(r.closed);
            EXPECT_EQ(r.close_code, 0u);
            EXPECT_EQ(r.rst_code, -1);
            EXPECT_TRUE(pair.owner.streams[stream].closed);
            EXPECT_EQ(pair.owner.streams[stream].close_code, 0u);
        }
    }
}

TEST(http2_session, answer_fields_keep_values_and_order) {
    h2_pair pair;
    int32_t stream = pair.get("/");
    pair.pump();
    std::string bytes = answer_bytes(
        "HTTP/1.1 200 OK\r\nDate: d\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\nX-B: 2\r\nX-A: 1\r\n"
        "Set-Cookie: a=1\r\nSet-Cookie: b=2\r\nContent-Length: 1\r\n",
        "z");
    ASSERT_EQ(send_answer(*pair.server, stream, bytes.data(), bytes.size()), static_cast<int64_t>(bytes.size()));
    end_answer(*pair.server, stream);
    pair.pump();
    const field_list expected = {{":status", "200"}, {"date", "d"}, {"x-b", "2"}, {"x-a", "1"},
                                 {"set-cookie", "a=1"}, {"set-cookie", "b=2"}, {"content-length", "1"}};
    ASSERT_EQ(pair.responses[stream].heads.size(), 1u);
    EXPECT_EQ(pair.responses[stream].heads[0], expected);
}

// Answer bytes beyond what a stream holds unframed are refused until it has room again.
TEST(http2_session, answer_bytes_are_bounded) {
    h2_pair pair(65535, true);
    int32_t stream = pair.get("/big");
    pair.pump();
    const std::string body(500000, 'q');
    std::string bytes = answer_bytes("HTTP/1.1 200 OK\r\nContent-Length: 500000\r\n", body);
    size_t sent = 0;
    std::string received;
    for (int round = 0; round < 10000 && !pair.responses[stream].closed; ++round) {
        if (sent < bytes.size()) {
            int64_t n = send_answer(*pair.server, stream, bytes.data() + sent, bytes.size() - sent);
            ASSERT_GE(n, 0);
            EXPECT_LE(static_cast<size_t>(n), answer_buffer_limit + 200);
            sent += static_cast<size_t>(n);
            if (sent == bytes.size()) end_answer(*pair.server, stream);
        }
        pair.pump();
        size_t got = pair.responses[stream].body.size() - received.size();
        received = pair.responses[stream].body;
        pair.consume(stream, got);
    }
    EXPECT_EQ(received, body);
    EXPECT_GE(pair.owner.streams[stream].answer_ready, 1);
}

// A file part larger than the peer's window goes out as the window opens, and never past it.
TEST(http2_session, file_part_follows_the_window) {
    temp_folder folder;
    std::string content;
    for (int i = 0; i < 300000; ++i) content += static_cast<char>('a' + i % 23);
    std::string path = folder.write("big.bin", content);
    file_info info{};
    ASSERT_TRUE(platform_open_for_reading(path.c_str(), &info));
    owned_descriptor file(info.descriptor);

    h2_pair pair(65535, true);
    int32_t stream = pair.get("/big.bin");
    pair.pump();
    std::string head = answer_bytes("HTTP/1.1 200 OK\r\nContent-Length: 299000\r\n");
    ASSERT_EQ(send_answer(*pair.server, stream, head.data(), head.size()), static_cast<int64_t>(head.size()));
    ASSERT_TRUE(send_file_part(*pair.server, stream, file.get(), 1000, 299000));
    // A second part before the first is out, and more bytes, wait.
    EXPECT_FALSE(send_file_part(*pair.server, stream, file.get(), 0, 10));
    EXPECT_EQ(send_answer(*pair.server, stream, "x", 1), 0);
    pair.pump();
    EXPECT_EQ(pair.responses[stream].body.size(), 65535u);  // the window, not more
    size_t consumed = 0;
    for (int round = 0; round < 100 && pair.owner.streams[stream].answer_ready == 0; ++round) {
        size_t got = pair.responses[stream].body.size() - consumed;
        pair.consume(stream, got);
        consumed += got;
        pair.pump();
    }
    EXPECT_EQ(pair.owner.streams[stream].answer_ready, 1);  // the part is all read
    EXPECT_TRUE(end_answer(*pair.server, stream));
    for (int round = 0; round < 100 && !pair.responses[stream].closed; ++round) {
        pair.consume(stream, pair.responses[stream].body.size() - consumed);
        consumed = pair.responses[stream].body.size();
        pair.pump();
    }
    EXPECT_TRUE(pair.responses[stream].closed);
    EXPECT_EQ(pair.responses[stream].body, content.substr(1000));
}

// An answer that waits, for the peer's window or for the owner's bytes, does not ask to be sent:
// a poller would otherwise spin on a writable socket.
TEST(http2_session, waiting_answer_asks_for_nothing) {
    h2_pair pair(0);
    int32_t stream = pair.get("/z");
    pair.pump();
    std::string head = answer_bytes("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n");
    send_answer(*pair.server, stream, head.data(), head.size());
    pair.pump();
    EXPECT_EQ(status_of(pair.responses[stream]), "200");
    EXPECT_FALSE(wants_output(*pair.server));  // no body bytes yet
    std::string body(1000, 'w');
    send_answer(*pair.server, stream, body.data(), body.size());
    end_answer(*pair.server, stream);
    pair.pump();
    EXPECT_TRUE(pair.responses[stream].body.empty());
    EXPECT_FALSE(wants_output(*pair.server));  // a zero window
    EXPECT_FALSE(finished(*pair.server));
    nghttp2_submit_window_update(pair.client, NGHTTP2_FLAG_NONE, stream, 1000);
    pair.pump();
    EXPECT_EQ(pair.responses[stream].body, body);
    EXPECT_TRUE(pair.responses[stream].closed);
}

TEST(http2_session, file_that_ends_early_resets_the_stream) {
    temp_folder folder;
    std::string path = folder.write("short.bin", std::string(100, 's'));
    file_info info{};
    ASSERT_TRUE(platform_open_for_reading(path.c_str(), &info));
    owned_descriptor file(info.descriptor);
    h2_pair pair;
    int32_t stream = pair.get("/short.bin");
    pair.pump();
    std::string head = answer_bytes("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n");
    send_answer(*pair.server, stream, head.data(), head.size());
    ASSERT_TRUE(send_file_part(*pair.server, stream, file.get(), 0, 1000));
    end_answer(*pair.server, stream);
    pair.pump();
    EXPECT_EQ(pair.responses[stream].body.size(), 100u);
    EXPECT_EQ(pair.responses[stream].rst_code, static_cast<int64_t>(NGHTTP2_INTERNAL_ERROR));
    EXPECT_TRUE(pair.owner.streams[stream].closed);
    EXPECT_EQ(pair.owner.streams[stream].close_code, static_cast<uint32_t>(NGHTTP2_INTERNAL_ERROR));
}

// An upload's window opens only as its body is read: what waits in the session is one window.
TEST(http2_session, request_body_under_flow_control) {
    h2_pair pair;
    pair.owner.read_bodies = false;
    std::string body;
    for (int i = 0; i < 250000; ++i) body += static_cast<char>('0' + i % 10);
    int32_t stream = pair.request({{":method", "PUT"}, {":scheme", "https"}, {":authority", "h"}, {":path", "/up"},
                                   {"content-length", std::to_string(body.size())}},
                                  &body);
    pair.pump();
    request_seen& seen = pair.owner.streams[stream];
    EXPECT_EQ(seen.head, "PUT /up HTTP/1.1\r\nHost: h\r\ncontent-length: 250000\r\n\r\n");
    EXPECT_TRUE(seen.has_body);
    EXPECT_GE(seen.body_ready, 1);
    size_t before = pair.bytes_to_server;
    pair.pump();
    EXPECT_EQ(pair.bytes_to_server, before);  // the client is held by the window
    char chunk[100000];
    int64_t first = read_body(*pair.server, stream, chunk, sizeof chunk);
    EXPECT_EQ(first, 65535);
    seen.body.assign(chunk, static_cast<size_t>(first));
    EXPECT_EQ(read_body(*pair.server, stream, chunk, sizeof chunk), io_would_block);
    for (int round = 0; round < 100 && !seen.body_end; ++round) {
        pair.pump();
        pair.owner.read_body_of(stream, SIZE_MAX);
    }
    EXPECT_TRUE(seen.body_end);
    EXPECT_EQ(seen.body, body);
    EXPECT_EQ(read_body(*pair.server, stream, chunk, sizeof chunk), 0);

    // The answer after the body ends the stream cleanly.
    std::string answer = answer_bytes("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n");
    send_answer(*pair.server, stream, answer.data(), answer.size());
    end_answer(*pair.server, stream);
    pair.pump();
    EXPECT_EQ(status_of(pair.responses[stream]), "201");
    EXPECT_EQ(pair.responses[stream].rst_code, -1);
    EXPECT_TRUE(seen.closed);
}

// A body that is not as long as its content-length is malformed: the owner hears the reset
// instead of the body's end, so a PUT of it is never completed.
TEST(http2_session, body_of_another_length_is_a_stream_error) {
    for (const char* length : {"10", "3"}) {
        SCOPED_TRACE(length);
        h2_pair pair;
        pair.owner.read_bodies = false;
        std::string body = "12345";
        int32_t stream = pair.request({{":method", "PUT"}, {":scheme", "https"}, {":authority", "h"}, {":path", "/f"},
                                       {"content-length", length}},
                                      &body);
        pair.pump();
        EXPECT_EQ(pair.responses[stream].rst_code, static_cast<int64_t>(NGHTTP2_PROTOCOL_ERROR));
        request_seen& seen = pair.owner.streams[stream];
        EXPECT_TRUE(seen.closed);
        EXPECT_EQ(seen.close_code, static_cast<uint32_t>(NGHTTP2_PROTOCOL_ERROR));
        pair.owner.read_body_of(stream, SIZE_MAX);
        EXPECT_FALSE(seen.body_end);
    }
}

// Trailers end the body and are dropped: an HTTP/1.1 request here has none.
TEST(http2_session, trailers_end_the_body) {
    h2_pair pair;
    std::string body = "abc";
    int32_t stream = pair.request({{":method", "POST"}, {":scheme", "https"}, {":authority", "h"}, {":path", "/p"}},
                                  &body, true);
    pair.pump();
    EXPECT_EQ(pair.owner.streams[stream].body, "abc");
    EXPECT_FALSE(pair.owner.streams[stream].body_end);
    const std::string name = "x-checksum", value = "1";
    nghttp2_nv trailer{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                       reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                       NGHTTP2_NV_FLAG_NONE};
    nghttp2_submit_trailer(pair.client, stream, &trailer, 1);
    pair.pump();
    EXPECT_TRUE(pair.owner.streams[stream].body_end);
    EXPECT_EQ(pair.owner.streams[stream].body, "abc");
    EXPECT_EQ(pair.responses[stream].rst_code, -1);
}

TEST(http2_session, stream_errors_and_their_codes) {
    // The client gives up on a request: the owner hears CANCEL.
    {
        h2_pair pair;
        int32_t stream = pair.get("/a");
        pair.pump();
        nghttp2_submit_rst_stream(pair.client, NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
        pair.pump();
        EXPECT_TRUE(pair.owner.streams[stream].closed);
        EXPECT_EQ(pair.owner.streams[stream].close_code, static_cast<uint32_t>(NGHTTP2_CANCEL));
        EXPECT_EQ(send_answer(*pair.server, stream, "HTTP/1.1", 8), io_failed);
        EXPECT_FALSE(end_answer(*pair.server, stream));
        EXPECT_EQ(open_streams(*pair.server), 0u);
    }
    // The owner gives a stream up.
    {
        h2_pair pair;
        int32_t stream = pair.get("/a");
        pair.pump();
        reset_stream(*pair.server, stream, internal_error);
        pair.pump();
        EXPECT_EQ(pair.responses[stream].rst_code, static_cast<int64_t>(NGHTTP2_INTERNAL_ERROR));
        EXPECT_TRUE(pair.owner.streams[stream].closed);
    }
    // A head that is no answer.
    {
        h2_pair pair;
        int32_t stream = pair.get("/a");
        pair.pump();
        std::string bad = "NOT AN ANSWER\r\n\r\n";
        EXPECT_EQ(send_answer(*pair.server, stream, bad.data(), bad.size()), io_failed);
        pair.pump();
        EXPECT_EQ(pair.responses[stream].rst_code, static_cast<int64_t>(NGHTTP2_INTERNAL_ERROR));
        // An endless one.
        int32_t other = pair.get("/b");
        pair.pump();
        std::string endless(answer_head_limit + 10, 'x');
        EXPECT_EQ(send_answer(*pair.server, other, endless.data(), endless.size()), io_failed);
        pair.pump();
        EXPECT_EQ(pair.responses[other].rst_code, static_cast<int64_t>(NGHTTP2_INTERNAL_ERROR));
    }
    // The answer is whole before the upload is: the client is told to stop with NO_ERROR, and the
    // session holds no more of the body than its window.
    {
        h2_pair pair;
        pair.owner.read_bodies = false;
        std::string body(200000, 'u');
        int32_t stream = pair.request({{":method", "PUT"}, {":scheme", "https"}, {":authority", "h"}, {":path", "/up"}},
                                      &body, true);
        pair.pump();
        std::string answer = answer_bytes("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n");
        send_answer(*pair.server, stream, answer.data(), answer.size());
        end_answer(*pair.server, stream);
        pair.pump();
        EXPECT_EQ(status_of(pair.responses[stream]), "413");
        EXPECT_EQ(pair.responses[stream].rst_code, static_cast<int64_t>(NGHTTP2_NO_ERROR));
        EXPECT_TRUE(pair.owner.streams[stream].closed);
        // Other streams still get their DATA: the reset stream's bytes did not eat the connection's window.
        int32_t next = pair.request({{":method", "PUT"}, {":scheme", "https"}, {":authority", "h"}, {":path", "/n"}},
                                    &body);
        pair.owner.read_bodies = true;
        pair.pump();
        EXPECT_TRUE(pair.owner.streams[next].body_end);
        EXPECT_EQ(pair.owner.streams[next].body.size(), body.size());
    }
}

// The header list is held to an HTTP/1.1 head's size: one byte past it is a stream error.
TEST(http2_session, header_list_limit) {
    // :method GET (7+3), :scheme https (7+5), :authority h (10+1), :path / (5+1), x-big (5+N), each + 32.
    const size_t fixed = 10 + 12 + 11 + 6 + 5 + 5 * 32;
    for (size_t extra : {size_t{0}, size_t{1}}) {
        SCOPED_TRACE(extra);
        h2_pair pair;
        std::string big(header_list_limit - fixed + extra, 'v');
        int32_t stream = pair.request({{":method", "GET"}, {":scheme", "https"}, {":authority", "h"}, {":path", "/"},
                                       {"x-big", big}});
        pair.pump();
        if (extra == 0) {
            EXPECT_EQ(pair.owner.streams.count(stream), 1u);
            EXPECT_EQ(pair.responses[stream].rst_code, -1);
        } else {
            EXPECT_EQ(pair.owner.streams.count(stream), 0u);
            EXPECT_EQ(pair.responses[stream].rst_code, static_cast<int64_t>(NGHTTP2_PROTOCOL_ERROR));
            EXPECT_TRUE(pair.server_alive);  // the connection goes on
            int32_t next = pair.get("/next");
            pair.pump();
            EXPECT_EQ(pair.owner.streams.count(next), 1u);
        }
    }
}

// A small header block that decodes to far more than the limit (a dynamic table entry referred to
// again and again) ends its stream only; the table stays in step for the next request.
TEST(http2_session, hpack_bomb_is_a_stream_error) {
    const std::string value(4000, 'v');
    // A literal with incremental indexing, new name "x" and a value of 4000 bytes (its length as
    // HPACK's 7-bit prefix integer: 127, then 3873 in two bytes); it becomes dynamic entry 62.
    std::string block = get_block + std::string("\x40\x01x\x7f\xa1\x1e", 6) + value;
    for (int i = 0; i < 100; ++i) block += '\xbe';
    raw_peer peer;
    peer.inject(frame(headers_frame, end_headers | end_stream, 1, block));
    peer.drain();
    EXPECT_TRUE(peer.alive);
    EXPECT_EQ(peer.owner.streams.count(1), 0u);
    EXPECT_EQ(peer.resets[1], static_cast<uint32_t>(NGHTTP2_PROTOCOL_ERROR));
    // :method GET, :scheme https, :path /, :authority localhost without indexing, then entry 62 once.
    std::string next = std::string("\x82\x87\x84\x01\x09", 5) + "localhost" + '\xbe';
    peer.inject(frame(headers_frame, end_headers | end_stream, 3, next));
    peer.drain();
    ASSERT_EQ(peer.owner.streams.count(3), 1u);
    EXPECT_EQ(peer.owner.streams[3].head, "GET / HTTP/1.1\r\nHost: localhost\r\nx: " + value + "\r\n\r\n");
    EXPECT_EQ(peer.goaway_code, -1);
}

// At most 100 streams at once: the 101st is refused, and once one ends a new one is taken.
TEST(http2_session, stream_limit) {
    h2_pair pair;
    std::vector<int32_t> streams;
    // Sent before the client has seen the server's SETTINGS, so it does not hold them back itself.
    for (int i = 0; i < 101; ++i) streams.push_back(pair.get("/s" + std::to_string(i)));
    pair.pump();
    EXPECT_EQ(pair.owner.order.size(), 100u);
    EXPECT_EQ(open_streams(*pair.server), 100u);
    const response& refused = pair.responses[streams.back()];
    // REFUSED_STREAM rather than PROTOCOL_ERROR: the client may send the request again.
    EXPECT_EQ(refused.rst_code, static_cast<int64_t>(NGHTTP2_REFUSED_STREAM));
    EXPECT_TRUE(pair.server_alive);
    std::string answer = answer_bytes("HTTP/1.1 204 No Content\r\n");
    send_answer(*pair.server, streams[0], answer.data(), answer.size());
    end_answer(*pair.server, streams[0]);
    pair.pump();
    int32_t again = pair.get("/again");
    pair.pump();
    EXPECT_EQ(pair.owner.streams.count(again), 1u);
}

TEST(http2_session, goaway_on_shutdown) {
    // Idle: GOAWAY, and the session is finished.
    {
        h2_pair pair;
        pair.pump();
        begin_shutdown(*pair.server);
        pair.pump();
        EXPECT_TRUE(pair.goaway);
        EXPECT_EQ(pair.goaway_code, static_cast<uint32_t>(NGHTTP2_NO_ERROR));
        EXPECT_EQ(pair.goaway_last_stream, 0);
        EXPECT_TRUE(finished(*pair.server));
    }
    // A stream in progress finishes; a newer one is not taken.
    {
        h2_pair pair;
        int32_t stream = pair.get("/a");
        pair.pump();
        begin_shutdown(*pair.server);
        pair.pump();
        EXPECT_EQ(pair.goaway_last_stream, stream);
        // Sent by a client that had not read the GOAWAY yet.
        pair.inject(frame(headers_frame, end_headers | end_stream, 3, get_block));
        pair.pump();
        EXPECT_EQ(pair.owner.streams.count(3), 0u);
        EXPECT_FALSE(finished(*pair.server));
        std::string answer = answer_bytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", "ok");
        send_answer(*pair.server, stream, answer.data(), answer.size());
        end_answer(*pair.server, stream);
        pair.pump();
        EXPECT_EQ(pair.responses[stream].body, "ok");
        EXPECT_TRUE(finished(*pair.server));
    }
}

// Frame-level abuse: each ends the connection with the code RFC 9113 names; just under a limit the
// connection goes on. A flood nghttp2 gives up on is told with our own GOAWAY, after which the
// peer's bytes are read away for a while before the session is finished.
TEST(http2_session, connection_errors) {
    constexpr int64_t goes_on = -2;
    struct abuse_case {
        const char* what;
        std::string bytes;
        int64_t goaway_code;  // or goes_on (just under a limit)
        bool reads_away = false;
    };
    std::string pings;
    for (int i = 0; i < 1100; ++i) pings += frame(ping_frame, 0, 0, std::string(8, 'p'));
    std::string settings;
    for (int i = 0; i < 1100; ++i) settings += frame(settings_frame, 0, 0, "");
    std::string many_entries;
    for (int i = 0; i < 33; ++i) many_entries += std::string("\x00\x03\x00\x00\x00\x64", 6);
    auto resets = [](uint32_t count) {
        std::string out;
        for (uint32_t id = 1; id < 2 * count; id += 2) {
            out += frame(headers_frame, end_headers, id, get_block) + frame(rst_frame, 0, id, std::string("\0\0\0\x08", 4));
        }
        return out;
    };
    auto continuations = [](int count, bool last_ends) {
        std::string out = frame(headers_frame, 0, 1, get_block);
        for (int i = 0; i < count; ++i) {
            out += frame(continuation_frame, last_ends && i == count - 1 ? end_headers : 0, 1, "");
        }
        return out;
    };
    const abuse_case cases[] = {
        {"frame over SETTINGS_MAX_FRAME_SIZE", frame(data_frame, 0, 1, std::string(16385, 'd')), NGHTTP2_FRAME_SIZE_ERROR},
        {"oversized HEADERS", frame(headers_frame, end_headers, 1, std::string(16385, '\x82')), NGHTTP2_FRAME_SIZE_ERROR},
        {"DATA on stream 0", frame(data_frame, 0, 0, "x"), NGHTTP2_PROTOCOL_ERROR},
        {"PING of the wrong size", frame(ping_frame, 0, 0, "1234567"), NGHTTP2_FRAME_SIZE_ERROR},
        {"too many SETTINGS entries", frame(settings_frame, 0, 0, many_entries), NGHTTP2_ENHANCE_YOUR_CALM},
        // Rapid reset: a burst of 1000 resets, then 33 a second.
        {"rapid reset", resets(1100), NGHTTP2_INTERNAL_ERROR},
        {"resets under the burst", resets(900), goes_on},
        {"CONTINUATION flood", continuations(9, false), NGHTTP2_ENHANCE_YOUR_CALM, true},
        {"eight CONTINUATION frames", continuations(8, true), goes_on},
        {"undecodable header block", frame(headers_frame, end_headers, 1, std::string("\xff\xff\xff\xff\xff", 5)),
         NGHTTP2_COMPRESSION_ERROR},
        {"PING flood, unread", pings, NGHTTP2_ENHANCE_YOUR_CALM, true},
        {"SETTINGS flood, unread", settings, NGHTTP2_ENHANCE_YOUR_CALM, true},
    };
    for (const abuse_case& c : cases) {
        SCOPED_TRACE(c.what);
        raw_peer peer;
        peer.inject(c.bytes);
        EXPECT_TRUE(peer.alive);
        peer.drain();
        if (c.goaway_code == goes_on) {
            EXPECT_EQ(peer.goaway_code, -1);
        } else {
            EXPECT_EQ(peer.goaway_code, c.goaway_code);
        }
        if (c.reads_away) {
            // Only the GOAWAY went out: the ACKs nghttp2 held are dropped with it.
            EXPECT_EQ(peer.out.size(), 17u);
            EXPECT_FALSE(finished(*peer.server));
            peer.inject(c.bytes);
            peer.inject(std::string(300000, 'x'));
            peer.drain();
            EXPECT_TRUE(peer.alive);
            EXPECT_EQ(peer.out.size(), 17u);
        }
        EXPECT_EQ(finished(*peer.server), c.goaway_code != goes_on);
    }
}

// Stream ids: a client's new stream must have an odd id above every id it used before.
TEST(http2_session, stream_ids) {
    const std::string answer = answer_bytes("HTTP/1.1 204 No Content\r\n");
    auto opened = [](raw_peer& peer, uint32_t id) {
        peer.inject(frame(headers_frame, end_headers | end_stream, id, get_block));
        peer.drain();
    };
    auto answered = [&](raw_peer& peer, int32_t id) {
        send_answer(*peer.server, id, answer.data(), answer.size());
        end_answer(*peer.server, id);
        peer.drain();
    };
    {
        // Below an id in use, never opened itself (ids 1 and 3 were passed over).
        raw_peer peer;
        opened(peer, 5);
        opened(peer, 3);
        EXPECT_EQ(peer.owner.streams.count(3), 0u);
        EXPECT_EQ(peer.goaway_code, static_cast<int64_t>(NGHTTP2_PROTOCOL_ERROR));
        EXPECT_TRUE(finished(*peer.server));
    }
    {
        // The same, after the higher stream has ended.
        raw_peer peer;
        opened(peer, 1);
        opened(peer, 7);
        answered(peer, 1);
        answered(peer, 7);
        opened(peer, 5);
        EXPECT_EQ(peer.goaway_code, static_cast<int64_t>(NGHTTP2_PROTOCOL_ERROR));
    }
    {
        // A stream that has ended, opened again.
        raw_peer peer;
        opened(peer, 1);
        answered(peer, 1);
        opened(peer, 3);
        opened(peer, 1);
        EXPECT_EQ(peer.goaway_code, static_cast<int64_t>(NGHTTP2_STREAM_CLOSED));
    }
    {
        // An even id is the server's to use.
        raw_peer peer;
        opened(peer, 2);
        EXPECT_EQ(peer.goaway_code, static_cast<int64_t>(NGHTTP2_PROTOCOL_ERROR));
    }
    {
        // Ids in order, gaps allowed.
        raw_peer peer;
        opened(peer, 1);
        opened(peer, 9);
        opened(peer, 11);
        EXPECT_EQ(peer.owner.streams.size(), 3u);
        EXPECT_EQ(peer.goaway_code, -1);
    }
}

// Requests HTTP/2 calls malformed end their stream with PROTOCOL_ERROR and never reach the owner;
// the connection and its other streams go on.
TEST(http2_session, malformed_requests_are_stream_errors) {
    struct malformed_case {
        const char* what;
        field_list fields;
    };
    const field_list base = {{":method", "GET"}, {":scheme", "https"}, {":authority", "h"}, {":path", "/"}};
    auto with = [&](field_list more) {
        field_list out = base;
        out.insert(out.end(), more.begin(), more.end());
        return out;
    };
    const malformed_case cases[] = {
        {"pseudo-header after a regular field", {{":method", "GET"}, {":scheme", "https"}, {"a", "b"}, {":path", "/"}}},
        {":path twice", with({{":path", "/b"}})},
        {":method twice", {{":method", "GET"}, {":method", "HEAD"}, {":scheme", "https"}, {":path", "/"}}},
        {"unknown pseudo-header", with({{":foo", "x"}})},
        {":status in a request", with({{":status", "200"}})},
        {"no :method", {{":scheme", "https"}, {":path", "/"}}},
        {"no :scheme", {{":method", "GET"}, {":path", "/"}}},
        {"no :path", {{":method", "GET"}, {":scheme", "https"}}},
        {"empty :path", {{":method", "GET"}, {":scheme", "https"}, {":authority", "h"}, {":path", ""}}},
        {"empty :path, another scheme", {{":method", "GET"}, {":scheme", "ws"}, {":authority", "h"}, {":path", ""}}},
        {"blank in :path", {{":method", "GET"}, {":scheme", "https"}, {":authority", "h"}, {":path", "/a b"}}},
        {"connection", with({{"connection", "close"}})},
        {"keep-alive", with({{"keep-alive", "1"}})},
        {"proxy-connection", with({{"proxy-connection", "1"}})},
        {"transfer-encoding", with({{"transfer-encoding", "chunked"}})},
        {"upgrade", with({{"upgrade", "websocket"}})},
        {"te other than trailers", with({{"te", "gzip"}})},
        {"CR in a value", with({{"x", "a\rb"}})},
        {"LF in a value", with({{"x", "a\nb"}})},
        {"NUL in a value", with({{"x", std::string("a\0b", 3)}})},
        {"tab in a value", with({{"x", "a\tb"}})},
        {"host other than :authority", with({{"host", "elsewhere"}})},
    };
    for (const malformed_case& c : cases) {
        SCOPED_TRACE(c.what);
        h2_pair pair;
        int32_t stream = pair.request(c.fields);
        pair.pump();
        EXPECT_EQ(pair.owner.streams.count(stream), 0u);
        EXPECT_EQ(pair.responses[stream].rst_code, static_cast<int64_t>(NGHTTP2_PROTOCOL_ERROR));
        EXPECT_TRUE(pair.server_alive);
        EXPECT_EQ(open_streams(*pair.server), 0u);
        int32_t next = pair.get("/next");
        pair.pump();
        EXPECT_EQ(pair.owner.streams.count(next), 1u);
    }
    // nghttp2's client writes every name in lower case: an upper-case one is written by hand.
    for (const char* name : {"Accept", "x-Tile"}) {
        SCOPED_TRACE(name);
        raw_peer peer;
        peer.inject(frame(headers_frame, end_headers | end_stream, 1, get_block + literal(name, "x")));
        peer.drain();
        EXPECT_EQ(peer.owner.streams.count(1), 0u);
        EXPECT_EQ(peer.resets[1], static_cast<uint32_t>(NGHTTP2_PROTOCOL_ERROR));
        peer.inject(frame(headers_frame, end_headers | end_stream, 3, get_block + literal("accept", "x")));
        peer.drain();
        EXPECT_EQ(peer.owner.streams.count(3), 1u);
    }
}

}  // namespace
