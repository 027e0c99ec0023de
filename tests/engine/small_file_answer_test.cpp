// A small file served again and again: its answers stay those of a file opened each time, and a
// rewrite that keeps its size and modification time is seen at once.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

using namespace zelvio;

namespace {

#ifndef _WIN32

std::string fetch(int port, const char* target, const char* headers = "") {
    return ::exchange(port, std::string("GET ") + target + " HTTP/1.1\r\nHost: a\r\n" + headers +
                              "Connection: close\r\n\r\n");
}

// Waits until files just written count as left alone, so that the server keeps their bytes.
void let_settle() { std::this_thread::sleep_for(std::chrono::milliseconds(2300)); }

TEST(small_file_answers, a_rewrite_in_place_is_served_at_once) {
    test_server server({"enable_keep_alive", "yes"});
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    // Both versions carry the same modification time: only the change time tells them apart.
    const timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
    std::string file = server.root().write("page.txt", "first version");
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    let_settle();
    for (int i = 0; i < 4; ++i) ASSERT_EQ(parse_answer(fetch(server.port(), "/page.txt")).body, "first version");

    server.root().write("page.txt", "other version");
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(parse_answer(fetch(server.port(), "/page.txt")).body, "other version");
}

TEST(small_file_answers, a_text_compressed_on_the_fly_keeps_its_framing) {
    test_server server({"compress", "yes"});
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    server.root().write("notes.txt", std::string(4000, 'n'));
    let_settle();
    for (int i = 0; i < 3; ++i) {
        http_answer answer = parse_answer(fetch(server.port(), "/notes.txt", "Accept-Encoding: gzip\r\n"));
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.header("Content-Encoding"), "gzip");
        EXPECT_EQ(answer.header("Transfer-Encoding"), "chunked");
        EXPECT_FALSE(answer.has_header("Content-Length"));
    }
}

#endif

}  // namespace
