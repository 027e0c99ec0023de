// File responses on a real server: the header block byte for byte, HEAD, byte ranges, the no-cache
// and cross-origin headers, conditional requests, content from memory, extra content types and
// files beyond 4 GiB.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// Requests go over a socket to a server the fixture starts for the test, and the raw answers are
// compared with heads built here as text. Files written through the fixture get one fixed
// modification time, so their Last-Modified value and tag are known in advance and mainly the Date
// has to be masked. start comes first in a fixture test, because it creates both the server and
// the folder that write fills. The last test stands outside the fixture, since each of its cases
// needs a server with its own options.
constexpr long long fixed_mtime = 1700000000;  // 0x6553f100
// The same instant as fixed_mtime; the literal tags starting with 6553f100 in the tests depend on
// it too, so all three change together.
const std::string fixed_date = "Tue, 14 Nov 2023 22:13:20 GMT";
const std::string memory_css = "body{color:red}";

// Matches on the end of the path, so whatever folder precedes /mem/style.css does not matter. The
// returned pointer leads into a constant that lives as long as the program, and *size is written
// only on a match.
const char* serve_from_memory(const connection*, const char* path, size_t* size) {
    size_t length = std::strlen(path);
    const char suffix[] = "/mem/style.css";
    // sizeof counts the terminating zero, hence the 1 taken off: the suffix is 14 characters. The
    // length test comes first because a shorter path would make the pointer start before the
    // string.
    if (length < sizeof suffix - 1 || std::strcmp(path + length - (sizeof suffix - 1), suffix) != 0) return nullptr;
    *size = memory_css.size();
    return memory_css.data();
}

const server_hooks memory_hooks{.on_open_file = serve_from_memory};

// Steps of 7 through 26 letters visit every letter before repeating: A, H, O, V, C and so on. A
// range that is off by one therefore yields different text, while a shift by exactly 26 would look
// the same.
std::string pattern_text(size_t size) {
    std::string text(size, ' ');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('A' + (i * 7) % 26);
    return text;
}

// The head with the Date value replaced by "DATE", after checking that it is an HTTP date.
std::string head_without_date(const http_answer& answer, std::string* date = nullptr) {
    static const std::regex date_line("\r\nDate: ([A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT)\r\n");
    std::smatch match;
    // Without a valid date the result is a text that equals no expected head, so the comparison
    // fails and prints the head that was received.
    if (!std::regex_search(answer.head, match, date_line)) return "no date in: " + answer.head;
    if (date != nullptr) *date = match[1].str();
    return match.prefix().str() + "\r\nDate: DATE\r\n" + match.suffix().str();
}

// The tag comes without its quotes, and length is the number of bytes announced for this answer,
// not the file size. The two optional parts bring their own line ends, because they are pasted in
// as they are; the last line end closes the head with its empty line.
std::string file_head(int status, const std::string& reason, const std::string& tag, const std::string& type,
                      long long length, const std::string& extra_before_type = "",
                      const std::string& content_range = "", const std::string& last_modified = fixed_date) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nDate: DATE\r\nLast-Modified: " + last_modified +
           "\r\nEtag: \"" + tag + "\"\r\n" + extra_before_type + "Content-Type: " + type +
           "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\nAccept-Ranges: bytes\r\n" +
           content_range + "\r\n";
}

