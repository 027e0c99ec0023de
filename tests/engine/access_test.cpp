// The access list applied to real clients (bound to loopback addresses other than 127.0.0.1), and
// the access log lines a running server writes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    if (start < text.size()) lines.push_back(text.substr(start) + "<no line feed>");
    return lines;
}

// The log's time text for a moment, as the server formats it.
std::string log_time(std::time_t moment) {
    struct tm local {};
    localtime_r(&moment, &local);
    char text[64];
    std::strftime(text, sizeof text, "%d/%b/%Y:%H:%M:%S %z", &local);
    return text;
}

const std::string simple_get = "GET /file.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

TEST(access_list, clients_by_address) {
    struct case_row {
        const char* list;  // null: the option is not given
        std::vector<std::pair<const char*, bool>> clients;
    };
    const std::vector<case_row> rows = {
        {nullptr, {{"127.0.0.1", true}, {"127.0.0.2", true}}},
        {"", {{"127.0.0.1", false}, {"127.0.0.2", false}}},
        {"-0.0.0.0/0,+127.0.0.1", {{"127.0.0.1", true}, {"127.0.0.2", false}, {"127.0.0.3", false}}},
        {"+0.0.0.0/0,-127.0.0.3", {{"127.0.0.1", true}, {"127.0.0.2", true}, {"127.0.0.3", false}}},
        {"+127.0.0.0/24", {{"127.0.0.1", true}, {"127.0.0.3", true}, {"127.0.1.1", false}}},
        // One-bits outside the mask: the item matches nobody, so the default refusal stays.
        {"+127.0.0.5/24", {{"127.0.0.1", false}, {"127.0.0.5", false}}},
        // The last match wins, and an item may refuse what an earlier one allowed.
        {"+127.0.0.0/8,-127.0.0.2,+127.0.0.2", {{"127.0.0.2", true}, {"127.0.0.3", true}}},
        {"+127.0.0.2xyz", {{"127.0.0.2", true}, {"127.0.0.1", false}}},
        {"+127.0.0.1,", {{"127.0.0.1", true}, {"127.0.0.2", false}}},
    };
    for (const case_row& row : rows) {
        temp_folder logs;
        std::string error_log = logs.path() + "/error.log";
        std::vector<std::string> options = {"error_log_file", error_log};
        if (row.list != nullptr) options.insert(options.end(), {"access_control_list", row.list});
        test_server server(options);
        ASSERT_NE(server.context(), nullptr) << row.list << ": " << server.start_error();
        server.root().write("file.txt", "hello");
        for (const auto& [address, allowed] : row.clients) {
            std::string label = std::string(row.list != nullptr ? row.list : "<absent>") + " / " + address;
            std::string answer = exchange(server.port(), simple_get, 5000, address);
            std::string message = std::string(address) + " is not allowed to connect";
            if (allowed) {
                EXPECT_EQ(parse_answer(answer).status, 200) << label;
                EXPECT_EQ(read_file(error_log).find(message), std::string::npos) << label;
            } else {
                EXPECT_EQ(answer, "") << label;
                EXPECT_NE(read_file(error_log).find(message), std::string::npos) << label;
            }
        }
    }
}

TEST(access_list, malformed_lists_stop_the_start) {
    for (const char* list : {"+127.0.0.1/33", "+256.1.1.1", "127.0.0.1", "+127.0.0.1, -127.0.0.2", "+127.0.0.1/-1",
                             "+127.0.0", "+", ",", "+127.0.0.1,,-127.0.0.2", "*127.0.0.1"}) {
        temp_folder root;
        std::string error;
        server_context* ctx = try_start({"document_root", root.path(), "listening_ports", "127.0.0.1:0",
                                         "access_control_list", list},
                                        &error);
        EXPECT_EQ(ctx, nullptr) << list;
        if (ctx != nullptr) stop_server(ctx);
        EXPECT_EQ(error, "subnet must be [+|-]x.x.x.x[/x]") << list;
    }
}

// A server writing its access log outside the document root.
class access_log : public ::testing::Test {
protected:
    temp_folder logs;
    std::string log_file = logs.path() + "/access.log";

    std::vector<std::string> lines() const { return lines_of(read_file(log_file)); }
};

