// Reading and parsing requests on a real server: the refusal table, head limits, line ends, time-outs,
// pipelining with keep-alive, request bodies and clients that go away.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

const std::string file_body = "hello from a.txt\n";

// The answer the engine gives to "GET /a.txt" with this Connection value, after the Date line.
bool is_a_txt_answer(const http_answer& answer) {
    return answer.status == 200 && answer.body == file_body &&
           answer.header("Content-Length") == std::to_string(file_body.size());
}

std::string head_of_length(size_t total) {
    // "GET /a.txt HTTP/1.1\r\nX: <padding>\r\n\r\n"
    std::string start = "GET /a.txt HTTP/1.1\r\nX: ";
    std::string end = "\r\n\r\n";
    return start + std::string(total - start.size() - end.size(), 'p') + end;
}

struct refusal_case {
    const char* name;
    std::string request;
    std::string answer;  // the whole exchange, byte for byte
};

TEST(request_parsing, refused_requests_get_exactly_one_error_response) {
    test_server server;
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    server.root().write("a.txt", file_body);

    std::string long_target = "http://example.com/" + std::string(101, 'a');
    ASSERT_EQ(long_target.size(), 120u);
    std::string cut_detail = ("Invalid URI: [" + long_target).substr(0, 99);

    std::string sixty_five_headers = "GET /a.txt HTTP/1.1\r\n";
    for (int i = 0; i < 65; ++i) sixty_five_headers += "X-Header-" + std::to_string(i) + ": value\r\n";
    sixty_five_headers += "\r\n";

    const std::vector<refusal_case> cases = {
        {"more headers than the table holds", sixty_five_headers,
         error_response_bytes(431, "Request Header Fields Too Large", "Too many headers")},
        {"a blank before a colon", "GET /a.txt HTTP/1.1\r\nHost : x\r\n\r\n",
         error_response_bytes(400, "Bad Request", "Blank before a header's colon")},
        {"a length that is not digits", "GET /a.txt HTTP/1.1\r\nContent-Length: 3x\r\n\r\n",
         error_response_bytes(400, "Bad Request", "Content-Length is not a number")},
        {"an empty length", "GET /a.txt HTTP/1.1\r\nContent-Length: \r\n\r\n",
         error_response_bytes(400, "Bad Request", "Content-Length is not a number")},
        // Two empty lines are skipped; the head is then the next two.
        {"four leading empty lines", "\r\n\r\n\r\n\r\nGET /a.txt HTTP/1.1\r\n\r\n",
         error_response_bytes(500, "Server Error", "Bad request: [\r\n\r]")},
        {"tab in a header", "GET /a.txt HTTP/1.1\r\nHost:\tx\r\n\r\n",
         error_response_bytes(500, "Server Error", "Client closed connection")},
        {"control byte in the target", "GET /a\x01.txt HTTP/1.1\r\n\r\n",
         error_response_bytes(500, "Server Error", "Client closed connection")},
        {"lower-case method", "get / HTTP/1.1\r\n\r\n",
         error_response_bytes(500, "Server Error", "Bad request: [get]")},
        {"unknown method", "PATCH /a.txt HTTP/1.1\r\n\r\n",
         error_response_bytes(500, "Server Error", "Bad request: [PATCH]")},
        {"lower-case protocol", "GET / http/1.1\r\n\r\n",
         error_response_bytes(500, "Server Error", "Bad request: [GET]")},
        {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n",
         error_response_bytes(505, "Bad HTTP version", "Bad HTTP version: [2.0]")},
        {"HTTP/1.2", "GET / HTTP/1.2\r\n\r\n",
         error_response_bytes(505, "Bad HTTP version", "Bad HTTP version: [1.2]")},
        {"absolute form", "GET http://example.com/a.txt HTTP/1.1\r\n\r\n",
         error_response_bytes(400, "Bad Request", "Invalid URI: [http://example.com/a.txt]")},
        {"120-byte absolute target", "GET " + long_target + " HTTP/1.1\r\n\r\n",
         error_response_bytes(400, "Bad Request", cut_detail)},
        {"head too large", head_of_length(16385), error_response_bytes(500, "Server Error", "Request Too Large")},
        {"OPTIONS *", "OPTIONS * HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200 OK\r\nAllow: GET, POST, HEAD, CONNECT, PUT, DELETE, OPTIONS\r\nDAV: 1\r\n\r\n"},
        {"GET *", "GET * HTTP/1.1\r\n\r\n", error_response_bytes(404, "Not Found", "File not found")},
    };
    ASSERT_EQ(cut_detail.size(), 99u);
    for (const refusal_case& c : cases) {
        EXPECT_EQ(exchange(server.port(), c.request), c.answer) << c.name;
    }
}