class file_response : public ::testing::Test {
protected:
    // Options are a flat list of name followed by value. The function returns nothing because
    // ASSERT_NE can only be used in a void function.
    void start(std::vector<std::string> options = {}) {
        server_ = std::make_unique<test_server>(std::move(options), &memory_hooks);
        ASSERT_NE(server_->context(), nullptr) << server_->start_error();
        // The files are written after the server has started, as the folder belongs to the server
        // object.
        write("f.txt", pattern_text(1000));
        write("empty.txt", "");
        write("app.js", "var x;");
        write("page.html", "<p>");
        write("pic.png", "PNG");
    }
    void write(const std::string& name, const std::string& content) {
        std::string path = server_->root().write(name, content);
        // Access and modification time are both set, and only after the content is written, since
        // writing would move the modification time again. With 1000 bytes the tag becomes
        // 6553f100.1000: the time in hex, a dot, the size in decimal.
        timespec times[2] = {{fixed_mtime, 0}, {fixed_mtime, 0}};
        utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
    // Returns the raw bytes of the answer. Each line in headers has to end with its own line
    // break, because only the empty line that ends the request is added here.
    std::string send(const std::string& method, const std::string& target, const std::string& headers = "") {
        return exchange(server_->port(), method + " " + target + " HTTP/1.1\r\n" + headers + "\r\n");
    }
    http_answer get(const std::string& target, const std::string& headers = "") {
        return parse_answer(send("GET", target, headers));
    }
    std::unique_ptr<test_server> server_;
};

TEST_F(file_response, header_block_byte_for_byte) {
    start();
    http_answer answer = get("/f.txt");
    EXPECT_EQ(head_without_date(answer), file_head(200, "OK", "6553f100.1000", "text/plain", 1000));
    EXPECT_EQ(answer.body, pattern_text(1000));

    // HEAD announces the 1000 bytes it does not send, so its head equals that of GET.
    http_answer head = parse_answer(send("HEAD", "/f.txt"));
    EXPECT_EQ(head_without_date(head), file_head(200, "OK", "6553f100.1000", "text/plain", 1000));
    EXPECT_EQ(head.body, "");

    // A file without content still gets a Content-Length line and a tag, both with size 0.
    http_answer empty = get("/empty.txt");
    EXPECT_EQ(head_without_date(empty), file_head(200, "OK", "6553f100.0", "text/plain", 0));
    EXPECT_EQ(empty.body, "");
}

// One Range value and the slice of the 1000-byte file it should yield; a row with status 200
// expects the whole file.
struct range_case {
    const char* range;
    int status;
    const char* content_range;  // without the header name; empty for none
    long long first;
    long long length;
};

TEST_F(file_response, byte_ranges) {
    start();
    const std::string content = pattern_text(1000);
    // An end past the file is cut to the last byte: 900-5000 gives 900-999, 100 bytes. Of several
    // ranges only the first is answered, and an unreadable end counts as open, so 10-x gives 990
    // bytes. A suffix range, another unit, no number or a reversed pair leaves the header without
    // effect, and the answer is a plain 200.
    const std::vector<range_case> cases = {
        {"bytes=0-", 206, "bytes 0-999/1000", 0, 1000},
        {"bytes=100-199", 206, "bytes 100-199/1000", 100, 100},
        {"bytes=900-5000", 206, "bytes 900-999/1000", 900, 100},
        {"bytes=999-", 206, "bytes 999-999/1000", 999, 1},
        {"bytes=5-5", 206, "bytes 5-5/1000", 5, 1},
        {"bytes=0-9,20-29", 206, "bytes 0-9/1000", 0, 10},
        {"bytes=-500", 200, "", 0, 1000},
        {"items=1-2", 200, "", 0, 1000},
        {"bytes=abc", 200, "", 0, 1000},
        {"bytes=200-100", 200, "", 0, 1000},
        {"bytes=10-x", 206, "bytes 10-999/1000", 10, 990},
    };
    for (const range_case& c : cases) {
        http_answer answer = get("/f.txt", std::string("Range: ") + c.range + "\r\n");
        // An empty string in the table has a zero as its first character, so no Content-Range line
        // is expected.
        std::string content_range = *c.content_range ? std::string("Content-Range: ") + c.content_range + "\r\n" : "";
        EXPECT_EQ(head_without_date(answer),
                  file_head(c.status, c.status == 206 ? "Partial Content" : "OK", "6553f100.1000", "text/plain",
                            c.length, "", content_range))
            << c.range;
        EXPECT_EQ(answer.body, content.substr(static_cast<size_t>(c.first), static_cast<size_t>(c.length))) << c.range;
    }
    // A range starting at or after byte 1000 has nothing to send. The last value does not fit in
    // 64 bits and has to end up here as well, not wrap to a small offset. The raw bytes are
    // compared because this answer carries no Date.
    for (const char* range : {"bytes=1000-", "bytes=1000-2000", "bytes=5000-6000", "bytes=99999999999999999999999-"}) {
        EXPECT_EQ(send("GET", "/f.txt", std::string("Range: ") + range + "\r\n"),
                  "HTTP/1.1 416 Requested Range Not Satisfiable\r\nContent-Range: bytes */1000\r\n"
                  "Content-Length: 0\r\nConnection: close\r\n\r\n")
            << range;
    }
    // An empty file has no byte 0, so even the widest range cannot be met and the size is reported
    // as 0.
    EXPECT_EQ(send("GET", "/empty.txt", "Range: bytes=0-\r\n"),
              "HTTP/1.1 416 Requested Range Not Satisfiable\r\nContent-Range: bytes */0\r\n"
              "Content-Length: 0\r\nConnection: close\r\n\r\n");
    http_answer head = parse_answer(send("HEAD", "/f.txt", "Range: bytes=100-199\r\n"));
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.header("Content-Length"), "100");
    EXPECT_EQ(head.body, "");
}

