// A request head must arrive whole within request_timeout_ms of the moment the server starts
// waiting for it, however the bytes trickle in.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/test_support.h"

namespace {

TEST(slow_client, a_trickled_head_is_cut_off_at_the_deadline) {
    test_server server({"request_timeout_ms", "500"});
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    server.root().write("a.txt", "served");

    raw_client client(server.port());
    // Forty bytes, one every 100 ms: each byte comes well within the per-receive time-out, the
    // whole head would take four seconds.
    const std::string head = "GET /a.txt HTTP/1.1\r\nX-Padding: 123456\r\n\r\n";
    std::string answer;
    for (char c : head) {
        if (!client.send(std::string(1, c))) break;
        answer += client.receive(SIZE_MAX, 100);
        if (!answer.empty()) break;
    }
    answer += client.receive_all(2000);
    http_answer parsed = parse_answer(answer);
    EXPECT_EQ(parsed.status, 500) << answer;
    EXPECT_EQ(parsed.body, "Error 500: Server Error\nClient closed connection");

    // The worker is free again.
    EXPECT_EQ(parse_answer(exchange(server.port(), "GET /a.txt HTTP/1.1\r\n\r\n")).body, "served");
}

TEST(slow_client, a_head_in_several_pieces_within_the_deadline_is_served) {
    test_server server({"request_timeout_ms", "10000", "enable_keep_alive", "yes"});
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    server.root().write("a.txt", "served");

    raw_client client(server.port());
    for (const char* piece : {"GET /a.t", "xt HTTP/1.1\r\n", "Host: x\r\n", "\r\n"}) {
        ASSERT_TRUE(client.send(piece));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(parse_answer(client.receive_response()).body, "served");
    // The next request on the kept-alive connection gets the whole time-out again.
    ASSERT_TRUE(client.send("GET /a.txt HTTP/1.1\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(parse_answer(client.receive_response()).body, "served");
}

}  // namespace
