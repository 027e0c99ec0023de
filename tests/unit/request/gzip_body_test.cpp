// The gzip stream: fed in pieces of any size it decodes to the input, and the types it takes.
#include "engine/request/gzip_body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/gzip_decode.h"

using namespace zelvio::engine;

namespace {

std::string sample_text(size_t size) {
    std::string text;
    for (unsigned i = 0; text.size() < size; ++i) text += "function f" + std::to_string(i * 7919u % 1000u) + "() { return i; }\n";
    text.resize(size);
    return text;
}

TEST(gzip_body, pieces_of_any_size_decode_to_the_input) {
    const std::string input = sample_text(300000);
    for (size_t piece : {size_t{1}, size_t{1000}, size_t{16384}, size_t{65537}, input.size()}) {
        std::unique_ptr<gzip_body> body = gzip_body::create();
        ASSERT_NE(body, nullptr);
        std::string out;
        for (size_t at = 0; at < input.size(); at += piece) {
            const size_t n = std::min(piece, input.size() - at);
            ASSERT_TRUE(body->add(input.data() + at, n, at + n == input.size(), &out)) << piece;
        }
        EXPECT_TRUE(body->finished());
        bool ok = false;
        EXPECT_EQ(gunzip(out, &ok), input) << piece;
        EXPECT_TRUE(ok) << piece;
        EXPECT_LT(out.size(), input.size() / 4) << piece;
        // Nothing goes after the end.
        EXPECT_FALSE(body->add("x", 1, true, &out));
    }
}

TEST(gzip_body, an_empty_end_and_a_whole_body) {
    std::unique_ptr<gzip_body> body = gzip_body::create();
    std::string out;
    ASSERT_TRUE(body->add("abc", 3, false, &out));
    ASSERT_TRUE(body->add(nullptr, 0, true, &out));
    bool ok = false;
    EXPECT_EQ(gunzip(out, &ok), "abc");
    EXPECT_TRUE(ok);
    EXPECT_EQ(gunzip(gzip_whole(""), &ok), "");
    EXPECT_TRUE(ok);
    // Cut short, the stream does not decode as whole: a client sees a broken body, not a short one.
    const std::string whole = gzip_whole(sample_text(5000));
    gunzip(whole.substr(0, whole.size() - 4), &ok);
    EXPECT_FALSE(ok);
}

TEST(gzip_body, compressible_types) {
    struct type_case {
        const char* type;
        bool compressible;
    };
    const std::vector<type_case> cases = {
        {"text/html", true},           {"text/css", true},
        {"text/javascript", true},     {"application/x-javascript", true},
        {"application/javascript", true}, {"application/json", true},
        {"application/manifest+json", true}, {"model/gltf+json", true},
        {"application/xml", true},     {"image/svg+xml", true},
        {"application/wasm", true},    {"text/plain; charset=utf-8", true},
        {"TEXT/HTML", true},           {"application/octet-stream", false},
        {"image/png", false},          {"video/mp4", false},
        {"application/x-gunzip", false}, {"font/woff2", false},
        {"text/", false},              {"+json", false},
        {"", false},
    };
    for (const type_case& c : cases) EXPECT_EQ(is_compressible_type(c.type), c.compressible) << c.type;
}

}  // namespace