// The first two fields are the arguments for set_no_cache; headers tells whether the no-cache
// lines are expected for this file.
struct no_cache_case {
    int enabled;
    int text_only;
    const char* file;
    const char* type;
    bool headers;
};

TEST_F(file_response, no_cache_and_cors_headers) {
    start();
    // text_only without enabled changes nothing. With both on, the script and the page get the
    // headers and the picture does not; with enabled alone the picture gets them too.
    const std::vector<no_cache_case> cases = {
        {0, 0, "/app.js", "application/x-javascript", false}, {0, 1, "/page.html", "text/html", false},
        {1, 1, "/app.js", "application/x-javascript", true},  {1, 1, "/page.html", "text/html", true},
        {1, 1, "/pic.png", "image/png", false},               {1, 0, "/app.js", "application/x-javascript", true},
        {1, 0, "/page.html", "text/html", true},              {1, 0, "/pic.png", "image/png", true},
    };
    const std::string no_cache = "Cache-Control: no-cache, must-revalidate\r\nPragma: no-cache\r\n";
    const std::string cors = "Access-Control-Allow-Origin: *\r\n";
    // Both settings are changed on the running server, so each request has to see the values set
    // just before it.
    for (int cors_on : {0, 1}) {
        set_cors(server_->context(), cors_on);
        for (const no_cache_case& c : cases) {
            set_no_cache(server_->context(), c.enabled, c.text_only);
            http_answer answer = get(c.file);
            std::string date;
            std::string head = head_without_date(answer, &date);
            // The size part is taken from the answer, for example 6553f100.6 for the six bytes of
            // app.js.
            std::string tag = std::string("6553f100.") + answer.header("Content-Length");
            std::string extra = std::string(c.headers ? no_cache : "") + (cors_on ? cors : "");
            // Under no-cache the Last-Modified repeats the Date.
            std::string expected = file_head(200, "OK", tag, c.type, static_cast<long long>(answer.body.size()), extra,
                                             "", c.headers ? "DATE" : fixed_date);
            // The date holds only letters, digits, spaces, commas and colons, so it can serve as a
            // pattern unescaped. If Last-Modified differed from the Date, nothing would be
            // replaced and the comparison would fail.
            if (c.headers) head = std::regex_replace(head, std::regex("Last-Modified: " + date), "Last-Modified: DATE");
            EXPECT_EQ(head, expected) << c.file << " no_cache " << c.enabled << "/" << c.text_only << " cors " << cors_on;
            // With no-cache on, a matching tag still gets the file.
            http_answer again = get(c.file, "If-None-Match: \"" + tag + "\"\r\n");
            // This follows enabled and not headers: with 1/1 the picture lacks the no-cache lines,
            // yet its matching tag still gets a 200.
            EXPECT_EQ(again.status, c.enabled ? 200 : 304) << c.file;
        }
    }
}

