// Headers added to every answer: cross_origin_isolation and extra_headers reach file, range, error,
// listing, redirect, OPTIONS, login, WebDAV and memory answers, and bad values stop the start.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// These three values must agree wherever they are used: start() hashes them into both password
// files and names the realm as authentication_domain, and every_answer() signs its PUT with them.
constexpr char realm[] = "headers.test";
constexpr char user[] = "writer";
constexpr char password[] = "pw";
const std::string memory_text = "from memory";

// Matches by ending, so the folder in front of /memory.txt does not matter. The length is tested
// first because a path shorter than the 11-character suffix would make the pointer arithmetic
// start before the string. The size is set only on a match, and the returned bytes stay valid
// because memory_text lives as long as the program.
const char* serve_from_memory(const connection*, const char* path, size_t* size) {
    const char suffix[] = "/memory.txt";
    size_t length = std::strlen(path);
    if (length < sizeof suffix - 1 || std::strcmp(path + length - (sizeof suffix - 1), suffix) != 0) return nullptr;
    *size = memory_text.size();
    return memory_text.data();
}

const server_hooks memory_hooks{.on_open_file = serve_from_memory};

// Compared as parsed name and value pairs: one test expects all of them on every answer, another
// expects none when the option is absent.
const std::vector<std::pair<std::string, std::string>> isolation = {
    {"Cross-Origin-Opener-Policy", "same-origin"},
    {"Cross-Origin-Embedder-Policy", "require-corp"},
    {"Cross-Origin-Resource-Policy", "cross-origin"},
};

// A test calls start() first, since every_answer() uses the server it creates. The options under
// test go in through start(), and the answers come back labelled, so a failed check can tell which
// kind of answer broke.
class response_headers : public ::testing::Test {
protected:
    void start(std::vector<std::string> options) {
        // The digest password entry is user:realm:hash, where the hash is the MD5 of
        // user:realm:password, so the same line serves the PUT file and the folder's .htpasswd.
        std::string ha1 = digest_md5_hex(std::string(user) + ":" + realm + ":" + password);
        std::string password_file = passwords_.write("write.pw", std::string(user) + ":" + realm + ":" + ha1 + "\n");
        options.insert(options.end(), {"put_delete_auth_file", password_file, "authentication_domain", realm});
        server_ = std::make_unique<test_server>(std::move(options), &memory_hooks);
        ASSERT_NE(server_->context(), nullptr) << server_->start_error();
        server_->root().write("page.html", "<p>hello</p>");
        server_->root().write("docs/a.txt", "a");
        // This file puts the folder under digest login, so the request for secret.txt without
        // credentials is answered 401.
        server_->root().write("locked/.htpasswd", std::string(user) + ":" + realm + ":" + ha1 + "\n");
        server_->root().write("locked/secret.txt", "s");
    }

    // Every kind of answer the server gives, by name.
    std::vector<std::pair<std::string, http_answer>> every_answer() {
        int port = server_->port();
        auto ask = [port](const std::string& bytes) { return parse_answer(exchange(port, bytes)); };
        std::string put_uri = "/uploaded.txt";
        // The tests pick answers by position (0 file, 4 memory, 8 listing) and pair the whole list
        // with a table of statuses, so a new kind must be added to both in the same place. The
        // page is 12 bytes long: bytes 0-1 give a 206, while a range from 999 lies past the end
        // and gives a 416. The initializers run in order, so the PUT comes last and creates its
        // file, hence 201.
        std::vector<std::pair<std::string, http_answer>> answers = {
            {"file", ask("GET /page.html HTTP/1.1\r\n\r\n")},
            {"head", ask("HEAD /page.html HTTP/1.1\r\n\r\n")},
            {"range", ask("GET /page.html HTTP/1.1\r\nRange: bytes=0-1\r\n\r\n")},
            {"unsatisfiable", ask("GET /page.html HTTP/1.1\r\nRange: bytes=999-\r\n\r\n")},
            {"memory", ask("GET /memory.txt HTTP/1.1\r\n\r\n")},
            {"not found", ask("GET /missing HTTP/1.1\r\n\r\n")},
            {"not modified", ask("GET /page.html HTTP/1.1\r\nIf-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n\r\n")},
            {"unreadable request", ask("NONSENSE\r\n\r\n")},
            {"listing", ask("GET /docs/ HTTP/1.1\r\n\r\n")},
            {"folder redirect", ask("GET /docs HTTP/1.1\r\n\r\n")},
            {"options", ask("OPTIONS / HTTP/1.1\r\n\r\n")},
            {"login", ask("GET /locked/secret.txt HTTP/1.1\r\n\r\n")},
            {"propfind", ask("PROPFIND /docs/ HTTP/1.1\r\nDepth: 0\r\n\r\n")},
            {"put", ask("PUT " + put_uri + " HTTP/1.1\r\n" +
                        digest_authorization(port, "PUT", put_uri, user, realm, password) +
                        "Content-Length: 2\r\n\r\nhi")},
        };
        return answers;
    }

    // Declared before the server so that it is destroyed after it: the password file exists for as
    // long as the server does.
    temp_folder passwords_;
    std::unique_ptr<test_server> server_;
};

