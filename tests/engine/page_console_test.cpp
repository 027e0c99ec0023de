// The phone's console in a running server: batches posted to the reserved name reach the hook
// message by message, the name answers POST only and only with the option on, bounds and logins
// hold, a batch that trickles in is read by the poller without holding up other clients, and pages
// get the script.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "launcher/page_console_log.h"
#include "launcher/request_log.h"
#include "support/test_support.h"

namespace {

struct heard_message {
    std::string level, page, file, text;
    int line, column;
};

std::mutex heard_lock;
std::vector<heard_message> heard;

void remember(const connection*, const page_console_message* m) {
    std::lock_guard<std::mutex> guard(heard_lock);
    heard.push_back({m->level, m->page, m->file, m->text, m->line, m->column});
}

std::vector<heard_message> take_heard() {
    std::lock_guard<std::mutex> guard(heard_lock);
    std::vector<heard_message> out;
    out.swap(heard);
    return out;
}

const server_hooks console_hooks{.on_page_console = remember, .hooks_never_block = 1};

std::string post(const std::string& target, const std::string& body, const std::string& more_headers = "") {
    return "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + more_headers + "\r\n" + body;
}

// A 204 has no length: its head is all of it.
std::string receive_head(raw_client& client) {
    std::string head;
    for (int i = 0; i < 4096 && head.find("\r\n\r\n") == std::string::npos; ++i) {
        std::string byte = client.receive(1);
        if (byte.empty()) break;
        head += byte;
    }
    return head;
}

class page_console_server : public ::testing::Test {
protected:
    void SetUp() override { take_heard(); }
    test_server server{{"page_console", "yes", "enable_keep_alive", "yes", "request_timeout_ms", "1500"}, &console_hooks};
};

TEST_F(page_console_server, a_batch_reaches_the_hook_message_by_message) {
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    raw_client client(server.port());
    ASSERT_TRUE(client.send(post("/tours/zelviotestingserver.console",
                                 "error /tours/a.html /tours/app.js 12 5 Uncaught%20boom\nopened /tours/a.html  0 0 ")));
    http_answer answer = parse_answer(receive_head(client));
    EXPECT_EQ(answer.status, 204) << answer.head;
    EXPECT_EQ(answer.header("Connection"), "keep-alive");
    // The same connection carries the next request.
    ASSERT_TRUE(client.send(post("/zelviotestingserver.console", "warn /b.html /b.js 3 1 careful")));
    EXPECT_EQ(parse_answer(receive_head(client)).status, 204);
    const std::vector<heard_message> messages = take_heard();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].level, "error");
    EXPECT_EQ(messages[0].page, "/tours/a.html");
    EXPECT_EQ(messages[0].file, "/tours/app.js");
    EXPECT_EQ(messages[0].line, 12);
    EXPECT_EQ(messages[0].column, 5);
    EXPECT_EQ(messages[0].text, "Uncaught boom");
    EXPECT_EQ(messages[1].level, "opened");
    EXPECT_EQ(messages[2].text, "careful");
}