TEST_F(file_response, conditional_requests) {
    start();
    const std::string not_modified = "HTTP/1.1 304 Not Modified\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    struct conditional_case {
        std::string headers;
        bool not_modified;
    };
    // A tag matches in either letter case, but only as a single quoted value: a weak tag, a list,
    // a star or a bare value gets the file. A date matches when it is not before the file's time,
    // so 22:13:20 gives 304 and 22:13:19 gives 200. One matching condition is enough, even when
    // the other one fails.
    const std::vector<conditional_case> cases = {
        {"If-None-Match: \"6553f100.1000\"\r\n", true},
        {"If-None-Match: \"6553F100.1000\"\r\n", true},
        {"if-none-match: \"6553f100.1000\"\r\n", true},
        {"If-None-Match: W/\"6553f100.1000\"\r\n", false},
        {"If-None-Match: \"x\", \"6553f100.1000\"\r\n", false},
        {"If-None-Match: *\r\n", false},
        {"If-None-Match: 6553f100.1000\r\n", false},
        {"If-Modified-Since: " + fixed_date + "\r\n", true},
        {"If-Modified-Since: Tue, 14 Nov 2023 22:13:19 GMT\r\n", false},
        {"If-Modified-Since: Wed, 15 Nov 2023 00:00:00 GMT\r\n", true},
        {"If-Modified-Since: 14 Nov 2023 22:13:20\r\n", true},
        {"If-Modified-Since: yesterday\r\n", false},
        {"If-None-Match: \"other\"\r\nIf-Modified-Since: " + fixed_date + "\r\n", true},
        {"If-None-Match: \"6553f100.1000\"\r\nIf-Modified-Since: yesterday\r\n", true},
    };
    for (const conditional_case& c : cases) {
        std::string raw = send("GET", "/f.txt", c.headers);
        if (c.not_modified) {
            // The whole answer is compared, which also shows that a 304 carries no Date and no
            // Etag.
            EXPECT_EQ(raw, not_modified) << c.headers;
        } else {
            EXPECT_EQ(parse_answer(raw).status, 200) << c.headers;
        }
    }
}

TEST_F(file_response, content_from_memory) {
    start();
    // Memory content has no modification time and counts as time 0, so its tag is 0.15 for the 15
    // bytes and its Last-Modified is the start of 1970.
    const std::string tag = "0." + std::to_string(memory_css.size());
    const std::string epoch = "Thu, 01 Jan 1970 00:00:00 GMT";
    http_answer answer = get("/mem/style.css");
    EXPECT_EQ(head_without_date(answer),
              file_head(200, "OK", tag, "text/css", static_cast<long long>(memory_css.size()), "", "", epoch));
    EXPECT_EQ(answer.body, memory_css);

    // Bytes 5 to 9 are the word color; ranges work on memory content as they do on files.
    http_answer part = get("/mem/style.css", "Range: bytes=5-9\r\n");
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, memory_css.substr(5, 5));
    EXPECT_EQ(part.header("Content-Range"), "bytes 5-9/" + std::to_string(memory_css.size()));
    EXPECT_EQ(parse_answer(send("HEAD", "/mem/style.css")).body, "");

    EXPECT_EQ(get("/mem/style.css", "If-None-Match: \"" + tag + "\"\r\n").status, 304);
    // A text that is no date parses as 0, the time of memory content: still no match.
    EXPECT_EQ(get("/mem/style.css", "If-Modified-Since: soon\r\n").status, 200);
    EXPECT_EQ(get("/mem/style.css", "If-Modified-Since: Wed, 15 Nov 2023 00:00:00 GMT\r\n").status, 304);
}

