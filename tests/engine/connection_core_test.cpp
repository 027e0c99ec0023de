// The connection core: connections that wait (for a head, between requests, for a slow reader)
// are held by the pollers and cost no worker; deadlines, the silent end of an idle kept-alive
// connection, clients that vanish at any moment, and log lines scoped to their server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

std::string probe(int port) { return parse_answer(exchange(port, "GET /probe.txt HTTP/1.1\r\nConnection: close\r\n\r\n")).body; }

TEST(connection_core, waiting_clients_hold_no_worker) {
    // One worker, and each kind of waiting client in numbers that would hold it many times over.
    test_server server({"num_threads", "1", "enable_keep_alive", "yes", "request_timeout_ms", "60000"});
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    server.root().write("probe.txt", "answered");
    server.root().write("big.bin", std::string(32 * 1024 * 1024, 'b'));

    std::vector<std::unique_ptr<raw_client>> clients;
    for (int i = 0; i < 20; ++i) {
        // Trickling a head that never ends in time.
        clients.push_back(std::make_unique<raw_client>(server.port()));
        ASSERT_TRUE(clients.back()->send("GET /probe.txt HTTP/1.1\r\nX-Slow: "));
        // Kept alive after one answer, then idle.
        clients.push_back(std::make_unique<raw_client>(server.port()));
        ASSERT_TRUE(clients.back()->send("GET /probe.txt HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(parse_answer(clients.back()->receive_response()).body, "answered");
        // Asking for a big file and never reading it.
        clients.push_back(std::make_unique<raw_client>(server.port()));
        ASSERT_TRUE(clients.back()->send("GET /big.bin HTTP/1.1\r\n\r\n"));
    }
    EXPECT_EQ(probe(server.port()), "answered");
    // A listing is work for the one worker, and it is free for it.
    server.root().make_folder("dir");
    EXPECT_EQ(parse_answer(exchange(server.port(), "GET /dir/ HTTP/1.1\r\nConnection: close\r\n\r\n")).status, 200);
}

TEST(connection_core, an_idle_kept_alive_connection_ends_silently_at_the_deadline) {
    test_server server({"enable_keep_alive", "yes", "request_timeout_ms", "300"});
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    server.root().write("probe.txt", "answered");
    raw_client client(server.port());
    ASSERT_TRUE(client.send("GET /probe.txt HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(parse_answer(client.receive_response()).body, "answered");
    // No byte of a second request: closed without an answer nobody asked for.
    EXPECT_TRUE(client.wait_closed(10000));
    EXPECT_EQ(client.receive_all(100), "");

    // A second head that has begun still gets the time-out answer.
    raw_client begun(server.port());
    ASSERT_TRUE(begun.send("GET /probe.txt HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(parse_answer(begun.receive_response()).body, "answered");
    ASSERT_TRUE(begun.send("GET /probe"));
    EXPECT_EQ(begun.receive_all(10000), error_response_bytes(500, "Server Error", "Client closed connection"));
}

TEST(connection_core, a_kept_alive_client_that_half_closes_gets_its_answers_and_no_more) {
    test_server server({"enable_keep_alive", "yes"});
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    server.root().write("probe.txt", "answered");
    raw_client client(server.port());
    ASSERT_TRUE(client.send("GET /probe.txt HTTP/1.1\r\n\r\nGET /probe.txt HTTP/1.1\r\n\r\n"));
    client.shutdown_send();
    std::vector<http_answer> answers = parse_answers(client.receive_all(10000));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].body, "answered");
}

TEST(connection_core, clients_that_vanish_at_any_moment_cost_only_their_connection) {
    test_server server({"num_threads", "2", "enable_keep_alive", "yes"});
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    server.root().write("probe.txt", "answered");
    server.root().write("big.bin", std::string(8 * 1024 * 1024, 'b'));
    server.root().make_folder("dir");
    const std::vector<std::string> starts = {
        "GET /probe.txt HTTP/1.1\r\nHost: x",                          // mid-head
        "PUT /up.txt HTTP/1.1\r\nContent-Length: 1000\r\n\r\nabc",      // mid-body
        "GET /big.bin HTTP/1.1\r\n\r\n",                                // mid-answer
        "GET /dir/ HTTP/1.1\r\n\r\nGET /big.bin HTTP/1.1\r\n\r\n",      // after a worker's answer
    };
    for (int round = 0; round < 5; ++round) {
        for (const std::string& start : starts) {
            raw_client client(server.port());
            ASSERT_TRUE(client.send(start));
            if (round % 2 == 1) client.receive(100, 50);  // sometimes after the first bytes came back
            client.close();
        }
    }
    EXPECT_EQ(probe(server.port()), "answered");
}

TEST(connection_core, a_refused_connection_is_logged_by_its_own_server) {
    temp_folder logs;
    // The refusing server starts first: the one started after it must not take its log lines.
    test_server refusing({"access_control_list", "-0.0.0.0/0", "error_log_file", logs.path() + "/refusing.log"});
    ASSERT_NE(refusing.context(), nullptr) << refusing.start_error();
    test_server other({"error_log_file", logs.path() + "/other.log"});
    ASSERT_NE(other.context(), nullptr) << other.start_error();

    EXPECT_EQ(exchange(refusing.port(), "GET / HTTP/1.1\r\n\r\n"), "");
    refusing.stop();
    other.stop();
    EXPECT_NE(logs.read("refusing.log").find("127.0.0.1 is not allowed to connect"), std::string::npos);
    EXPECT_EQ(logs.read("other.log"), "");
}

TEST(connection_core, stop_ends_every_held_connection) {
    test_server server({"enable_keep_alive", "yes"});
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    server.root().write("probe.txt", "answered");
    server.root().write("big.bin", std::string(16 * 1024 * 1024, 'b'));
    raw_client idle(server.port());
    ASSERT_TRUE(idle.send("GET /probe.txt HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(parse_answer(idle.receive_response()).body, "answered");
    raw_client begun(server.port());
    ASSERT_TRUE(begun.send("GET /pro"));
    raw_client reader(server.port());
    ASSERT_TRUE(reader.send("GET /big.bin HTTP/1.1\r\n\r\n"));
    server.stop();
    EXPECT_TRUE(idle.wait_closed(10000));
    EXPECT_TRUE(begun.wait_closed(10000));
    // The reader that never reads is cut: its answer does not arrive whole.
    std::string got = reader.receive_all(10000);
    EXPECT_LT(got.size(), 16u * 1024 * 1024);
}

// A hook that holds the poller inside an answer's making until the test has begun to stop.
struct held_answer {
    std::atomic<bool> entered{false};
    std::atomic<bool> stop_begun{false};
    std::string body = std::string(8 * 1024 * 1024, 'h');
};
held_answer* held = nullptr;

const char* hold_slow_file(const connection*, const char* path, size_t* size_out) {
    std::string name = path;
    if (name.size() < 9 || name.compare(name.size() - 9, 9, "/slow.bin") != 0) return nullptr;
    if (!held->entered.exchange(true)) {
        for (int i = 0; i < 200 && !held->stop_begun; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the stop is waiting by now
    }
    *size_out = held->body.size();
    return held->body.data();
}

TEST(connection_core, a_stop_lets_an_answer_that_is_being_made_finish) {
    held_answer state;
    held = &state;
    server_hooks hooks;
    hooks.on_open_file = hold_slow_file;
    hooks.hooks_never_block = 1;
    test_server server({}, &hooks);
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    raw_client client(server.port());
    ASSERT_TRUE(client.send("GET /slow.bin HTTP/1.1\r\n\r\n"));
    for (int i = 0; i < 500 && !state.entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(state.entered);
    state.stop_begun = true;
    std::thread stopping([&server] { server.stop(); });
    http_answer answer = parse_answer(client.receive_all(10000));
    stopping.join();
    held = nullptr;
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body.size(), state.body.size());
}

#ifndef _WIN32
TEST(connection_core, a_closed_connection_is_not_watched_while_a_child_process_holds_its_socket) {
    // Between fork and exec a child holds every descriptor, the server's sockets among them (the
    // program starts a browser, tests start curl). A socket the server closes then stays open; its
    // readiness must not be reported for the freed connection.
    test_server server({"enable_keep_alive", "yes"});
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    server.root().write("probe.txt", "answered");
    std::vector<std::unique_ptr<raw_client>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<raw_client>(server.port()));
        ASSERT_TRUE(clients.back()->send("GET /probe.txt HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(parse_answer(clients.back()->receive_response()).body, "answered");
    }
    const int port = server.port();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only what is safe after fork in a threaded process. The child keeps the server's ends of
        // the connections and lets go of the clients' ends, so that the clients' closes reach the
        // server.
        for (int fd = 3; fd < 4096; ++fd) {
            sockaddr_in local{};
            socklen_t length = sizeof local;
            bool server_end = getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
                              local.sin_family == AF_INET && ntohs(local.sin_port) == port;
            if (!server_end) close(fd);
        }
        struct timespec pause {0, 500 * 1000 * 1000};
        nanosleep(&pause, nullptr);
        _exit(0);
    }
    clients.clear();  // the server reads their ends and closes its sockets, which the child still holds
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(probe(server.port()), "answered");
    int status = 0;
    waitpid(child, &status, 0);
}
#endif

// Answers a worker makes ahead of their sending: a listing and a PROPFIND larger than what is kept
// in memory go on from a spill file, and a reader with a small window gets the very bytes a fast
// one does.
TEST(connection_core, answers_made_ahead_come_whole_from_memory_and_a_spill_file) {
    test_server server({"num_threads", "1"});
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    const int files = 800;
    for (int i = 0; i < files; ++i) server.root().write("many/" + std::string(100, 'f') + std::to_string(i) + ".txt", "x");
    const std::string listing = "GET /many/ HTTP/1.1\r\nConnection: close\r\n\r\n";
    std::string fast = exchange(server.port(), listing, 30000);
    ASSERT_GT(fast.size(), 256u * 1024);
    EXPECT_NE(fast.find(std::string(100, 'f') + std::to_string(files - 1) + ".txt"), std::string::npos);
    EXPECT_EQ(fast.substr(fast.size() - 7), "</html>");
    raw_client slow(server.port(), nullptr, 4096);
    ASSERT_TRUE(slow.send(listing));
    EXPECT_TRUE(slow.receive_all(30000) == fast) << "the page read slowly differs";

    http_answer propfind = parse_answer(exchange(server.port(), "PROPFIND /many/ HTTP/1.1\r\nDepth: 1\r\n\r\n", 30000));
    EXPECT_EQ(propfind.status, 207);
    size_t responses = 0;
    for (size_t at = propfind.body.find("<d:response>"); at != std::string::npos; at = propfind.body.find("<d:response>", at + 1)) {
        ++responses;
    }
    EXPECT_EQ(responses, static_cast<size_t>(files) + 1);  // the folder and each file
    EXPECT_EQ(propfind.body.substr(propfind.body.size() - 17), "</d:multistatus>\n");
}

}  // namespace