TEST_F(page_console_server, the_name_answers_post_only_and_batches_are_bounded) {
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    for (const char* method : {"GET", "HEAD", "PUT", "OPTIONS"}) {
        http_answer answer = parse_answer(exchange(
            server.port(), std::string(method) + " /zelviotestingserver.console HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
        EXPECT_EQ(answer.status, 405) << method;
        EXPECT_EQ(answer.header("Allow"), "POST") << method;
    }
    const std::string line = "log /p.html /p.js 1 1 " + std::string(1000, 'x') + "\n";
    std::string big;
    while (big.size() + line.size() <= 64 * 1024) big += line;
    EXPECT_EQ(parse_answer(exchange(server.port(), post("/zelviotestingserver.console", big))).status, 204);
    EXPECT_EQ(take_heard().size(), big.size() / line.size());
    big += "x";
    while (big.size() <= 64 * 1024) big += "x";
    http_answer refused = parse_answer(exchange(server.port(), post("/zelviotestingserver.console", big)));
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.header("Connection"), "close");
    EXPECT_TRUE(take_heard().empty());
    // A body of doubtful length is not read.
    http_answer chunked = parse_answer(exchange(server.port(),
        "POST /zelviotestingserver.console HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"));
    EXPECT_EQ(chunked.status, 411);
    EXPECT_TRUE(take_heard().empty());
}

TEST_F(page_console_server, a_protected_folder_wants_its_credentials_first) {
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    const std::string realm = "testing.zelvio.local";
    server.root().write("team/.htpasswd", "alice:" + realm + ":" + digest_md5_hex("alice:" + realm + ":secret") + "\n");
    const std::string target = "/team/zelviotestingserver.console";
    const std::string body = "error /team/a.html /team/a.js 1 1 secret%20plan";
    EXPECT_EQ(parse_answer(exchange(server.port(), post(target, body, "Connection: close\r\n"))).status, 401);
    EXPECT_TRUE(take_heard().empty());
    const std::string login = digest_authorization(server.port(), "POST", target, "alice", realm, "secret");
    EXPECT_EQ(parse_answer(exchange(server.port(), post(target, body, login + "Connection: close\r\n"))).status, 204);
    EXPECT_EQ(take_heard().size(), 1u);
}

// The poller reads a batch as it comes, and serves others meanwhile; a batch that stops coming
// ends at the deadline.
TEST_F(page_console_server, a_trickling_batch_holds_up_no_one) {
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    server.root().write("probe.txt", "probe");
    const std::string body = "warn /p.html /p.js 2 3 " + std::string(40000, 'w');
    const std::string request = post("/zelviotestingserver.console", body);
    std::vector<std::unique_ptr<raw_client>> slow;
    // More slow clients than the server has workers and pollers together.
    for (int i = 0; i < 60; ++i) {
        slow.push_back(std::make_unique<raw_client>(server.port()));
        ASSERT_TRUE(slow.back()->send(request.substr(0, request.size() - body.size() + 10)));
    }
    http_answer probe = parse_answer(exchange(server.port(), "GET /probe.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(probe.status, 200);
    EXPECT_EQ(probe.body, "probe");
    EXPECT_TRUE(take_heard().empty());
    // The first one finishes in pieces; the others stall until the deadline.
    for (size_t at = 10; at < body.size(); at += 7000) ASSERT_TRUE(slow[0]->send(body.substr(at, 7000)));
    EXPECT_EQ(parse_answer(receive_head(*slow[0])).status, 204);
    std::vector<heard_message> messages = take_heard();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text.size(), 4096u + 3);  // cut, with its mark
    http_answer late = parse_answer(slow[1]->receive_all(10000));
    EXPECT_EQ(late.status, 408);
    EXPECT_TRUE(take_heard().empty());
}

// Expect: 100-continue, as curl sends for larger bodies: the interim answer comes first.
TEST_F(page_console_server, an_expected_continue_is_answered_before_the_body) {
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    const std::string body = "info /p.html /p.js 1 1 hello";
    raw_client client(server.port());
    ASSERT_TRUE(client.send("POST /zelviotestingserver.console HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n"
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
    std::string interim = client.receive(25);
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(client.send(body));
    EXPECT_EQ(parse_answer(receive_head(client)).status, 204);
    EXPECT_EQ(take_heard().size(), 1u);
}

TEST_F(page_console_server, pages_get_the_console_script_near_their_start_and_no_reload_script) {
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    server.root().write("index.html", "<!DOCTYPE html><html><head><title>t</title></head><body>x</body></html>");
    http_answer page = parse_answer(exchange(server.port(), "GET /index.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(page.body.starts_with("<!DOCTYPE html><html><head><script>(function(){var all=false,")) << page.body.substr(0, 80);
    EXPECT_TRUE(page.body.ends_with("</script><title>t</title></head><body>x</body></html>"));
    EXPECT_EQ(page.body.find("zelviotestingserver.events"), std::string::npos);
    EXPECT_EQ(page.header("Content-Length"), std::to_string(page.body.size()));
}

TEST(page_console_off, the_name_is_a_missing_file_as_before) {
    test_server server({}, &console_hooks);
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    take_heard();
    http_answer answer = parse_answer(exchange(server.port(), post("/zelviotestingserver.console", "error /p /p 1 1 x")));
    EXPECT_EQ(answer.status, 404);
    EXPECT_TRUE(take_heard().empty());
    server.root().write("index.html", "<html><body>x</body></html>");
    EXPECT_EQ(parse_answer(exchange(server.port(), "GET /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n")).body,
              "<html><body>x</body></html>");
}

TEST(page_console_options, reload_and_console_together_and_bad_values) {
    test_server both({"page_console", "all", "live_reload", "yes"});
    ASSERT_NE(both.context(), nullptr) << both.start_error();
    both.root().write("index.html", "<html><head></head><body>x</body></html>");
    const std::string body = parse_answer(exchange(both.port(), "GET /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n")).body;
    EXPECT_TRUE(body.starts_with("<html><head><script>(function(){var all=true,")) << body.substr(0, 60);
    EXPECT_NE(body.find("x<script>(function(){var wait=1000"), std::string::npos);
    std::string error;
    EXPECT_EQ(try_start({"page_console", "errors"}, &error), nullptr);
    EXPECT_NE(error.find("page_console: errors: use yes, all or no"), std::string::npos) << error;
}

}  // namespace

// The launcher's side under load: several clients' batches arrive on several pollers at once, the
// per-client bound and its reporter thread share their state, and the stop prints the last counts.
TEST(page_console_log, batches_from_several_pollers_at_once) {
    const server_hooks hooks{.on_page_console = log_page_console, .hooks_never_block = 1};
    start_request_log(false);
    start_page_console_log(false);
    release_request_log();
    {
        test_server server({"page_console", "yes"}, &hooks);
        ASSERT_NE(server.context(), nullptr) << server.start_error();
        std::string batch;
        for (int i = 0; i < 40; ++i) batch += (i > 0 ? "\n" : "") + std::string("log /p.html /p.js 1 1 line") + std::to_string(i);
        std::vector<std::thread> clients;
        for (int c = 0; c < 4; ++c) {
            clients.emplace_back([&] {
                for (int i = 0; i < 5; ++i) {
                    http_answer answer = parse_answer(exchange(server.port(), post("/zelviotestingserver.console", batch, "Connection: close\r\n")));
                    EXPECT_EQ(answer.status, 204);
                }
            });
        }
        for (std::thread& t : clients) t.join();
    }
    stop_page_console_log();
    stop_request_log();
}