TEST_F(file_response, a_socket_file_is_not_found) {
    start();
    // A socket file has a status but is no file to serve.
    std::string path = server_->root().path() + "/socket.txt";
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, because the terminating zero has to fit into sun_path as well.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // bind creates the socket file in the folder; nothing needs to listen on it for the path to
    // exist.
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::string raw = send("GET", "/socket.txt");
    close(sock);
    EXPECT_EQ(raw, error_response_bytes(404, "Not Found", "File not found"));
}

TEST_F(file_response, extra_mime_types_are_sent_as_written) {
    // Entries are separated by commas, and a type may itself hold a semicolon and an equals sign.
    // The second entry replaces a type the server already knows, and the third has an empty type.
    start({"extra_mime_types", ".xyz=application/x-special,.txt=text/x-override; charset=utf-8,.abc="});
    write("f.xyz", "xyz");
    write("f.abc", "abc");
    EXPECT_EQ(get("/f.xyz").header("Content-Type"), "application/x-special");
    EXPECT_EQ(get("/f.txt").header("Content-Type"), "text/x-override; charset=utf-8");
    http_answer abc = get("/f.abc");
    // Only status and body are checked for the empty type: the entry must neither stop the server
    // from starting nor keep the file from being served.
    EXPECT_EQ(abc.status, 200);
    EXPECT_EQ(abc.body, "abc");
}

TEST_F(file_response, files_beyond_4_gib) {
    start();
    const long long size = 5LL * 1024 * 1024 * 1024;
    // 1000 bytes past 4 GiB, so an offset cut to 32 bits would become 1000 and read zeros instead
    // of the marker.
    const long long marker_at = 4LL * 1024 * 1024 * 1024 + 1000;
    std::string path = server_->root().path() + "/big.bin";
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate sets the size without writing the content, so on a file system with sparse files
    // only the two markers take up space.
    bool written = ftruncate(fd, size) == 0 && pwrite(fd, "MARKER", 6, marker_at) == 6 &&
                   pwrite(fd, "ENDMRK", 6, size - 6) == 6;
    // Closed before the assertion, which would otherwise leave the test with the descriptor open.
    close(fd);
    ASSERT_TRUE(written);

    // HEAD checks the full size without sending 5 GiB.
    http_answer head = parse_answer(send("HEAD", "/big.bin"));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), std::to_string(size));
    EXPECT_EQ(head.header("Content-Type"), "application/octet-stream");
    // This file keeps its real modification time, so only the size at the end of the tag is known.
    EXPECT_NE(head.header("Etag").find("." + std::to_string(size) + "\""), std::string::npos);

    const std::string range = "bytes=" + std::to_string(marker_at) + "-" + std::to_string(marker_at + 5);
    http_answer marker = get("/big.bin", "Range: " + range + "\r\n");
    EXPECT_EQ(marker.status, 206);
    EXPECT_EQ(marker.body, "MARKER");
    // Turns the request form into the answer form: the equals sign after bytes becomes a space,
    // and the total size follows a slash.
    EXPECT_EQ(marker.header("Content-Range"), range.substr(0, 5) + " " + range.substr(6) + "/" + std::to_string(size));

    http_answer tail = get("/big.bin", "Range: bytes=" + std::to_string(size - 6) + "-\r\n");
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(tail.header("Content-Length"), "6");
    EXPECT_EQ(tail.body, "ENDMRK");

    // The first offset after the last byte is already out of range.
    EXPECT_EQ(parse_answer(send("GET", "/big.bin", "Range: bytes=" + std::to_string(size) + "-\r\n")).status, 416);
}

