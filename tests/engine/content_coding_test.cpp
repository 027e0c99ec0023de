// Pre-compressed builds on a real server: NAME.EXT.br and NAME.EXT.gz answered with the coding and
// the type of NAME.EXT when the client accepts the coding, as stored files otherwise; ranges count
// stored bytes; .unityweb files by their first bytes; the added content types on the wire.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// Stand-ins for compressed bytes: the server never looks inside a .br or .gz file.
const std::string brotli_bytes = std::string("\x1b\x03\x00\xf8\x25\x00\xa2", 7) + "compressed";
const std::string gzip_bytes = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) + "compressed";
const std::string unity_brotli =
    std::string("\x6b\x1b\x00", 3) + "UnityWeb Compressed Content (brotli)" + std::string("\x03\x00\x01", 3);
const std::string wasm_module = std::string("\0asm\x01\0\0\0", 8);

class content_coding : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<test_server>();
        ASSERT_NE(server_->context(), nullptr) << server_->start_error();
        write("Build/game.wasm.br", brotli_bytes);
        write("Build/game.wasm.gz", gzip_bytes);
        write("Build/game.framework.js.gz", gzip_bytes);
        write("Build/game.data.br", brotli_bytes);
        write("Build/game.symbols.json.br", brotli_bytes);
        write("GAME.WASM.BR", brotli_bytes);
        write("data.json.gz", gzip_bytes);
        write("archive.tar.gz", gzip_bytes);
        write("backup.sql.gz", gzip_bytes);
        write("plain.br", brotli_bytes);
        write("old/code.unityweb", unity_brotli);
        write("old/game.wasm.unityweb", unity_brotli);
        write("old/game.data.unityweb", gzip_bytes);
        write("old/raw.wasm.unityweb", wasm_module);
    }
    void write(const std::string& name, const std::string& content) { server_->root().write(name, content); }
    http_answer request(const std::string& method, const std::string& target, const std::string& headers = "") {
        return parse_answer(exchange(server_->port(), method + " " + target + " HTTP/1.1\r\n" + headers + "\r\n"));
    }
    std::unique_ptr<test_server> server_;
};

TEST_F(content_coding, names_types_and_codings) {
    struct coding_case {
        const char* target;
        const char* accept;     // the Accept-Encoding line, or null for none
        const char* type;
        const char* encoding;   // "" for none
    };
    const coding_case cases[] = {
        {"/Build/game.wasm.br", "gzip, deflate, br", "application/wasm", "br"},
        {"/Build/game.wasm.gz", "gzip, deflate, br", "application/wasm", "gzip"},
        {"/Build/game.framework.js.gz", "gzip", "application/x-javascript", "gzip"},
        {"/Build/game.data.br", "br", "application/octet-stream", "br"},
        {"/Build/game.symbols.json.br", "br", "text/json", "br"},
        {"/GAME.WASM.BR", "BR", "application/wasm", "br"},
        {"/data.json.gz", "x-gzip", "text/json", "gzip"},
        {"/data.json.gz", "*", "text/json", "gzip"},
        // The client does not take the coding: the stored file, answered by its own name.
        {"/Build/game.wasm.br", "gzip, deflate", "application/octet-stream", ""},
        {"/Build/game.wasm.br", "br;q=0", "application/octet-stream", ""},
        {"/Build/game.wasm.br", nullptr, "application/octet-stream", ""},
        {"/Build/game.wasm.gz", nullptr, "application/x-gunzip", ""},
        {"/Build/game.wasm.gz", "br", "application/x-gunzip", ""},
        // Not web assets: the same answer whatever the client takes.
        {"/archive.tar.gz", "gzip", "application/x-gunzip", ""},
        {"/backup.sql.gz", "gzip", "application/x-gunzip", ""},
        {"/plain.br", "br", "application/octet-stream", ""},
        // .unityweb: the first bytes decide.
        {"/old/code.unityweb", "br", "application/octet-stream", "br"},
        {"/old/game.wasm.unityweb", "br", "application/wasm", "br"},
        {"/old/game.wasm.unityweb", "gzip", "application/octet-stream", ""},
        {"/old/game.data.unityweb", "gzip", "application/octet-stream", "gzip"},
        {"/old/raw.wasm.unityweb", "gzip, br", "application/wasm", ""},
    };
    for (const coding_case& c : cases) {
        std::string headers = c.accept != nullptr ? std::string("Accept-Encoding: ") + c.accept + "\r\n" : "";
        http_answer answer = request("GET", c.target, headers);
        std::string label = std::string(c.target) + " / " + (c.accept ? c.accept : "(none)");
        ASSERT_EQ(answer.status, 200) << label;
        EXPECT_EQ(answer.header("Content-Type"), c.type) << label;
        EXPECT_EQ(answer.header("Content-Encoding"), c.encoding) << label;
        // Vary only where the answer took a coding: the stored-file answers are those of before.
        EXPECT_EQ(answer.has_header("Vary"), *c.encoding != '\0') << label;
        if (*c.encoding != '\0') {
            EXPECT_EQ(answer.header("Vary"), "Accept-Encoding") << label;
        }
        // The bytes are the stored file's, never decoded or re-encoded.
        EXPECT_EQ(answer.header("Content-Length"), std::to_string(answer.body.size())) << label;
    }
}

