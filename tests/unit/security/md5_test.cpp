// MD5 against the RFC 1321 test suite, streaming in pieces, and the hex form of concatenated texts.
#include "engine/security/md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace zelvio;
using namespace zelvio::engine;

namespace {

// Each byte gives its high four bits first and then its low four, so 0xd4 becomes "d4". The digits
// are lower case, as in the expected texts.
std::string hex_of(const unsigned char digest[16]) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// Takes the sizes in pieces in turn, starting over at the end of the list, and cuts the last piece
// to what is left: 12 bytes with {3, 7} go in as 3, 7 and 2. The list must not be empty and needs
// a size above zero, or the loop could not finish. Empty data goes from md5_init straight to
// md5_final.
std::string digest_in_pieces(const std::vector<unsigned char>& data, const std::vector<size_t>& pieces) {
    md5_state state;
    md5_init(&state);
    size_t at = 0;
    for (size_t i = 0; at < data.size(); ++i) {
        size_t n = std::min(pieces[i % pieces.size()], data.size() - at);
        md5_update(&state, data.data() + at, n);
        at += n;
    }
    unsigned char digest[16];
    md5_final(&state, digest);
    return hex_of(digest);
}

struct md5_case {
    const char* text;
    const char* digest;
};

constexpr md5_case rfc1321_suite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(md5, rfc1321_test_suite) {
    for (const auto& c : rfc1321_suite) {
        // Room for 32 hex digits and the closing zero.
        char out[33];
        EXPECT_STREQ(md5_hex(out, c.text, nullptr), c.digest) << '"' << c.text << '"';

        md5_state state;
        md5_init(&state);
        md5_update(&state, c.text, std::strlen(c.text));
        unsigned char digest[16];
        md5_final(&state, digest);
        EXPECT_EQ(hex_of(digest), c.digest) << '"' << c.text << '"';
    }
}

TEST(md5, million_a_fed_in_blocks) {
    std::vector<unsigned char> data(1000000, 'a');
    EXPECT_EQ(digest_in_pieces(data, {1000}), "7707d6ae4e027c70eea2a935c2296f21");
}

// Every length around the padding boundaries, in odd pieces, gives the one-shot digest.
TEST(md5, odd_pieces_equal_one_shot) {
    std::vector<unsigned char> data;
    // The fixed seed and the wrapping unsigned arithmetic give the same bytes in each run, so a
    // failing length can be reproduced.
    unsigned seed = 12345;
    for (int i = 0; i < 300; ++i) {
        seed = seed * 1103515245u + 12345u;
        data.push_back(static_cast<unsigned char>(seed >> 16));
    }
    // MD5 works on 64-byte blocks and pads to 56 bytes within a block. The sizes therefore leave
    // partial blocks, fill one exactly (55 + 9) or run one byte past it (65).
    const std::vector<std::vector<size_t>> piece_patterns = {{1}, {3, 7}, {13, 1, 63}, {64, 65}, {55, 9}};
    for (size_t length = 0; length <= data.size(); ++length) {
        std::vector<unsigned char> part(data.begin(), data.begin() + static_cast<long>(length));
        // The added one keeps the piece size above zero for the empty part and still feeds
        // everything in one update.
        std::string whole = digest_in_pieces(part, {part.size() + 1});
        for (const auto& pieces : piece_patterns) {
            ASSERT_EQ(digest_in_pieces(part, pieces), whole) << "length " << length;
        }
    }
}

TEST(md5, hex_of_concatenated_texts) {
    char out[33];
    EXPECT_STREQ(md5_hex(out, "mess", "age ", "", "digest", nullptr), "f96b697d7cb7938d525a2f31aaf161d0");
    // With no text before the end mark, the result is the digest of the empty message.
    EXPECT_STREQ(md5_hex(out, nullptr), "d41d8cd98f00b204e9800998ecf8427e");
    // The list ends at the first absent entry.
    EXPECT_STREQ(md5_hex(out, "abc", nullptr, "ignored"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(std::strlen(out), 32u);
}

}  // namespace
