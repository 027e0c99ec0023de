// The engine's HTTP/1.1 answer heads as HTTP/2 header fields.
#include "engine/http2/answer_head.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace zelvio::engine::http2;

namespace {

using pairs = std::vector<std::pair<std::string, std::string>>;

struct translation {
    bool ok;
    int status;
    pairs fields;
};

// The fields point into the head: copied out while it is here.
translation translated(std::string head) {
    answer_head out;
    bool ok = translate_answer_head(head, &out);
    translation result{ok, out.status, {}};
    for (const answer_field& f : out.fields) result.fields.emplace_back(f.name, f.value);
    return result;
}

TEST(translate_answer_head, status_and_fields_without_connection_ones) {
    struct head_case {
        const char* head;
        int status;
        pairs fields;
    };
    const head_case cases[] = {
        {"HTTP/1.1 200 OK\r\nDate: Thu, 01 Jan 2026 00:00:00 GMT\r\nContent-Type: text/html\r\n"
         "Content-Length: 5\r\nConnection: keep-alive\r\nAccept-Ranges: bytes\r\n\r\n",
         200,
         {{"date", "Thu, 01 Jan 2026 00:00:00 GMT"}, {"content-type", "text/html"}, {"content-length", "5"},
          {"accept-ranges", "bytes"}}},
        {"HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\nKeep-Alive: timeout=5\r\nProxy-Connection: x\r\n"
         "Transfer-Encoding: chunked\r\nUpgrade: h2c\r\n\r\n",
         304,
         {{"etag", "\"x\""}}},
        // Fields a Connection header names are this connection's too.
        {"HTTP/1.1 401 Unauthorized\r\nConnection: close, X-Hop\r\nX-Hop: 1\r\nWWW-Authenticate: Digest a=b, c=d\r\n\r\n",
         401,
         {{"www-authenticate", "Digest a=b, c=d"}}},
        {"HTTP/1.0 404 Not Found\nContent-Length: 0\n\n", 404, {{"content-length", "0"}}},
        {"HTTP/1.1 100 Continue\r\n\r\n", 100, {}},
        {"HTTP/1.1 207 Multi-Status\r\nX-Dup: 1\r\nx-dup: 2\r\nX-Spaces:   v  \r\n\r\n", 207,
         {{"x-dup", "1"}, {"x-dup", "2"}, {"x-spaces", "v"}}},
        {"HTTP/1.1 200\r\n\r\n", 200, {}},
    };
    for (const head_case& c : cases) {
        translation head = translated(c.head);
        EXPECT_TRUE(head.ok) << c.head;
        EXPECT_EQ(head.status, c.status) << c.head;
        EXPECT_EQ(head.fields, c.fields) << c.head;
    }
    for (const char* bad : {"", "HTTP/2 200 OK\r\n\r\n", "HTTP/1.1 20 OK\r\n\r\n", "HTTP/1.1 2000 OK\r\n\r\n",
                            "HTTP/1.1 099 x\r\n\r\n", "garbage\r\n\r\n", "HTTP/1.1 200 OK\r\nno colon\r\n\r\n",
                            "HTTP/1.1 200 OK\r\n: empty name\r\n\r\n"}) {
        EXPECT_FALSE(translated(bad).ok) << bad;
    }
}

TEST(answer_head_length, finds_the_empty_line) {
    EXPECT_EQ(answer_head_length("HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody"), 25u);
    EXPECT_EQ(answer_head_length("HTTP/1.1 200 OK\nA: b\n\nbody"), 22u);
    EXPECT_EQ(answer_head_length("HTTP/1.1 200 OK\r\nA: b\r\n\r"), 0u);
    EXPECT_EQ(answer_head_length("HTTP/1.1 200 OK\r\n"), 0u);
}

TEST(answer_has_no_content, by_status_and_method) {
    EXPECT_TRUE(answer_has_no_content(100, false));
    EXPECT_TRUE(answer_has_no_content(204, false));
    EXPECT_TRUE(answer_has_no_content(304, false));
    EXPECT_TRUE(answer_has_no_content(200, true));
    EXPECT_FALSE(answer_has_no_content(200, false));
    EXPECT_FALSE(answer_has_no_content(404, false));
}

}  // namespace
