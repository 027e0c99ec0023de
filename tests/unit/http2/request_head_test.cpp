// A stream's request fields as the HTTP/1.1 head the parser reads, and the fields that make a
// request malformed.
#include "engine/http2/request_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zelvio::engine::http2;

namespace {

using fields = std::vector<request_field>;

// A well-formed GET that the cases extend. The port and the query are there to show that both
// reach the head unchanged.
const fields base = {{":method", "GET"}, {":scheme", "https"}, {":authority", "host:8080"}, {":path", "/a?b"}};

// Takes the list by value, so base itself never changes. The additions go last, after the
// pseudo-header fields, which keeps regular fields in a legal place and makes an added :path a
// second one.
fields with(fields list, const std::vector<request_field>& more) {
    list.insert(list.end(), more.begin(), more.end());
    return list;
}

// Compares the whole text, so order, letter case and the closing blank line all count. A field
// taken from :authority is written "Host", while one the client sent keeps its lower-case name.
TEST(translate_request_head, writes_the_head_the_parser_reads) {
    struct head_case {
        const char* what;
        fields input;
        // Whether the request ends with its header fields. It decides the PUT cases: true without
        // a length adds "Content-Length: 0", while false adds nothing, since the length is not
        // known yet.
        bool ends_stream;
        const char* head;
    };
    // Cookie fields are joined with "; " at the place of the first: a=1, accept, b=2 gives
    // "cookie: a=1; b=2" and then accept. A host equal to :authority is dropped so that the head
    // has one Host line, and CONNECT puts its authority where other methods have the path.
    const head_case cases[] = {
        {"authority as Host, fields in order", with(base, {{"accept", "*/*"}, {"user-agent", "t"}}), true,
         "GET /a?b HTTP/1.1\r\nHost: host:8080\r\naccept: */*\r\nuser-agent: t\r\n\r\n"},
        {"cookies joined where the first was", with(base, {{"cookie", "a=1"}, {"accept", "x"}, {"cookie", "b=2"}}), true,
         "GET /a?b HTTP/1.1\r\nHost: host:8080\r\ncookie: a=1; b=2\r\naccept: x\r\n\r\n"},
        {"host alone stays", {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {"host", "h"}}, true,
         "GET / HTTP/1.1\r\nhost: h\r\n\r\n"},
        {"host equal to authority once", with(base, {{"host", "host:8080"}}), true,
         "GET /a?b HTTP/1.1\r\nHost: host:8080\r\n\r\n"},
        {"te trailers kept", with(base, {{"te", "trailers"}}), true,
         "GET /a?b HTTP/1.1\r\nHost: host:8080\r\nte: trailers\r\n\r\n"},
        {"PUT without a body states its length",
         {{":method", "PUT"}, {":scheme", "https"}, {":authority", "h"}, {":path", "/f"}}, true,
         "PUT /f HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"},
        {"PUT with a body keeps what it said",
         {{":method", "PUT"}, {":scheme", "https"}, {":authority", "h"}, {":path", "/f"}, {"content-length", "5"}},
         false, "PUT /f HTTP/1.1\r\nHost: h\r\ncontent-length: 5\r\n\r\n"},
        {"PUT with a body of unknown length", {{":method", "PUT"}, {":scheme", "https"}, {":authority", "h"}, {":path", "/f"}},
         false, "PUT /f HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"OPTIONS *", {{":method", "OPTIONS"}, {":scheme", "https"}, {":authority", "h"}, {":path", "*"}}, true,
         "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"CONNECT names its authority", {{":method", "CONNECT"}, {":authority", "h:443"}}, true,
         "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n"},
        {"empty value", with(base, {{"x-empty", ""}}), true, "GET /a?b HTTP/1.1\r\nHost: host:8080\r\nx-empty: \r\n\r\n"},
    };
    for (const head_case& c : cases) {
        request_head head = translate_request_head(c.input, c.ends_stream);
        // refusal may be null when the head is ok, so the message puts an empty string in its
        // place. EXPECT rather than ASSERT lets the remaining cases run after a failure.
        EXPECT_TRUE(head.ok) << c.what << ": " << (head.refusal != nullptr ? head.refusal : "");
        EXPECT_EQ(head.text, c.head) << c.what;
    }
    // The caller learns of HEAD from this flag and need not parse the text again. The request is
    // built from an empty list because adding to base would give it a second :method.
    EXPECT_TRUE(translate_request_head(with({}, {{":method", "HEAD"}, {":scheme", "https"}, {":path", "/"}}), true).head_method);
    EXPECT_FALSE(translate_request_head(base, true).head_method);
}

// Each case must be refused with a reason. Several guard the text form itself: HTTP/2 carries
// lengths, so a value may hold bytes that an HTTP/1.1 head would take as structure.
TEST(translate_request_head, refuses_malformed_requests) {
    struct refusal_case {
        const char* what;
        fields input;
    };
    // The value "a\nInjected: 1" would become a line of its own in the head, and the path "/a
    // HTTP/1.0" would put a second version in the request line. The NUL case states its length of
    // 3, because a plain literal would end at "a". Two host fields are refused even when equal,
    // unlike one host that repeats :authority.
    const refusal_case cases[] = {
        {"pseudo-header after a regular field", {{":method", "GET"}, {":scheme", "https"}, {"accept", "x"}, {":path", "/"}}},
        {":method twice", {{":method", "GET"}, {":method", "GET"}, {":scheme", "https"}, {":path", "/"}}},
        {":path twice", with(base, {{":path", "/b"}})},
        {"unknown pseudo-header", {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":protocol", "x"}}},
        {"response pseudo-header", {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":status", "200"}}},
        {"no :method", {{":scheme", "https"}, {":path", "/"}}},
        {"no :scheme", {{":method", "GET"}, {":path", "/"}}},
        {"no :path", {{":method", "GET"}, {":scheme", "https"}}},
        {"empty :path", {{":method", "GET"}, {":scheme", "https"}, {":path", ""}}},
        {"CONNECT with :path", {{":method", "CONNECT"}, {":authority", "h:1"}, {":path", "/"}}},
        {"CONNECT without :authority", {{":method", "CONNECT"}}},
        {"upper-case name", with(base, {{"Accept", "x"}})},
        {"blank in a name", with(base, {{"a b", "x"}})},
        {"colon in a regular name", with(base, {{"a:b", "x"}})},
        {"empty name", with(base, {{"", "x"}})},
        {"connection", with(base, {{"connection", "keep-alive"}})},
        {"keep-alive", with(base, {{"keep-alive", "5"}})},
        {"proxy-connection", with(base, {{"proxy-connection", "x"}})},
        {"transfer-encoding", with(base, {{"transfer-encoding", "chunked"}})},
        {"upgrade", with(base, {{"upgrade", "h2c"}})},
        {"te other than trailers", with(base, {{"te", "gzip"}})},
        {"CR in a value", with(base, {{"x", "a\rb"}})},
        {"LF in a value", with(base, {{"x", "a\nInjected: 1"}})},
        {"NUL in a value", with(base, {{"x", std::string_view("a\0b", 3)}})},
        {"tab in a value (the head reader takes none)", with(base, {{"x", "a\tb"}})},
        {"leading blank", with(base, {{"x", " a"}})},
        {"trailing blank", with(base, {{"x", "a "}})},
        {"LF in :path", {{":method", "GET"}, {":scheme", "https"}, {":path", "/a\r\nX: y"}}},
        {"blank in :path", {{":method", "GET"}, {":scheme", "https"}, {":path", "/a HTTP/1.0"}}},
        {"blank in :method", {{":method", "GET /x"}, {":scheme", "https"}, {":path", "/"}}},
        {"host differs from :authority", with(base, {{"host", "other"}})},
        {"host twice", {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"host", "a"}, {"host", "a"}}},
    };
    for (const refusal_case& c : cases) {
        // ends_stream is true throughout: none of these refusals depends on a body to come.
        request_head head = translate_request_head(c.input, true);
        // On a failure the text that was produced is printed, which shows how the bad field came
        // through.
        EXPECT_FALSE(head.ok) << c.what << " gave " << head.text;
        // The success test allows a null refusal, but a refused request has to say why.
        EXPECT_NE(head.refusal, nullptr) << c.what;
    }
}

}  // namespace