// Heads with every optional part at once, and one too long for the buffer it is written into: the
// same bytes either way.
TEST(file_response_heads, every_part_and_an_overlong_head) {
    // 11 characters and 2000 semicolons make the 2011 bytes seen in the tags and in Content-Range.
    const std::string script = "var a = 1;\n" + std::string(2000, ';');
    const std::string long_value(1100, 'v');
    struct head_case {
        const char* name;
        bool overlong;
        std::string request;
        std::string expected;  // Date and, under no-cache, Last-Modified read "DATE"
    };
    const std::string parts =
        "Cache-Control: no-cache, must-revalidate\r\nPragma: no-cache\r\nAccess-Control-Allow-Origin: *\r\n"
        "Cross-Origin-Opener-Policy: same-origin\r\nCross-Origin-Embedder-Policy: require-corp\r\n"
        "Cross-Origin-Resource-Policy: cross-origin\r\nX-Zone: a\r\n";
    // The tag is left open so that each case can close it, with .gz before the quote when the
    // answer is compressed.
    const std::string start = "\r\nDate: DATE\r\nLast-Modified: DATE\r\nEtag: \"6553f100.2011";
    const std::string gzip = "Content-Encoding: gzip\r\nVary: Accept-Encoding\r\n";
    // A compressed stream has no known length: HTTP/1.1 gets chunks, HTTP/1.0 gets neither chunks
    // nor a length. The range cases do not ask for gzip and keep a length of 10.
    const std::vector<head_case> cases = {
        {"streamed in chunks", false, "GET /app.js HTTP/1.1\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK" + start + ".gz\"\r\n" + parts + "Content-Type: application/x-javascript\r\n" + gzip +
             "Transfer-Encoding: chunked\r\nConnection: close\r\nAccept-Ranges: bytes\r\n\r\n"},
        {"streamed to the close", false, "GET /app.js HTTP/1.0\r\nAccept-Encoding: gzip\r\n\r\n",
         "HTTP/1.1 200 OK" + start + ".gz\"\r\n" + parts + "Content-Type: application/x-javascript\r\n" + gzip +
             "Connection: close\r\nAccept-Ranges: bytes\r\n\r\n"},
        {"range", false, "GET /app.js HTTP/1.1\r\nRange: bytes=2-11\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 206 Partial Content" + start + "\"\r\n" + parts +
             "Content-Type: application/x-javascript\r\nContent-Length: 10\r\nConnection: close\r\n"
             "Accept-Ranges: bytes\r\nContent-Range: bytes 2-11/2011\r\n\r\n"},
        {"overlong", true, "GET /app.js HTTP/1.1\r\nRange: bytes=2-11\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 206 Partial Content" + start + "\"\r\n" + parts + "X-Long: " + long_value +
             "\r\nContent-Type: application/x-javascript\r\nContent-Length: 10\r\nConnection: close\r\n"
             "Accept-Ranges: bytes\r\nContent-Range: bytes 2-11/2011\r\n\r\n"},
    };
    for (const head_case& c : cases) {
        // Extra headers are separated by a bare newline in the option and come out as separate
        // lines with full line ends. Keep-alive is on, so the closing seen in the heads comes from
        // the requests.
        test_server server({"compress", "yes", "cross_origin_isolation", "yes", "enable_keep_alive", "yes",
                            "extra_headers", c.overlong ? "X-Zone: a\nX-Long: " + long_value : "X-Zone: a"});
        ASSERT_NE(server.context(), nullptr) << server.start_error();
        set_no_cache(server.context(), 1, 0);
        set_cors(server.context(), 1);
        std::string path = server.root().write("app.js", script);
        timespec times[2] = {{fixed_mtime, 0}, {fixed_mtime, 0}};
        utimensat(AT_FDCWD, path.c_str(), times, 0);

        http_answer answer = parse_answer(exchange(server.port(), c.request));
        std::string date;
        std::string head = head_without_date(answer, &date);
        head = std::regex_replace(head, std::regex("Last-Modified: " + date), "Last-Modified: DATE");
        EXPECT_EQ(head, c.expected) << c.name;
        // The streamed bodies are compressed, so only the ranges can be compared with the script
        // directly.
        if (answer.status == 206) {
            EXPECT_EQ(answer.body, script.substr(2, 10)) << c.name;
        }
    }
}

}  // namespace