// address, user, time, request line, status, size, referrer, agent
// Quoted fields hold no bare '"': a quote or backslash inside is escaped with a backslash.
const std::regex log_line(
    R"re(^(\S+) - (\S+) \[([^\]]+)\] "((?:[^"\\]|\\.)*)" (-?\d+) (\d+)( "(?:[^"\\]|\\.)*"| -)( "(?:[^"\\]|\\.)*"| -)$)re");

struct log_fields {
    std::string address, user, time, request, status, size, referrer, agent;
};

bool split_line(const std::string& line, log_fields* fields) {
    std::smatch m;
    if (!std::regex_match(line, m, log_line)) return false;
    *fields = log_fields{m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]};
    return true;
}

TEST_F(access_log, fields_of_each_line) {
    test_server server({"access_log_file", log_file});
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    server.root().write("file.txt", "hello");
    server.root().write("a b.txt", "spaced");
    server.root().write("private/.htpasswd", "zed:elsewhere:0123456789abcdef0123456789abcdef\n");

    struct case_row {
        std::string request;
        const char* local_address;
        log_fields expected;
    };
    const std::vector<case_row> rows = {
        {simple_get, nullptr, {"127.0.0.1", "-", "", "GET /file.txt HTTP/1.1", "200", "5", " -", " -"}},
        {"GET /a%20b.txt?x=1 HTTP/1.0\r\nReferer: http://127.0.0.1/from\r\nUser-Agent: Probe/1.0 (\"q\")\r\n\r\n",
         "127.0.0.2",
         {"127.0.0.2", "-", "", "GET /a b.txt HTTP/1.0", "200", "6", " \"http://127.0.0.1/from\"",
          " \"Probe/1.0 (\\\"q\\\")\""}},
        {"HEAD /file.txt HTTP/1.1\r\nuser-agent: lower\r\n\r\n", nullptr,
         {"127.0.0.1", "-", "", "HEAD /file.txt HTTP/1.1", "200", "0", " -", " \"lower\""}},
        {"GET /missing HTTP/1.1\r\nreferer: r\r\n\r\n", nullptr,
         {"127.0.0.1", "-", "", "GET /missing HTTP/1.1", "404", "", " \"r\"", " -"}},
        // The user named in the credentials, though nothing in the file accepts them.
        {"GET /private/x HTTP/1.1\r\nAuthorization: Digest username=\"zed\", response=\"00\"\r\n\r\n", nullptr,
         {"127.0.0.1", "zed", "", "GET /private/x HTTP/1.1", "401", "0", " -", " -"}},
        // A decoded line feed cannot start a line of its own.
        {"GET /x%0a1.2.3.4%20-%20admin HTTP/1.1\r\n\r\n", nullptr,
         {"127.0.0.1", "-", "", "GET /x\\x0a1.2.3.4 - admin HTTP/1.1", "404", "", " -", " -"}},
        // Quotes cannot close a field early and pose as the status and size.
        {"GET /x%22%20200%2099999%20%22 HTTP/1.1\r\nReferer: a\" 200 1 \"b\r\nUser-Agent: c\\\" d\r\n\r\n", nullptr,
         {"127.0.0.1", "-", "", "GET /x\\\" 200 99999 \\\" HTTP/1.1", "404", "", " \"a\\\" 200 1 \\\"b\"",
          " \"c\\\\\\\" d\""}},
        {"GET /private/x HTTP/1.1\r\nAuthorization: Digest username=\"a\\\"b\", response=\"00\"\r\n\r\n", nullptr,
         {"127.0.0.1", "a\\\"b", "", "GET /private/x HTTP/1.1", "401", "0", " -", " -"}},
    };
    for (const case_row& row : rows) {
        std::remove(log_file.c_str());
        std::time_t before = std::time(nullptr);
        std::string answer = exchange(server.port(), row.request, 5000, row.local_address);
        std::time_t after = std::time(nullptr);
        ASSERT_FALSE(answer.empty()) << row.request;

        std::vector<std::string> written = lines();
        ASSERT_EQ(written.size(), 1u) << row.request << read_file(log_file);
        log_fields got;
        ASSERT_TRUE(split_line(written[0], &got)) << written[0];
        const log_fields& want = row.expected;
        EXPECT_EQ(got.address, want.address) << written[0];
        EXPECT_EQ(got.user, want.user) << written[0];
        EXPECT_TRUE(got.time == log_time(before) || got.time == log_time(after)) << written[0];
        EXPECT_EQ(got.request, want.request) << written[0];
        EXPECT_EQ(got.status, want.status) << written[0];
        // An error page's size is whatever its body came to; a file's is exact.
        if (!want.size.empty()) {
            EXPECT_EQ(got.size, want.size) << written[0];
        }
        EXPECT_EQ(got.referrer, want.referrer) << written[0];
        EXPECT_EQ(got.agent, want.agent) << written[0];
    }
}

TEST_F(access_log, requests_refused_while_being_read_are_not_logged) {
    test_server server({"access_log_file", log_file});
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    server.root().write("file.txt", "hello");

    EXPECT_EQ(parse_answer(exchange(server.port(), "GET /file.txt HTTP/2.0\r\n\r\n")).status, 505);
    EXPECT_EQ(parse_answer(exchange(server.port(), "GET file.txt HTTP/1.1\r\n\r\n")).status, 400);
    EXPECT_EQ(parse_answer(exchange(server.port(), "BREW /file.txt HTTP/1.1\r\n\r\n")).status, 500);
    EXPECT_EQ(read_file(log_file), "");

    exchange(server.port(), simple_get);
    EXPECT_EQ(lines().size(), 1u);
}

TEST_F(access_log, a_kept_alive_connection_logs_one_time) {
    test_server server({"access_log_file", log_file, "enable_keep_alive", "yes"});
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    server.root().write("file.txt", "hello");

    raw_client client(server.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(simple_get));
    EXPECT_EQ(parse_answer(client.receive_response()).status, 200);
    // Let the clock move on, so a time taken per request would differ.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_TRUE(client.send("GET /file.txt HTTP/1.1\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(parse_answer(client.receive_all()).status, 200);

    std::vector<std::string> written = lines();
    ASSERT_EQ(written.size(), 2u) << read_file(log_file);
    log_fields first, second;
    ASSERT_TRUE(split_line(written[0], &first)) << written[0];
    ASSERT_TRUE(split_line(written[1], &second)) << written[1];
    EXPECT_EQ(first.time, second.time);
}

TEST_F(access_log, a_log_that_cannot_be_opened_is_skipped) {
    test_server server({"access_log_file", logs.path() + "/no/such/folder/access.log"});
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    server.root().write("file.txt", "hello");
    http_answer answer = parse_answer(exchange(server.port(), simple_get));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "hello");
}

}  // namespace