TEST_F(response_headers, isolation_and_extra_headers_reach_every_answer) {
    // The value mixes the accepted forms: LF and CRLF line ends, no blank or several around a
    // value, an empty value and an empty last line. Outer blanks are trimmed, X-Empty is still
    // sent, and the empty line adds no header.
    start({"cross_origin_isolation", "yes", "extra_headers",
           "Service-Worker-Allowed:/\nPermissions-Policy:  camera=(), geolocation=()  \r\nX-Empty:\n\n"});
    // One string for the whole block, so the search also proves that the isolation headers come
    // first and that nothing stands between the lines.
    const std::string added =
        "Cross-Origin-Opener-Policy: same-origin\r\nCross-Origin-Embedder-Policy: require-corp\r\n"
        "Cross-Origin-Resource-Policy: cross-origin\r\nService-Worker-Allowed: /\r\n"
        "Permissions-Policy: camera=(), geolocation=()\r\nX-Empty: \r\n";
    for (const auto& [kind, answer] : every_answer()) {
        ASSERT_TRUE(answer.valid) << kind;
        // Once each, in the order given, inside the head.
        size_t at = answer.head.find(added);
        EXPECT_NE(at, std::string::npos) << kind << "\n" << answer.head;
        // If the block was missing, at is npos and at + 1 wraps to 0; this search then finds
        // nothing either, and only the check above fails.
        EXPECT_EQ(answer.head.find(added, at + 1), std::string::npos) << kind;
        EXPECT_EQ(answer.head.substr(answer.head.size() - 4), "\r\n\r\n") << kind;
    }
}

TEST_F(response_headers, answers_keep_their_bodies_and_lengths) {
    start({"cross_origin_isolation", "yes"});
    auto answers = every_answer();
    for (const auto& [kind, answer] : answers) {
        for (const auto& [name, value] : isolation) EXPECT_EQ(answer.header(name), value) << kind << " " << name;
        // A HEAD answer may declare the length of a body it does not carry, so it is left out, as
        // are answers without the header.
        if (answer.has_header("Content-Length") && kind != "head") {
            EXPECT_EQ(answer.header("Content-Length"), std::to_string(answer.body.size())) << kind;
        }
    }
    EXPECT_EQ(answers[0].second.body, "<p>hello</p>");
    EXPECT_EQ(answers[4].second.body, memory_text);
    // Checking the first 15 and the last 7 characters shows that the listing was neither shifted
    // nor cut short.
    EXPECT_EQ(answers[8].second.body.substr(0, 15), "<!DOCTYPE html>");
    EXPECT_EQ(answers[8].second.body.substr(answers[8].second.body.size() - 7), "</html>");
}

TEST_F(response_headers, none_by_default) {
    start({});
    // In the order of every_answer(): for instance, the seventh entry, 304, belongs to "not
    // modified" and the eighth, 500, to the unreadable request.
    const int statuses[] = {200, 200, 206, 416, 200, 404, 304, 500, 200, 301, 200, 401, 207, 201};
    auto answers = every_answer();
    // Fatal, because the loop below indexes statuses by the number of answers and would otherwise
    // read past its end.
    ASSERT_EQ(answers.size(), std::size(statuses));
    for (size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i].second.status, statuses[i]) << answers[i].first;
    for (const auto& [kind, answer] : answers) {
        for (const auto& [name, value] : isolation) EXPECT_FALSE(answer.has_header(name)) << kind << " " << name;
    }
    // The error answer stays byte for byte what it was.
    EXPECT_EQ(exchange(server_->port(), "GET /missing HTTP/1.1\r\n\r\n"),
              error_response_bytes(404, "Not Found", "File not found"));
}

TEST(response_headers_start, refused_values_stop_the_start) {
    struct refused_case {
        std::vector<std::string> options;
        std::string error;
    };
    // The message quotes only the refused entry: in "X-A:1\nBad Name:2" the first line passes and
    // the second is named. A lone CR does not separate entries, so "X-A:1\rX-B:2" is one header
    // with a bad value. The last case shows that YES counts as yes and that header names are
    // compared without regard to case.
    const refused_case cases[] = {
        {{"cross_origin_isolation", "maybe"}, "cross_origin_isolation: maybe: use yes or no"},
        {{"extra_headers", "NoColon"}, "extra_headers: NoColon: use NAME:VALUE"},
        {{"extra_headers", "X-A:1\nBad Name:2"},
         "extra_headers: Bad Name:2: the name may hold only letters, digits and !#$%&'*+-.^_`|~"},
        {{"extra_headers", "X-A:1\rX-B:2"}, "extra_headers: X-A:1\rX-B:2: the value may not hold CR, LF, NUL or other control characters"},
        {{"extra_headers", "Content-Type:text/html"}, "extra_headers: Content-Type:text/html: the server sets this header itself"},
        {{"extra_headers", "Transfer-Encoding:chunked"},
         "extra_headers: Transfer-Encoding:chunked: the server sets this header itself"},
        {{"cross_origin_isolation", "YES", "extra_headers", "cross-origin-opener-policy:unsafe-none"},
         "extra_headers: cross-origin-opener-policy:unsafe-none: cross_origin_isolation sends this header"},
    };
    for (const refused_case& c : cases) {
        std::vector<std::string> options = c.options;
        // Port 0 lets the system choose a free port, so a port already in use cannot replace the
        // expected error.
        options.insert(options.end(), {"listening_ports", "127.0.0.1:0"});
        std::string error;
        server_context* ctx = try_start(options, &error);
        EXPECT_EQ(ctx, nullptr) << c.error;
        if (ctx != nullptr) stop_server(ctx);
        EXPECT_EQ(error, c.error);
    }
    // Isolation off: the embedding program may send its own isolation policy.
    std::string error;
    // The same kind of header that is refused beside isolation is accepted here, and "No" shows
    // that the case of the value does not matter.
    server_context* ctx = try_start({"listening_ports", "127.0.0.1:0", "cross_origin_isolation", "No", "extra_headers",
                                     "Cross-Origin-Embedder-Policy:credentialless"},
                                    &error);
    EXPECT_NE(ctx, nullptr) << error;
    stop_server(ctx);
}

}  // namespace
