// Plain HTTP on a TLS port: telling it from a TLS record, and the redirect answer.
#include "engine/security/plain_http_redirect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zelvio;
using namespace zelvio::engine;

TEST(plain_http_redirect, first_bytes) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"GET / HTTP/1.1\r\n", true},
        {"G", true},  // too early to tell; capitals are never a TLS record
        {"PROPFIND ", true},
        {"OPTIONS * HTTP/1.1", true},
        {std::string("\x16\x03\x01\x02\x00", 5), false},  // a TLS handshake record
        {std::string("\x15\x03\x03", 3), false},
        {"get / HTTP/1.1", false},
        {"GET/ HTTP/1.1", false},
        {" GET /", false},
        {"ABCDEFGHIJKLMNOPQ /", false},  // longer than any method
        {"", false},
    };
    for (const auto& [bytes, plain] : cases) EXPECT_EQ(looks_like_plain_http(bytes), plain) << bytes;
}

TEST(plain_http_redirect, answer_to_a_head) {
    auto answer = [](const std::string& location) {
        return "HTTP/1.1 301 Moved Permanently\r\nLocation: " + location +
               "\r\nContent-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    };
    struct row {
        std::string head;
        int port;
        std::string location;  // "" = no answer
    };
    const std::vector<row> cases = {
        {"GET /tour.html?x=1 HTTP/1.1\r\nHost: 192.168.1.20:52814\r\n\r\n", 52814, "https://192.168.1.20:52814/tour.html?x=1"},
        {"GET / HTTP/1.1\r\nUser-Agent: x\r\nhost: Phone.Local:8080\r\n\r\n", 8080, "https://Phone.Local:8080/"},
        // The port is the one the request came to, whatever the Host says; 443 is left out.
        {"GET /a HTTP/1.1\r\nHost: example.test:1\r\n\r\n", 8443, "https://example.test:8443/a"},
        {"GET /a HTTP/1.1\r\nHost: example.test\r\n\r\n", 443, "https://example.test/a"},
        {"HEAD /a HTTP/1.0\r\n\r\n", 9000, "https://10.0.0.1:9000/a"},
        {"GET /a HTTP/1.1\r\nHost: [::1]:9000\r\n\r\n", 9000, "https://[::1]:9000/a"},
        // A Host that could carry anything into the Location gives way to the local address.
        {"GET /a HTTP/1.1\r\nHost: evil.test/x\r\n\r\n", 9000, "https://10.0.0.1:9000/a"},
        {"GET /a HTTP/1.1\r\nHost: a b\r\n\r\n", 9000, "https://10.0.0.1:9000/a"},
        {"GET /a HTTP/1.1\r\nHost: [::1\r\n\r\n", 9000, "https://10.0.0.1:9000/a"},
        {"GET /a HTTP/1.1\r\nHost:\r\n\r\n", 9000, "https://10.0.0.1:9000/a"},
        // Targets: bytes a header must not hold raw are encoded; other forms become a path.
        {"GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n", 9000, "https://10.0.0.1:9000/caf%C3%A9"},
        {"GET http://other.test/p/q HTTP/1.1\r\n\r\n", 9000, "https://10.0.0.1:9000/p/q"},
        {"OPTIONS * HTTP/1.1\r\n\r\n", 9000, "https://10.0.0.1:9000/"},
        {"GET / HTTP/1.1\n\n", 9000, "https://10.0.0.1:9000/"},
        // Not a request line: no answer at all.
        {"GET /\r\n\r\n", 9000, ""},
        {"GET / FTP/1.0\r\n\r\n", 9000, ""},
        {"get / HTTP/1.1\r\n\r\n", 9000, ""},
    };
    for (const row& c : cases) {
        const std::string got = https_redirect_answer(c.head, "10.0.0.1", c.port);
        EXPECT_EQ(got, c.location.empty() ? "" : answer(c.location)) << c.head;
    }
}
