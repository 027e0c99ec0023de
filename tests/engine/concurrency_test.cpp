// Many clients at once — reads, ranges, listings with different sort orders, uploads and deletes —
// and a stop while they run. Meant for the thread and address sanitizers: every loop is bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace {

constexpr char realm[] = "load.test";
constexpr char user[] = "loader";
constexpr char password[] = "many-at-once";

std::vector<std::string> write_options(const temp_folder& side) {
    std::string ha1 = digest_md5_hex(std::string(user) + ":" + realm + ":" + password);
    std::string file = side.write("write.pw", std::string(user) + ":" + realm + ":" + ha1 + "\n");
    return {"put_delete_auth_file", file, "authentication_domain", realm, "num_threads", "8",
            "enable_keep_alive", "yes"};
}

// One client's mixed work; returns the number of answers that were not what they should be.
int client_round(int port, int id, int rounds) {
    static const char* sorts[] = {"", "?sort=name", "?sort=type", "?sort=size", "?sort=date"};
    int wrong = 0;
    for (int i = 0; i < rounds; ++i) {
        switch ((id + i) % 5) {
            case 0: {
                http_answer a = parse_answer(::exchange(port, "GET /big.bin HTTP/1.1\r\nConnection: close\r\n\r\n"));
                wrong += a.status != 200 || a.body.size() != 200000;
                break;
            }
            case 1: {
                http_answer a = parse_answer(
                    exchange(port, "GET /big.bin HTTP/1.1\r\nRange: bytes=1000-1999\r\nConnection: close\r\n\r\n"));
                wrong += a.status != 206 || a.body.size() != 1000;
                break;
            }
            case 2: {
                std::string target = std::string("/files/") + sorts[(id * 7 + i) % 5];
                http_answer a = parse_answer(::exchange(port, "GET " + target + " HTTP/1.1\r\nConnection: close\r\n\r\n"));
                wrong += a.status != 200;
                break;
            }
            case 3: {
                std::string uri = "/uploads/c" + std::to_string(id) + "-" + std::to_string(i) + ".txt";
                std::string body(static_cast<size_t>(4096 + i), 'u');
                std::string request = "PUT " + uri + " HTTP/1.1\r\n" +
                                      digest_authorization(port, "PUT", uri, user, realm, password) +
                                      "Connection: close\r\nContent-Length: " + std::to_string(body.size()) +
                                      "\r\n\r\n" + body;
                http_answer a = parse_answer(::exchange(port, request));
                wrong += a.status != 201 && a.status != 200;
                break;
            }
            default: {
                std::string uri = "/uploads/c" + std::to_string(id) + "-" + std::to_string(i - 1) + ".txt";
                std::string request = "DELETE " + uri + " HTTP/1.1\r\n" +
                                      digest_authorization(port, "DELETE", uri, user, realm, password) +
                                      "Connection: close\r\n\r\n";
                http_answer a = parse_answer(::exchange(port, request));
                wrong += a.status != 200 && a.status != 500;
                break;
            }
        }
    }
    return wrong;
}

void fill_root(const temp_folder& root) {
    root.write("big.bin", std::string(200000, 'b'));
    for (size_t i = 0; i < 40; ++i) root.write("files/f" + std::to_string(i) + (i % 2 ? ".txt" : ".png"), std::string(i * 10, 'x'));
    root.make_folder("uploads");
}

TEST(concurrency, mixed_clients_are_all_served) {
    temp_folder side;
    test_server server(write_options(side));
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    fill_root(server.root());

    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int id = 0; id < 12; ++id) {
        clients.emplace_back([&, id] { wrong += client_round(server.port(), id, 15); });
    }
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(wrong.load(), 0);

    // The server still answers after the load.
    EXPECT_EQ(parse_answer(exchange(server.port(), "GET /big.bin HTTP/1.1\r\n\r\n")).status, 200);
}

TEST(concurrency, stop_while_clients_run_ends_every_thread) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        temp_folder side;
        auto server = std::make_unique<test_server>(write_options(side));
        ASSERT_NE(server->context(), nullptr) << server->start_error();
        fill_root(server->root());
        int port = server->port();

        std::atomic<bool> go{true};
        std::vector<std::thread> clients;
        for (int id = 0; id < 8; ++id) {
            clients.emplace_back([&, id] {
                // Answers stop once the server is gone; the clients only must not hang.
                for (int i = 0; i < 20 && go; ++i) client_round(port, id, 1 + i % 3);
            });
        }
        // Let some requests through, then stop in the middle of the traffic.
        for (int i = 0; i < 5; ++i) ::exchange(port, "GET /files/ HTTP/1.1\r\nConnection: close\r\n\r\n", 2000);
        server->stop();
        go = false;
        for (std::thread& t : clients) t.join();
    }
}

}  // namespace
