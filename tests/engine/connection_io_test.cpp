// Connection I/O on a real server: the error-response format byte for byte, the on_http_error hook,
// long formatted sends, the keep-alive decision, and peers that leave in the middle of a body.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/request/answer.h"
#include "engine/request/request.h"
#include "support/test_support.h"

using namespace zelvio;
using namespace zelvio::engine;

namespace {

// Runs a real server for each case, sends it raw HTTP text and compares what comes back with
// literal bytes. The hooks in io_hooks are plain functions with no object of their own, so they
// pass results to the tests through the atomics below. SetUp resets those atomics, and a test has
// to call start() before get(). Targets under "/hook/" are answered by answer_hook_targets through
// the engine's writers; other targets take the engine's normal path.
std::atomic<int> done_status{0};
// Starts at -1 so that a hook that never ran differs from an answer with an empty body.
std::atomic<long long> done_bytes_sent{-1};
std::atomic<int> http_error_calls{0};
std::atomic<bool> swallow_404{false};

// The repeating alphabet makes a lost, doubled or swapped piece visible, which a run of one letter
// would hide. For example, size 28 ends in "ab".
std::string pattern_text(size_t size) {
    std::string text(size, ' ');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
    return text;
}

// Answers the "/hook/..." targets itself, through the engine's own writers.
int answer_hook_targets(connection* conn) {
    const char* uri = connection_request(conn)->uri;
    if (std::strcmp(uri, "/hook/error200") == 0) {
        // With an empty detail the body is just the line "Error 200: OK\n", 14 bytes.
        send_error_response(conn, 200, "OK", "%s", "");
    } else if (std::strcmp(uri, "/hook/not-modified") == 0) {
        send_error_response(conn, 304, "Not Modified", "%s", "");
    } else if (std::strcmp(uri, "/hook/continue") == 0) {
        // The detail text must not reach the client, since a 100 answer has no body.
        send_error_response(conn, 100, "Continue", "%s", "ignored");
    } else if (std::strcmp(uri, "/hook/unauthorized") == 0) {
        send_error_response(conn, 401, "Unauthorized", "%s", "no");
    } else if (std::strcmp(uri, "/hook/long-detail") == 0) {
        send_error_response(conn, 500, "Server Error", "%s", std::string(10000, 'd').c_str());
    } else if (std::strncmp(uri, "/hook/formatted/", 16) == 0) {
        // 16 is the length of "/hook/formatted/", so "/hook/formatted/8192" yields 8192 bytes of
        // pattern.
        std::string text = pattern_text(std::strtoul(uri + 16, nullptr, 10));
        send_formatted(conn, "%s", text.c_str());
    } else if (std::strcmp(uri, "/hook/empty") == 0) {
        // Nothing is written, yet the hook still returns 1, so the client must see an entirely
        // empty answer.
        EXPECT_EQ(send_formatted(conn, "%s", ""), 0);
    } else {
        // Zero leaves the request to the engine; the "/missing" and "/a.txt" cases depend on it.
        return 0;
    }
    return 1;
}

// Tests read both values right after get() returns, so the hook must have run by then. bytes_sent
// counts the body only: 35 for the 404 answer, without its head.
void record_done(const connection* conn, int status) {
    done_status = status;
    done_bytes_sent = conn->bytes_sent;
}

// The call is counted before the decision, so a swallowed error counts too. Returning 0 means the
// engine sends nothing; 1 lets it write its own answer.
int on_http_error(connection*, int status) {
    ++http_error_calls;
    return swallow_404 && status == 404 ? 0 : 1;
}

const server_hooks io_hooks{.on_request = answer_hook_targets,
                            .on_request_done = record_done,
                            .on_http_error = on_http_error};

class connection_io : public ::testing::Test {
protected:
    void SetUp() override {
        done_status = 0;
        done_bytes_sent = -1;
        http_error_calls = 0;
        swallow_404 = false;
    }
    // Options alternate names and values. ASSERT_NE needs a function returning void, so the server
    // is handed over through server_. "a.txt" exists on each server started here.
    void start(std::vector<std::string> options = {}) {
        server_ = std::make_unique<test_server>(std::move(options), &io_hooks);
        ASSERT_NE(server_->context(), nullptr) << server_->start_error();
        server_->root().write("a.txt", "0123456789");
    }
    // Sends no Connection header, so on a server without enable_keep_alive the answer says
    // "close".
    std::string get(const std::string& target) {
        return exchange(server_->port(), "GET " + target + " HTTP/1.1\r\n\r\n");
    }
    std::unique_ptr<test_server> server_;
};

TEST_F(connection_io, error_responses_byte_for_byte) {
    start();
    EXPECT_EQ(get("/missing"),
              "HTTP/1.1 404 Not Found\r\nContent-Length: 35\r\nConnection: close\r\n\r\n"
              "Error 404: Not Found\nFile not found");
    EXPECT_EQ(done_status, 404);
    // "Error 404: Not Found\n" is 21 bytes and "File not found" is 14.
    EXPECT_EQ(done_bytes_sent, 35);

    EXPECT_EQ(get("/hook/not-modified"), "HTTP/1.1 304 Not Modified\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(get("/hook/continue"), "HTTP/1.1 100 Continue\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(get("/hook/error200"),
              "HTTP/1.1 200 OK\r\nContent-Length: 14\r\nConnection: close\r\n\r\nError 200: OK\n");

    // The target alone is over 20000 bytes, more than the engine takes for a request head. The
    // body is 24 bytes of status line plus 17 of detail, 41 in all.
    std::string too_large = "GET /" + std::string(20000, 'x') + " HTTP/1.1\r\n\r\n";
    EXPECT_EQ(exchange(server_->port(), too_large),
              "HTTP/1.1 500 Server Error\r\nContent-Length: 41\r\nConnection: close\r\n\r\n"
              "Error 500: Server Error\nRequest Too Large");
}

TEST_F(connection_io, long_detail_is_cut_to_8191_bytes) {
    temp_folder logs;
    start({"error_log_file", logs.path() + "/error.log"});
    std::string expected_body = "Error 500: Server Error\n" + std::string(10000, 'd');
    // The limit covers the whole body: 24 bytes of status line leave room for 8167 of the 10000
    // letters.
    expected_body.resize(8191);
    EXPECT_EQ(get("/hook/long-detail"),
              "HTTP/1.1 500 Server Error\r\nContent-Length: 8191\r\nConnection: close\r\n\r\n" + expected_body);
    std::string log = logs.read("error.log");
    // The log quotes only the first 200 characters of the cut text. They are all 'd', so the
    // detail is formatted apart from the "Error 500" line.
    EXPECT_NE(log.find("truncating vsnprintf buffer: [" + std::string(200, 'd') + "]\n"), std::string::npos) << log;
}

TEST_F(connection_io, hook_that_answers_errors_itself_silences_the_engine) {
    start();
    swallow_404 = true;
    EXPECT_EQ(get("/missing"), "");
    // The request is still recorded as a 404 although no byte was sent.
    EXPECT_EQ(done_status, 404);
    EXPECT_EQ(http_error_calls, 1);
    // Any other status still gets the engine's answer.
    EXPECT_EQ(parse_answer(get("/hook/unauthorized")).status, 401);
}

TEST_F(connection_io, formatted_text_is_never_cut) {
    start();
    // The pairs sit one byte apart around 8192 and 73728 (9 times 8192), where an off-by-one at a
    // buffer edge would show. send_formatted adds no head, so the answer is the text itself.
    for (size_t size : {8191u, 8192u, 73727u, 73728u, 100000u}) {
        EXPECT_EQ(get("/hook/formatted/" + std::to_string(size)), pattern_text(size)) << size;
    }
    EXPECT_EQ(get("/hook/empty"), "");
}

struct keep_alive_case {
    const char* option;
    const char* request;
    const char* expected;
    // Rows leave this out unless the request itself is refused.
    int status = 404;
};

TEST_F(connection_io, keep_alive_decision) {
    // The rows fix these rules: HTTP/1.1 stays open by default and 1.0 closes; the header value is
    // compared whole in any letter case, so "keep-alive, TE" closes; the first of two Connection
    // lines wins; and the option must be exactly "yes", in any case, with no trailing blank.
    const std::vector<keep_alive_case> cases = {
        {"yes", "GET /missing HTTP/1.1\r\n\r\n", "keep-alive"},
        {"yes", "GET /missing HTTP/1.0\r\n\r\n", "close"},
        {"yes", "GET /missing HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "keep-alive"},
        {"yes", "GET /missing HTTP/1.1\r\nconnection: KEEP-ALIVE\r\n\r\n", "keep-alive"},
        {"yes", "GET /missing HTTP/1.1\r\nConnection: close\r\n\r\n", "close"},
        {"yes", "GET /missing HTTP/1.1\r\nConnection: keep-alive, TE\r\n\r\n", "close"},
        {"yes", "GET /missing HTTP/1.1\r\nConnection: close\r\nConnection: keep-alive\r\n\r\n", "close"},
        {"YES", "GET /missing HTTP/1.1\r\n\r\n", "keep-alive"},
        {"YES", "GET /missing HTTP/1.0\r\n\r\n", "close"},
        {"no", "GET /missing HTTP/1.1\r\n\r\n", "close"},
        {"no", "GET /missing HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "close"},
        {"yes ", "GET /missing HTTP/1.1\r\n\r\n", "close"},
        // A blank before the colon makes the head one that readers take two ways: refused.
        {"yes", "GET /missing HTTP/1.1\r\nConnection : keep-alive\r\n\r\n", "close", 400},
    };
    for (const keep_alive_case& c : cases) {
        // The option is read at start, so each row needs its own server.
        start({"enable_keep_alive", c.option});
        raw_client client(server_->port());
        ASSERT_TRUE(client.send(c.request));
        std::string answer = c.status == 404 ? error_response_bytes(404, "Not Found", "File not found", c.expected)
                                             : error_response_bytes(400, "Bad Request", "Blank before a header's colon", c.expected);
        EXPECT_EQ(client.receive_response(), answer) << c.option << " / " << c.request;
        client.close();  // before the stop, which waits for the worker that reads this connection
        server_.reset();
    }
}

// The client sends its credentials next, on the same connection.
TEST_F(connection_io, status_401_keeps_the_connection_like_any_answer) {
    start({"enable_keep_alive", "yes"});
    raw_client client(server_->port());
    ASSERT_TRUE(client.send("GET /hook/unauthorized HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"));
    EXPECT_EQ(client.receive_response(), error_response_bytes(401, "Unauthorized", "no", "keep-alive"));
    ASSERT_TRUE(client.send("GET /missing HTTP/1.1\r\nConnection: close\r\n\r\n"));
    // The second request asks for "close", which ends the connection and lets receive_all finish.
    EXPECT_EQ(client.receive_all(), error_response_bytes(404, "Not Found", "File not found", "close"));
}

TEST_F(connection_io, head_error_answer_carries_no_body) {
    start({"enable_keep_alive", "yes"});
    raw_client client(server_->port());
    // Both requests go out in one send. If the HEAD answer carried its 35 body bytes, they would
    // stand where the next status line is expected.
    ASSERT_TRUE(client.send("HEAD /missing HTTP/1.1\r\n\r\nGET /a.txt HTTP/1.1\r\nConnection: close\r\n\r\n"));
    std::string raw = client.receive_all();
    std::string head = "HTTP/1.1 404 Not Found\r\nContent-Length: 35\r\nConnection: keep-alive\r\n\r\n";
    // Must be an ASSERT: substr(head.size()) below throws if raw is shorter than head.
    ASSERT_EQ(raw.substr(0, head.size()), head) << raw;
    http_answer next = parse_answer(raw.substr(head.size()));
    EXPECT_EQ(next.status_line, "HTTP/1.1 200 OK") << raw;
    EXPECT_EQ(next.body, "0123456789");
}

TEST_F(connection_io, peer_leaving_mid_body_is_not_logged) {
    temp_folder logs;
    start({"error_log_file", logs.path() + "/error.log"});
    server_->root().write("big.bin", std::string(16 * 1024 * 1024, 'b'));
    {
        raw_client client(server_->port());
        ASSERT_TRUE(client.send("GET /big.bin HTTP/1.1\r\n\r\n"));
        // Reading a first piece proves the answer has begun; leaving the block then closes the
        // client with most of the 16 MiB unread.
        EXPECT_FALSE(client.receive(4096).empty());
    }
    // The server goes on; the unfinished answer left no trace in the log.
    EXPECT_EQ(parse_answer(get("/a.txt")).body, "0123456789");
    EXPECT_EQ(done_status, 200);
    EXPECT_EQ(logs.read("error.log"), "");
}

}  // namespace