TEST(request_parsing, accepted_head_forms) {
    test_server server;
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    server.root().write("a.txt", file_body);

    // As many headers as the table holds.
    std::string sixty_four_headers = "GET /a.txt HTTP/1.1\r\n";
    for (int i = 0; i < 64; ++i) sixty_four_headers += "X-Header-" + std::to_string(i) + ": value\r\n";
    sixty_four_headers += "\r\n";

    const std::vector<std::pair<const char*, std::string>> cases = {
        {"carriage returns and line feeds", "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"bare line feeds", "GET /a.txt HTTP/1.1\nHost: x\n\n"},
        {"line feed then CR LF", "GET /a.txt HTTP/1.1\nHost: x\n\r\n"},
        {"a leading empty line", "\r\nGET /a.txt HTTP/1.0\r\n\r\n"},
        {"two leading empty lines", "\r\n\r\nGET /a.txt HTTP/1.0\r\n\r\n"},
        {"two leading line feeds", "\n\nGET /a.txt HTTP/1.0\r\n\r\n"},
        {"version 1.0", "GET /a.txt HTTP/1.0\r\n\r\n"},
        {"sixty-four headers", sixty_four_headers},
        {"a length with blanks after it", "POST /a.txt HTTP/1.0\r\nContent-Length: 3  \r\n\r\nabc"},
        {"head of exactly 16384 bytes", head_of_length(16384)},
        {"bytes above 127 in a header", "GET /a.txt HTTP/1.1\r\nX-Name: caf\xc3\xa9\r\n\r\n"},
        {"POST served like GET", "POST /a.txt HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"},
    };
    for (const auto& [name, request] : cases) {
        http_answer answer = parse_answer(exchange(server.port(), request));
        EXPECT_TRUE(is_a_txt_answer(answer)) << name << ": " << answer.status_line;
        EXPECT_EQ(answer.header("Connection"), "close") << name;
    }
}

TEST(request_parsing, silent_client_gets_500_after_the_time_out) {
    test_server server({"request_timeout_ms", "300"});
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    raw_client client(server.port());
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.receive_all(10000), error_response_bytes(500, "Server Error", "Client closed connection"));
}

TEST(request_parsing, head_split_over_several_sends_is_read_whole) {
    test_server server;
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    server.root().write("a.txt", file_body);
    raw_client client(server.port());
    ASSERT_TRUE(client.connected());
    std::string raw;
    for (std::string piece : {"GET /a.t", "xt HTTP/1.1\r\n", "Host: x\r\n", "\r", "\n"}) {
        ASSERT_TRUE(client.send(piece));
        raw += client.receive(SIZE_MAX, 50);  // gives the server a chance to read each piece alone
    }
    raw += client.receive_all();
    EXPECT_TRUE(is_a_txt_answer(parse_answer(raw))) << raw;
}

// Keep-alive and pipelining: what the loop does after each answer.
class keep_alive_loop : public ::testing::Test {
protected:
    void start(const char* keep_alive) {
        server_ = std::make_unique<test_server>(std::vector<std::string>{"enable_keep_alive", keep_alive});
        ASSERT_NE(server_->context(), nullptr) << server_->start_error();
        server_->root().write("a.txt", file_body);
        server_->root().write("b.txt", "bee");
    }
    int port() const { return server_->port(); }
    std::unique_ptr<test_server> server_;
};

TEST_F(keep_alive_loop, pipelined_requests_are_answered_in_order) {
    start("yes");
    raw_client client(port());
    ASSERT_TRUE(client.send("GET /a.txt HTTP/1.1\r\n\r\nGET /b.txt HTTP/1.1\r\nConnection: close\r\n\r\n"));
    std::vector<http_answer> answers = parse_answers(client.receive_all());
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(is_a_txt_answer(answers[0]));
    EXPECT_EQ(answers[0].header("Connection"), "keep-alive");
    EXPECT_EQ(answers[1].body, "bee");
    EXPECT_EQ(answers[1].header("Connection"), "close");
}

TEST_F(keep_alive_loop, without_keep_alive_only_the_first_is_answered) {
    start("no");
    std::string raw = exchange(port(), "GET /a.txt HTTP/1.1\r\n\r\nGET /b.txt HTTP/1.1\r\n\r\n");
    std::vector<http_answer> answers = parse_answers(raw);
    ASSERT_EQ(answers.size(), 1u) << raw;
    EXPECT_TRUE(is_a_txt_answer(answers[0]));
    EXPECT_EQ(answers[0].header("Connection"), "close");
}

TEST_F(keep_alive_loop, any_letter_case_of_yes_keeps_the_connection) {
    for (const char* value : {"Yes", "YES"}) {
        start(value);
        raw_client client(port());
        ASSERT_TRUE(client.send("GET /a.txt HTTP/1.1\r\n\r\n"));
        http_answer first = parse_answer(client.receive_response());
        EXPECT_EQ(first.header("Connection"), "keep-alive") << value;
        EXPECT_FALSE(client.wait_closed(300)) << value << ": announced keep-alive, then closed";
        ASSERT_TRUE(client.send("GET /b.txt HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(parse_answer(client.receive_response()).body, "bee") << value;
    }
}

TEST_F(keep_alive_loop, bad_target_keeps_the_connection_unreadable_request_closes_it) {
    start("yes");
    raw_client client(port());
    ASSERT_TRUE(client.send("GET x HTTP/1.1\r\n\r\nGET /b.txt HTTP/1.1\r\n\r\nPATCH / HTTP/1.1\r\n\r\n"));
    std::vector<http_answer> answers = parse_answers(client.receive_all());
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].head + answers[0].body,
              error_response_bytes(400, "Bad Request", "Invalid URI: [x]", "keep-alive"));
    EXPECT_EQ(answers[1].body, "bee");
    EXPECT_EQ(answers[2].head + answers[2].body, error_response_bytes(500, "Server Error", "Bad request: [PATCH]"));
}

