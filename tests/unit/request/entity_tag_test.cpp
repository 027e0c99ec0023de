// The entity tag of a file: its modification time in hex and its size in decimal, in quotes, as
// the C library's formatting gives them (clients hold tags from earlier runs and send them back).
#include "engine/request/file_response.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using namespace zelvio;
using namespace zelvio::engine;

namespace {

std::string tag_of(int64_t time, int64_t size, size_t room = 64) {
    file_info info{};
    info.modification_time = time;
    info.size = size;
    char buf[64] = "";
    format_entity_tag(buf, room, &info);
    return buf;
}

std::string reference(int64_t time, int64_t size) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "\"%" PRIx64 ".%" PRId64 "\"", static_cast<uint64_t>(time), size);
    return buf;
}

TEST(format_entity_tag, time_in_hex_and_size_in_decimal) {
    struct row {
        int64_t time;
        int64_t size;
        const char* expected;
    };
    for (const row& r : {row{0, 0, "\"0.0\""}, row{1735689600, 1024, "\"67748580.1024\""}, row{15, 9, "\"f.9\""},
                         row{16, 10, "\"10.10\""}, row{-1, INT64_MAX, "\"ffffffffffffffff.9223372036854775807\""}}) {
        EXPECT_EQ(tag_of(r.time, r.size), r.expected) << r.time << " " << r.size;
    }
    std::vector<int64_t> values = {1, 9, 10, 99, 100, 0xfff, 0x1000, INT64_MAX / 10, INT64_MIN};
    for (uint64_t v = 1; v != 0 && values.size() < 200; v = v * 7 + 3) values.push_back(static_cast<int64_t>(v));
    for (int64_t time : values) {
        for (int64_t size : values) {
            ASSERT_EQ(tag_of(time, size), reference(time, size)) << time << " " << size;
        }
    }
}

TEST(format_entity_tag, cut_to_a_small_buffer) {
    EXPECT_EQ(tag_of(1735689600, 1024, 8), "\"677485");
    EXPECT_EQ(tag_of(1735689600, 1024, 1), "");
}

}  // namespace
