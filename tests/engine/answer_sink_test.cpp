// A request's answer leaves only through its answer_sink: with another sink in place of the
// transport's, the sink receives the answer's bytes, its file parts as descriptor ranges and its
// end, and the transport sends nothing.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/connection_state.h"
#include "engine/request/answer.h"
#include "engine/request/request.h"
#include "platform/platform.h"
#include "support/gzip_decode.h"
#include "support/test_support.h"

using namespace zelvio;
using namespace zelvio::engine;

namespace {

struct recording_sink {
    std::string bytes;  // everything sent, file parts read back in their place
    std::string head;   // the bytes sent before the first file part
    std::vector<std::pair<int64_t, int64_t>> file_parts;  // offset, length
    int64_t* counted = nullptr;  // the answer's count of body bytes sent
    int ends = 0;
    int close_afters = 0;
    bool sent_after_end = false;
};

int64_t record_send(void* target, const char* data, int64_t length, bool) {
    auto* sink = static_cast<recording_sink*>(target);
    if (sink->ends > 0) sink->sent_after_end = true;
    sink->bytes.append(data, static_cast<size_t>(length));
    if (sink->file_parts.empty()) sink->head.append(data, static_cast<size_t>(length));
    return length;
}

int64_t record_file(void* target, int64_t* descriptor, int64_t offset, int64_t length) {
    auto* sink = static_cast<recording_sink*>(target);
    if (sink->ends > 0) sink->sent_after_end = true;
    sink->file_parts.emplace_back(offset, length);
    std::string part(static_cast<size_t>(length), '\0');
    int64_t got = read_at(*descriptor, part.data(), part.size(), offset);
    sink->bytes.append(part, 0, got > 0 ? static_cast<size_t>(got) : 0);
    *sink->counted += length;
    return length;
}

// A coded part: recorded as a file part, with the coder's bytes in its place.
int64_t record_coded_file(void* target, int64_t* descriptor, int64_t offset, int64_t length,
                          std::unique_ptr<body_coder> coder) {
    auto* sink = static_cast<recording_sink*>(target);
    if (sink->ends > 0) sink->sent_after_end = true;
    sink->file_parts.emplace_back(offset, length);
    std::string part(static_cast<size_t>(length), '\0');
    int64_t got = read_at(*descriptor, part.data(), part.size(), offset);
    std::string made;
    if (got > 0) coder->code(part.data(), static_cast<size_t>(got), true, &made);
    sink->bytes += made;
    *sink->counted += static_cast<int64_t>(made.size());
    return length;
}

void record_end(void* target) { ++static_cast<recording_sink*>(target)->ends; }
void record_close_after(void* target) { ++static_cast<recording_sink*>(target)->close_afters; }
bool nothing_in_flight(const void*) { return false; }
int no_body(void*, char*, int) { return 0; }

const answer_sink_ops recording_ops{record_send, record_file,        record_coded_file, record_end,
                                    record_close_after, nothing_in_flight, no_body};

// The transport must not be written to while another sink stands in its place.
int64_t transport_must_stay_silent(void* state, const char*, int64_t length) {
    *static_cast<bool*>(state) = true;
    return length;
}
int receive_nothing(void*, char*, int) { return 0; }

struct sink_case {
    const char* name;
    const char* head;
    const char* status_line;
    std::vector<std::pair<int64_t, int64_t>> file_parts;
    const char* body;
    bool closes;
    bool by_worker = false;  // the poller would hand it to a worker, which carries on with it
};

TEST(answer_sink, carries_the_whole_answer_and_nothing_reaches_the_transport) {
    test_server server({"enable_keep_alive", "yes", "compress", "yes"});
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    server.root().write("a.txt", "0123456789");
    std::string script;
    for (int i = 0; script.size() < 100000; ++i) {
        script += "let v" + std::to_string(i) + " = " + std::to_string(i * 7) + ";\n";
    }
    server.root().write("app.js", script);
    server.root().write("sub/b.txt", "b");

    const std::vector<sink_case> cases = {
        {"file", "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", {{0, 10}}, "0123456789", false},
        {"range", "GET /a.txt HTTP/1.1\r\nRange: bytes=2-4\r\n\r\n", "HTTP/1.1 206 Partial Content", {{2, 3}}, "234",
         false},
        {"head", "HEAD /a.txt HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", {}, "", false},
        {"missing", "GET /none.txt HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", {}, nullptr, false},
        // Made by a worker in parts as the folder is read; without a length, the connection's last.
        {"listing", "GET /sub/ HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", {}, nullptr, true, true},
        // A refused head ends its connection: the request says so through the sink.
        {"refused", "GET /a.txt HTTP/1.1\r\nContent-Length: x\r\n\r\n", "HTTP/1.1 400 Bad Request", {}, nullptr, true},
        // Compressed as it goes: one file part through the request's coder, bare for a reader that
        // reads to the close.
        {"compressed", "GET /app.js HTTP/1.0\r\nAccept-Encoding: gzip\r\n\r\n", "HTTP/1.1 200 OK",
         {{0, static_cast<int64_t>(script.size())}}, nullptr, true},
    };
    for (const sink_case& c : cases) {
        SCOPED_TRACE(c.name);
        bool transport_written = false;
        io_seam seam{receive_nothing, transport_must_stay_silent, &transport_written};
        connection_ptr owner = allocate_connection(server.context());
        connection* conn = owner.get();
        ASSERT_NE(conn, nullptr);
        conn->io.seam = &seam;
        recording_sink sink;
        sink.counted = &conn->bytes_sent;
        conn->sink = {&recording_ops, &sink};
        std::string head = c.head;
        head.copy(conn->io.buffer, head.size());
        conn->io.data_len = static_cast<int>(head.size());

        dispatch_outcome done = serve_buffered_request(conn, head_outcome::complete);
        if (c.by_worker) {
            ASSERT_EQ(done, dispatch_outcome::worker);
            conn->job = worker_job::resume;
            run_worker_job(conn);
        } else {
            EXPECT_EQ(done, dispatch_outcome::answered);
        }
        owner.reset();

        EXPECT_FALSE(transport_written);
        EXPECT_EQ(sink.ends, 1);
        EXPECT_FALSE(sink.sent_after_end);
        EXPECT_EQ(sink.file_parts, c.file_parts);
        EXPECT_EQ(sink.close_afters, c.closes ? 1 : 0);
        // The bytes are those of an HTTP/1.1 answer, its head whole before any file part.
        http_answer answer = parse_answer(sink.bytes);
        EXPECT_EQ(answer.status_line, c.status_line);
        if (c.body != nullptr) {
            EXPECT_EQ(answer.body, c.body);
        }
        if (std::string(c.name) == "listing") {
            EXPECT_NE(answer.body.find("b.txt"), std::string::npos);
        }
        if (std::string(c.name) == "compressed") {
            bool whole = false;
            EXPECT_EQ(gunzip(answer.body, &whole), script);
            EXPECT_TRUE(whole);
            EXPECT_EQ(answer.header("Content-Encoding"), "gzip");
            EXPECT_FALSE(answer.has_header("Content-Length"));
        }
        if (!c.file_parts.empty()) {
            EXPECT_EQ(sink.head.find("\r\n\r\n"), sink.head.size() - 4);
        }
        const char* connection_line = c.closes ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
        EXPECT_NE(sink.bytes.find(connection_line), std::string::npos);
    }
}

}  // namespace