TEST_F(keep_alive_loop, post_without_length_closes_and_says_so) {
    start("yes");
    raw_client client(port());
    ASSERT_TRUE(client.send("POST /a.txt HTTP/1.1\r\n\r\nGET /b.txt HTTP/1.1\r\n\r\n"));
    std::vector<http_answer> answers = parse_answers(client.receive_all());
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(is_a_txt_answer(answers[0]));
    EXPECT_EQ(answers[0].header("Connection"), "close");
}

TEST_F(keep_alive_loop, announced_body_is_skipped_before_the_next_request) {
    start("yes");
    raw_client client(port());
    ASSERT_TRUE(client.send("POST /a.txt HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET /b.txt HTTP/1.1\r\n\r\n"));
    std::vector<http_answer> answers;
    answers.push_back(parse_answer(client.receive_response()));
    answers.push_back(parse_answer(client.receive_response()));
    EXPECT_TRUE(is_a_txt_answer(answers[0]));
    EXPECT_EQ(answers[1].body, "bee");
}

TEST_F(keep_alive_loop, body_longer_than_announced_becomes_the_next_request) {
    start("yes");
    raw_client client(port());
    ASSERT_TRUE(client.send("POST /a.txt HTTP/1.1\r\nContent-Length: 3\r\n\r\nhelloGET /b.txt HTTP/1.1\r\n\r\n"));
    http_answer first = parse_answer(client.receive_response());
    EXPECT_TRUE(is_a_txt_answer(first));
    EXPECT_EQ(first.header("Connection"), "keep-alive");
    EXPECT_EQ(client.receive_all(), error_response_bytes(500, "Server Error", "Bad request: [loGET]"));
}

TEST_F(keep_alive_loop, body_still_in_the_socket_ends_the_connection) {
    start("yes");
    raw_client client(port());
    ASSERT_TRUE(client.send("POST /a.txt HTTP/1.1\r\nContent-Length: 100000\r\n\r\nabc"));
    http_answer answer = parse_answer(client.receive_response());
    EXPECT_TRUE(is_a_txt_answer(answer));
    EXPECT_EQ(answer.header("Connection"), "close");
    EXPECT_TRUE(client.wait_closed(2000));
}

TEST_F(keep_alive_loop, odd_content_lengths_are_answered_and_close) {
    start("yes");
    for (const char* length : {"9223372036854775807", "99999999999999999999999"}) {
        raw_client client(port());
        ASSERT_TRUE(client.send(std::string("GET /a.txt HTTP/1.1\r\nContent-Length: ") + length +
                                "\r\n\r\nGET /b.txt HTTP/1.1\r\n\r\n"));
        std::vector<http_answer> answers = parse_answers(client.receive_all(2000));
        ASSERT_FALSE(answers.empty()) << length;
        EXPECT_TRUE(is_a_txt_answer(answers[0])) << length;
        EXPECT_EQ(answers.size(), 1u) << length;
    }
    // A Content-Length that is no number is refused, and nothing after it is read as a request.
    for (const char* length : {"abc", "-5", "-9223372036854775808", "+3", "0x3", "3, 3"}) {
        raw_client client(port());
        ASSERT_TRUE(client.send(std::string("GET /a.txt HTTP/1.1\r\nContent-Length: ") + length +
                                "\r\n\r\nGET /b.txt HTTP/1.1\r\n\r\n"));
        std::vector<http_answer> answers = parse_answers(client.receive_all(2000));
        ASSERT_EQ(answers.size(), 1u) << length;
        EXPECT_EQ(answers[0].status, 400) << length;
        EXPECT_EQ(answers[0].header("Connection"), "close") << length;
    }
}

TEST_F(keep_alive_loop, client_leaving_mid_body_does_not_stop_the_server) {
    start("yes");
    std::string big(8 * 1024 * 1024, 'z');
    server_->root().write("big.bin", big);
    for (int i = 0; i < 3; ++i) {
        raw_client client(port());
        ASSERT_TRUE(client.send("GET /big.bin HTTP/1.1\r\n\r\n"));
        EXPECT_FALSE(client.receive(1000).empty());
        client.close();  // with most of the body unread
    }
    // A request body that stops half-way.
    {
        raw_client client(port());
        ASSERT_TRUE(client.send("POST /a.txt HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n" + std::string(50000, 'b')));
        client.close();
    }
    EXPECT_TRUE(is_a_txt_answer(parse_answer(exchange(port(), "GET /a.txt HTTP/1.1\r\nConnection: close\r\n\r\n"))));
}

}  // namespace
