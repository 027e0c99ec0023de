// Compression on the fly: which answers are compressed, their heads, bodies that decode to the
// file's bytes whether a poller or a worker sends them, validators and ranges.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/server.h"
#include "support/gzip_decode.h"
#include "support/test_support.h"

using namespace zelvio;

namespace {

// Requests for files of several types and sizes go to a running server, and compressed bodies are
// unpacked and compared with the bytes that were written. A streamed body passes through two
// layers, first dechunked and then gunzip, and each reports on its own whether its part was
// complete. Two tests repeat their requests with worker_hooks, so that both ways of sending must
// give the same result. The generated text is repetitive but numbered, so it shrinks well while
// lost or swapped pieces still show.
std::string script_text(size_t size) {
    std::string text;
    for (unsigned i = 0; text.size() < size; ++i) {
        text += "export function step" + std::to_string(i) + "(x) { return x * " + std::to_string(i % 13) + "; }\n";
    }
    text.resize(size);
    return text;
}

const std::string big_script = script_text(700000);

// The body of a chunked answer; *complete is false when its chunks or their end are broken.
std::string dechunked(const std::string& body, bool* complete) {
    // For a 5-byte chunk holding hello and the end chunk, the first size line ends at 1, the data
    // starts at 3 and the next size line at 10. The size 0 found there ends the loop, and exactly
    // one empty line may follow.
    std::string out;
    *complete = false;
    size_t at = 0;
    for (int chunks = 0; chunks < 1000000; ++chunks) {
        const size_t line_end = body.find("\r\n", at);
        if (line_end == std::string::npos) return out;
        const size_t size = std::stoul(body.substr(at, line_end - at), nullptr, 16);
        at = line_end + 2;
        if (size == 0) {
            *complete = body.substr(at) == "\r\n";
            return out;
        }
        // The chunk and its line end must lie within the body before they are compared or copied;
        // a cut-off chunk returns what was gathered so far, with *complete still false.
        if (at + size + 2 > body.size() || body.compare(at + size, 2, "\r\n") != 0) return out;
        out += body.substr(at, size);
        at += size + 2;
    }
    return out;
}

// Reads one chunked answer from the client: up to its last chunk.
std::string receive_chunked(raw_client& client) {
    std::string data;
    // A kept-alive connection does not close after the answer, so the end has to be found in the
    // data. The leading line end belongs to the chunk before; without it, a size line such as 10
    // followed by data starting with a line break would look like the end.
    for (int reads = 0; reads < 10000 && !data.ends_with("\r\n0\r\n\r\n"); ++reads) {
        std::string part = client.receive(65536, 300);
        // An empty read alone is no end, as the server may still be compressing; only together
        // with a closed connection does it stop the loop.
        if (part.empty() && client.closed_by_peer()) break;
        data += part;
    }
    return data;
}

// A hook that answers nothing: with it the engine serves every request on a worker.
int pass_on(connection*) { return 0; }
const server_hooks worker_hooks{.on_request = pass_on};

class gzip_answer : public ::testing::Test {
protected:
    // Keep-alive is not among the default options, so these answers end with the connection. File
    // times are left as they are, which is why the tests compare tags with each other and not with
    // fixed text.
    void start(std::vector<std::string> options = {"compress", "yes"}, const server_hooks* hooks = nullptr) {
        server_ = std::make_unique<test_server>(std::move(options), hooks);
        ASSERT_NE(server_->context(), nullptr) << server_->start_error();
        const temp_folder& root = server_->root();
        root.write("app.js", big_script);
        // One byte over 1 KiB and exactly 1 KiB, the two sides of the size limit.
        root.write("over.css", std::string(1025, 'a'));
        root.write("exact.css", std::string(1024, 'a'));
        root.write("page.html", "<!DOCTYPE html><body>" + script_text(5000) + "</body>");
        root.write("data.json", script_text(3000));
        root.write("picture.svg", "<svg>" + script_text(3000) + "</svg>");
        root.write("module.wasm", script_text(3000));
        // Same text and size as the compressed types, so only the file type can be the reason for
        // leaving it alone.
        root.write("photo.png", script_text(3000));
        root.write("archive.bin", script_text(3000));
        root.write("shipped.js", script_text(3000));
        root.write("shipped.js.br", "stored brotli");
        // Plain text under a .gz name: if the server packed or unpacked it, the body would no
        // longer match.
        root.write("build.wasm.gz", script_text(3000));
    }
    // Returns the raw answer. By default the client also offers deflate and br, and an empty
    // headers value offers no coding at all.
    std::string get(const std::string& target, const std::string& headers = "Accept-Encoding: gzip, deflate, br\r\n",
                    const std::string& method = "GET", const std::string& version = "1.1") {
        return exchange(server_->port(), method + " " + target + " HTTP/" + version + "\r\nHost: x\r\n" + headers + "\r\n");
    }

