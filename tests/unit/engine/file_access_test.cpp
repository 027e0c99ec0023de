// The owner of an opened file: one owner closes, a move hands the file over, and an explicit close
// reports the write error a full disk gives only then.
#include "engine/file_access.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>

using namespace zelvio;
using namespace zelvio::engine;

namespace {

std::string scratch_file(const char* name) {
    return (std::filesystem::temp_directory_path() / name).string();
}

TEST(opened_file, a_move_leaves_one_owner) {
    std::string path = scratch_file("zts-opened-file-move.txt");
    opened_file target;
    {
        opened_file first;
        ASSERT_TRUE(platform_open_file(path.c_str(), "wb", &first.info));
        opened_file second(std::move(first));
        EXPECT_EQ(first.stream(), nullptr);
        target = std::move(second);
        EXPECT_EQ(second.stream(), nullptr);
    }  // the moved-from owners go without closing the stream
    ASSERT_NE(target.stream(), nullptr);
    ASSERT_GE(std::fputs("kept", target.stream()), 0);
    EXPECT_TRUE(target.close());
    EXPECT_EQ(target.stream(), nullptr);
    EXPECT_TRUE(target.close());  // a second close has nothing left to close
    EXPECT_EQ(std::filesystem::file_size(path), 4u);
    std::filesystem::remove(path);
}

TEST(opened_file, closes_a_descriptor_it_was_given) {
    std::string path = scratch_file("zts-opened-file-descriptor.txt");
    {
        opened_file writer;
        ASSERT_TRUE(platform_open_file(path.c_str(), "wb", &writer.info));
    }
    opened_file reader;
    ASSERT_TRUE(platform_open_for_reading(path.c_str(), &reader.info));
    EXPECT_GE(reader.info.descriptor, 0);
    EXPECT_TRUE(reader.close());
    EXPECT_EQ(reader.info.descriptor, -1);
    // Closed, not merely forgotten: the file can go (Windows refuses while it is open).
    EXPECT_TRUE(std::filesystem::remove(path));
}

TEST(opened_file, close_reports_a_write_that_fails_only_on_flush) {
#ifdef _WIN32
    GTEST_SKIP() << "no device that is always full";
#else
    opened_file full(std::fopen("/dev/full", "wb"));
    if (full.stream() == nullptr) GTEST_SKIP() << "/dev/full is missing";
    ASSERT_GE(std::fputs("buffered", full.stream()), 0);
    EXPECT_FALSE(full.close());
#endif
}

}  // namespace