TEST_F(content_coding, encoded_head_byte_for_byte) {
    http_answer answer = request("GET", "/Build/game.wasm.br", "Accept-Encoding: gzip, deflate, br\r\n");
    // Dates and the tag follow the file's time; the rest is fixed.
    std::regex date("(Date|Last-Modified): [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9:]{8} GMT");
    std::string head = std::regex_replace(answer.head, date, "$1: X");
    head = std::regex_replace(head, std::regex("\r\nEtag: \"[0-9a-f]+\\."), "\r\nEtag: \"X.");
    EXPECT_EQ(head,
              "HTTP/1.1 200 OK\r\nDate: X\r\nLast-Modified: X\r\nEtag: \"X." +
                  std::to_string(brotli_bytes.size()) +
                  "\"\r\nContent-Type: application/wasm\r\nContent-Encoding: br\r\nVary: Accept-Encoding\r\n"
                  "Content-Length: " + std::to_string(brotli_bytes.size()) +
                  "\r\nConnection: close\r\nAccept-Ranges: bytes\r\n\r\n");
    EXPECT_EQ(answer.body, brotli_bytes);

    // HEAD: the same head, no body.
    http_answer bodiless = request("HEAD", "/Build/game.wasm.br", "Accept-Encoding: br\r\n");
    EXPECT_EQ(bodiless.header("Content-Encoding"), "br");
    EXPECT_EQ(bodiless.body, "");
}

// Ranges of an encoded answer count bytes of the stored (encoded) file.
TEST_F(content_coding, ranges_count_stored_bytes) {
    struct range_case {
        const char* range;
        int status;
        std::string body;
        const char* content_range;
    };
    const long long size = static_cast<long long>(brotli_bytes.size());
    const std::string total = std::to_string(size);
    const range_case cases[] = {
        {"bytes=0-3", 206, brotli_bytes.substr(0, 4), "bytes 0-3/"},
        {"bytes=7-", 206, brotli_bytes.substr(7), "bytes 7-16/"},
        {"bytes=5-9999", 206, brotli_bytes.substr(5), "bytes 5-16/"},
        {"bytes=17-", 416, "", "bytes */"},
    };
    ASSERT_EQ(size, 17);
    for (const range_case& c : cases) {
        http_answer answer =
            request("GET", "/Build/game.wasm.br", std::string("Accept-Encoding: br\r\nRange: ") + c.range + "\r\n");
        EXPECT_EQ(answer.status, c.status) << c.range;
        EXPECT_EQ(answer.body, c.body) << c.range;
        EXPECT_EQ(answer.header("Content-Range"), std::string(c.content_range) + total) << c.range;
        if (c.status == 206) {
            EXPECT_EQ(answer.header("Content-Encoding"), "br") << c.range;
            EXPECT_EQ(answer.header("Content-Type"), "application/wasm") << c.range;
        }
    }
}

// Every Accept-Encoding line counts, as one list.
TEST_F(content_coding, accept_encoding_over_several_lines) {
    EXPECT_EQ(request("GET", "/data.json.gz", "Accept-Encoding: br\r\nAccept-Encoding: gzip\r\n").header("Content-Encoding"),
              "gzip");
    EXPECT_EQ(request("GET", "/data.json.gz", "Accept-Encoding: gzip;q=0\r\nAccept-Encoding: *\r\n")
                  .header("Content-Encoding"),
              "");
}

TEST_F(content_coding, added_types_on_the_wire_with_the_no_cache_rule) {
    set_no_cache(server_->context(), 1, 1);
    write("app/main.mjs", "export const x = 1;");
    write("app/font.woff2", "wOF2");
    write("app/sky.ktx2", "KTX");
    write("app/tour.webmanifest", "{}");
    struct type_case {
        const char* target;
        const char* type;
        bool no_cache;
    };
    const type_case cases[] = {
        {"/app/main.mjs", "text/javascript", true},
        {"/app/tour.webmanifest", "application/manifest+json", true},
        {"/Build/game.wasm.br", "application/wasm", true},  // textual by the asset's type
        {"/app/font.woff2", "font/woff2", false},
        {"/app/sky.ktx2", "image/ktx2", false},
    };
    for (const type_case& c : cases) {
        http_answer answer = request("GET", c.target, "Accept-Encoding: br\r\n");
        EXPECT_EQ(answer.header("Content-Type"), c.type) << c.target;
        EXPECT_EQ(answer.has_header("Cache-Control"), c.no_cache) << c.target;
        // Browsers must keep sniffing files of unknown types: the server never forbids it.
        EXPECT_FALSE(answer.has_header("X-Content-Type-Options")) << c.target;
    }
}

}  // namespace