    std::unique_ptr<test_server> server_;
};

TEST_F(gzip_answer, text_types_over_a_kilobyte_are_compressed_when_gzip_is_taken) {
    start();
    struct coding_case {
        const char* target;
        std::string headers;
        bool compressed;
    };
    const std::string gzip = "Accept-Encoding: gzip\r\n";
    // A refusal by name with q=0 wins over the star, while the star alone accepts gzip. x-gzip
    // counts as gzip, and a second Accept-Encoding line is read along with the first.
    const std::vector<coding_case> cases = {
        {"/app.js", gzip, true},
        {"/over.css", gzip, true},
        {"/exact.css", gzip, false},  // 1 KiB is not over it
        {"/page.html", gzip, true},
        {"/data.json", gzip, true},
        {"/picture.svg", gzip, true},
        {"/module.wasm", gzip, true},
        {"/photo.png", gzip, false},
        {"/archive.bin", gzip, false},  // application/octet-stream
        {"/shipped.js", gzip, false},   // its stored variant is the author's choice
        {"/app.js", "", false},
        {"/app.js", "Accept-Encoding: br, deflate\r\n", false},
        {"/app.js", "Accept-Encoding: gzip;q=0, *\r\n", false},
        {"/app.js", "Accept-Encoding: *\r\n", true},
        {"/app.js", "Accept-Encoding: x-gzip\r\n", true},
        {"/app.js", "Accept-Encoding: br\r\nAccept-Encoding: gzip\r\n", true},
        // Ranges count the stored bytes.
        {"/app.js", gzip + "Range: bytes=0-9\r\n", false},
    };
    for (const coding_case& c : cases) {
        const http_answer answer = parse_answer(get(c.target, c.headers));
        // A missing header and a different value both count as not compressed.
        EXPECT_EQ(answer.header("Content-Encoding") == "gzip", c.compressed) << c.target << " " << c.headers;
        EXPECT_EQ(answer.header("Vary") == "Accept-Encoding", c.compressed) << c.target << " " << c.headers;
    }
    // A stored compressed asset keeps its own coding and bytes.
    const http_answer stored = parse_answer(get("/build.wasm.gz", gzip));
    EXPECT_EQ(stored.header("Content-Encoding"), "gzip");
    EXPECT_EQ(stored.body, script_text(3000));
}

TEST_F(gzip_answer, a_file_streams_without_length_and_decodes_to_its_bytes) {
    // The cast gives both list entries the same type, which the loop needs to deduce its list.
    for (const server_hooks* hooks : {static_cast<const server_hooks*>(nullptr), &worker_hooks}) {
        const char* who = hooks != nullptr ? "worker" : "poller";
        start({"compress", "yes"}, hooks);
        const http_answer answer = parse_answer(get("/app.js"));
        EXPECT_EQ(answer.status, 200) << answer.head;
        EXPECT_FALSE(answer.has_header("Content-Length")) << answer.head;
        EXPECT_EQ(answer.header("Transfer-Encoding"), "chunked") << answer.head;
        EXPECT_EQ(answer.header("Connection"), "close");  // keep-alive is off
        EXPECT_EQ(answer.header("Content-Type"), "application/x-javascript");
        bool complete = false;
        bool whole = false;
        const std::string body = dechunked(answer.body, &complete);
        EXPECT_TRUE(complete) << who;
        EXPECT_EQ(gunzip(body, &whole), big_script) << who;
        EXPECT_TRUE(whole) << who;
        // For 700000 bytes the limit is 233333, so merely wrapping the text in gzip without
        // shrinking it would fail.
        EXPECT_LT(body.size(), big_script.size() / 3);
        // An HTTP/1.0 client cannot read chunks: the body ends with the connection.
        const http_answer old = parse_answer(get("/app.js", "Accept-Encoding: gzip\r\n", "GET", "1.0"));
        EXPECT_FALSE(old.has_header("Transfer-Encoding")) << who;
        // This body goes to gunzip as it is, so chunk sizes in it would break the decoding.
        EXPECT_EQ(gunzip(old.body, &whole), big_script) << who;
        EXPECT_TRUE(whole) << who;
        // HEAD: the same head, no body.
        const std::string head = get("/app.js", "Accept-Encoding: gzip\r\n", "HEAD");
        EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");
        EXPECT_EQ(parse_answer(head).header("Content-Encoding"), "gzip");
        // Ends this server before the next round; otherwise start would build the new one while
        // the old one still exists.
        server_.reset();
    }
}

TEST_F(gzip_answer, on_a_kept_alive_connection_the_stream_comes_in_chunks) {
    for (const server_hooks* hooks : {static_cast<const server_hooks*>(nullptr), &worker_hooks}) {
        const char* who = hooks != nullptr ? "worker" : "poller";
        start({"compress", "yes", "enable_keep_alive", "yes"}, hooks);
        raw_client client(server_->port());
        ASSERT_TRUE(client.send("GET /app.js HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n"));
        // Reading until the connection closes would not work here, since it stays open for the
        // next request.
        const http_answer answer = parse_answer(receive_chunked(client));
        EXPECT_EQ(answer.header("Transfer-Encoding"), "chunked") << who << answer.head;
        EXPECT_EQ(answer.header("Connection"), "keep-alive") << who;
        EXPECT_FALSE(answer.has_header("Content-Length")) << who;
        bool complete = false;
        bool whole = false;
        EXPECT_EQ(gunzip(dechunked(answer.body, &complete), &whole), big_script) << who;
        EXPECT_TRUE(complete) << who;
        EXPECT_TRUE(whole) << who;
        // The connection carries the next request; unencoded answers keep their length.
        ASSERT_TRUE(client.send("GET /app.js HTTP/1.1\r\nHost: x\r\n\r\n"));
        const http_answer plain = parse_answer(client.receive_response());
        EXPECT_EQ(plain.header("Content-Length"), std::to_string(big_script.size())) << who;
        EXPECT_EQ(plain.body, big_script) << who;
        // An HTTP/1.0 client cannot read chunks: its answer ends with the connection.
        const http_answer old = parse_answer(exchange(server_->port(),
            "GET /over.css HTTP/1.0\r\nConnection: keep-alive\r\nAccept-Encoding: gzip\r\n\r\n"));
        EXPECT_FALSE(old.has_header("Transfer-Encoding")) << who;
        // The client asked for keep-alive, but without chunks or a length only closing can mark
        // the end of the body.
        EXPECT_EQ(old.header("Connection"), "close") << who;
        EXPECT_EQ(gunzip(old.body, &whole), std::string(1025, 'a')) << who;
        server_.reset();
    }
}

TEST_F(gzip_answer, a_client_that_reads_slowly_gets_the_whole_stream) {
    start();
    // Bytes that compress little, so that the socket fills and the stream goes on later.
    std::string noise;
    // A fixed start value makes the same text on each run.
    uint32_t x = 12345;
    while (noise.size() < 3000000) {
        // Unsigned arithmetic wraps at 32 bits by definition. The letter is taken from the upper
        // bits because the low bits of such a generator repeat after short periods.
        x = x * 1103515245u + 12345u;
        // 26 equally likely letters need about 4.7 of 8 bits, so 3000000 bytes still come to
        // roughly 1.7 MB when compressed.
        noise += static_cast<char>('a' + (x >> 16) % 26);
    }
    server_->root().write("noise.txt", noise);
    raw_client client(server_->port(), nullptr, 4096);
    ASSERT_TRUE(client.send("GET /noise.txt HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n"));
    // Reading to the close is enough because keep-alive is off.
    const http_answer answer = parse_answer(client.receive_all());
    bool complete = false;
    bool whole = false;
    EXPECT_EQ(gunzip(dechunked(answer.body, &complete), &whole), noise);
    EXPECT_TRUE(complete);
    EXPECT_TRUE(whole);
}

TEST_F(gzip_answer, the_compressed_answer_has_a_tag_of_its_own_that_revalidates) {
    start();
    const http_answer plain = parse_answer(get("/app.js", ""));
    const http_answer compressed = parse_answer(get("/app.js"));
    const std::string tag = compressed.header("Etag");
    // The three extra characters are .gz. Checked with an assertion, as the next line takes the
    // plain tag apart.
    ASSERT_EQ(tag.size(), plain.header("Etag").size() + 3);
    // The suffix goes inside the closing quote: a tag ending in 700000" becomes one ending in
    // 700000.gz".
    EXPECT_EQ(tag, plain.header("Etag").substr(0, plain.header("Etag").size() - 1) + ".gz\"");
    // Each tag is sent back with the Accept-Encoding that produced it, the compressed one here and
    // the plain one below.
    EXPECT_EQ(parse_answer(get("/app.js", "Accept-Encoding: gzip\r\nIf-None-Match: " + tag + "\r\n")).status, 304);
    EXPECT_EQ(parse_answer(get("/app.js", "If-None-Match: " + plain.header("Etag") + "\r\n")).status, 304);
}

TEST_F(gzip_answer, a_page_gets_the_reload_script_before_it_is_compressed_with_its_length) {
    start({"compress", "yes", "live_reload", "yes"});
    const http_answer plain = parse_answer(get("/page.html", ""));
    const http_answer compressed = parse_answer(get("/page.html"));
    ASSERT_NE(plain.body.find("zelviotestingserver.events"), std::string::npos);
    // Unlike a streamed file, this page is announced with a length, and it has to be that of the
    // compressed bytes.
    EXPECT_EQ(compressed.header("Content-Length"), std::to_string(compressed.body.size()));
    EXPECT_EQ(compressed.header("Connection"), "close");  // keep-alive is off here
    bool whole = false;
    // Decoding gives the plain answer including the script, so the script went in before
    // compression.
    EXPECT_EQ(gunzip(compressed.body, &whole), plain.body);
    EXPECT_TRUE(whole);
    EXPECT_NE(compressed.header("Etag"), plain.header("Etag"));
}

TEST_F(gzip_answer, off_by_default_and_refused_with_another_value) {
    // The empty list replaces the default options, so compress is not set at all although the
    // request offers gzip.
    start({});
    const http_answer answer = parse_answer(get("/app.js"));
    EXPECT_FALSE(answer.has_header("Content-Encoding"));
    EXPECT_EQ(answer.body, big_script);
    std::string error;
    // The server must not start with an unknown value, and the message names the option, the value
    // and the accepted words.
    EXPECT_EQ(try_start({"compress", "gzip", "listening_ports", "127.0.0.1:0"}, &error), nullptr);
    EXPECT_EQ(error, "compress: gzip: use yes or no");
}

}  // namespace
