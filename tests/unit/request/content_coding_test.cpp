// Pre-compressed files: which names carry a coding, what an Accept-Encoding value accepts, and the
// coding a .unityweb file's first bytes show.
#include "engine/request/content_coding.h"

#include <gtest/gtest.h>

#include <string>

using namespace zelvio;
using namespace zelvio::engine;

namespace {

// Each row compares two results of coding_of_name: the coding's text and the length left once the
// coding ending is cut off. "game.wasm.br" has 12 characters, so 9 remain; directories count too,
// so "Build/game.framework.js.gz" leaves 23. The coding is reported only when a web asset ending,
// with something in front of it, comes before it.
TEST(coding_of_name, web_assets_with_a_coding_ending) {
    struct name_case {
        const char* name;
        const char* coding;  // null: the name is answered as the file it is
        // Not compared in rows whose coding is null.
        size_t inner_length;
    };
    const name_case cases[] = {
        {"game.wasm.br", "br", 9},
        {"game.wasm.gz", "gzip", 9},
        {"Build/game.framework.js.gz", "gzip", 23},
        {"GAME.WASM.BR", "br", 9},
        {"data.json.gz", "gzip", 9},
        {"game.symbols.json.br", "br", 17},
        {"style.css.br", "br", 9},
        {"index.html.gz", "gzip", 10},
        {"logo.svg.gz", "gzip", 8},
        {"a.mjs.br", "br", 5},
        {"a.txt.gz", "gzip", 5},
        {"feed.xml.br", "br", 8},
        {"game.mem.gz", "gzip", 8},
        {"game.pck.br", "br", 8},
        {"assets.bundle.br", "br", 13},
        {"game.data.br", "br", 9},
        // Not web assets, or no asset name before the coding.
        {"archive.tar.gz", nullptr, 0},
        {"backup.sql.gz", nullptr, 0},
        {"photo.png.gz", nullptr, 0},
        {"plain.br", nullptr, 0},
        {".br", nullptr, 0},
        {".wasm.br", nullptr, 0},
        {"wasm.br", nullptr, 0},
        {"game.wasm", nullptr, 0},
        {"game.wasm.bz2", nullptr, 0},
        {"game.wasm.zst", nullptr, 0},
        {"", nullptr, 0},
    };
    for (const auto& c : cases) {
        // Reset for each row, so a call that reports a coding but leaves the length unwritten
        // shows up as 0, not as the previous row's length.
        size_t inner = 0;
        const char* coding = coding_of_name(c.name, &inner);
        if (c.coding == nullptr) {
            EXPECT_EQ(coding, nullptr) << c.name;
        } else {
            // A failed ASSERT leaves the whole test, so later rows go unchecked; the EXPECT lines
            // let the loop run on.
            ASSERT_NE(coding, nullptr) << c.name;
            EXPECT_STREQ(coding, c.coding) << c.name;
            EXPECT_EQ(inner, c.inner_length) << c.name;
        }
    }
}

TEST(accept_encoding_allows, codings_weights_and_the_wildcard) {
    struct accept_case {
        const char* value;
        const char* coding;
        bool accepted;
    };
    // A weight of zero refuses however it is written, while 0.001 is enough to accept. An
    // unreadable weight refuses too, but a parameter other than q changes nothing. Names must
    // match whole, so "brotli" is not "br".
    const accept_case cases[] = {
        {"gzip, deflate, br, zstd", "br", true},
        {"gzip, deflate, br, zstd", "gzip", true},
        {"gzip, deflate", "br", false},
        {"", "gzip", false},
        {"identity", "gzip", false},
        {"BR", "br", true},
        {"x-gzip", "gzip", true},
        {"x-gzip", "br", false},
        {"gzip;q=0", "gzip", false},
        {"gzip; q=0.000", "gzip", false},
        {"gzip;Q=0.001", "gzip", true},
        {"gzip ; q = 0.5", "gzip", true},
        {"gzip;q=1.0", "gzip", true},
        {"gzip;q=abc", "gzip", false},
        {"gzip;level=9", "gzip", true},
        {"*", "br", true},
        {"*;q=0", "br", false},
        {"*;q=0, br", "br", true},
        {"br;q=0, *", "br", false},
        {"*, br;q=0", "br", false},  // named weight beats the wildcard, wherever it stands
        {"br;q=0, br", "br", false}, // the first mention counts
        {"brotli", "br", false},
        {"gzipx", "gzip", false},
        {",,  ,br", "br", true},
        {"deflate,gzip", "gzip", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(accept_encoding_allows(c.value, c.coding), c.accepted) << "'" << c.value << "' " << c.coding;
    }
    EXPECT_FALSE(accept_encoding_allows(nullptr, "br"));
}

TEST(coding_of_content, magic_numbers_and_markers) {
    // The length 3 is passed because the literal holds a zero byte, where a plain conversion to
    // std::string would stop. The marker text therefore starts at offset 3.
    const std::string brotli_start = std::string("\x6b\x1b\x00", 3) + "UnityWeb Compressed Content (brotli)";
    struct content_case {
        std::string bytes;
        const char* coding;
    };
    // Two bytes are enough to show gzip, one is not. The cut marker row lacks both the three
    // leading bytes and the closing "i)".
    const content_case cases[] = {
        {std::string("\x1f\x8b\x08\x00", 4), "gzip"},
        {std::string("\x1f\x8b", 2), "gzip"},
        {std::string("\x1f", 1), nullptr},
        {brotli_start + "more", "br"},
        {std::string("\0asm\x01\0\0\0", 8), nullptr},  // an uncompressed module
        {"UnityWeb Compressed Content (brotl", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const char* coding =
            coding_of_content(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size());
        if (c.coding == nullptr) {
            // The bytes may not be printable, so the message gives their count, which differs in
            // every row and so identifies it.
            EXPECT_EQ(coding, nullptr) << c.bytes.size();
        } else {
            ASSERT_NE(coding, nullptr) << c.bytes.size();
            EXPECT_STREQ(coding, c.coding);
        }
    }
}

}  // namespace
