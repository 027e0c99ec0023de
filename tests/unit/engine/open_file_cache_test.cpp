// The small-file cache never answers with bytes the file no longer holds: every way a file changes
// under its name moves a field of its status, and a file changed too recently is not kept at all.
#include "engine/open_file_cache.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/file_access.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace zelvio;
using namespace zelvio::engine;

namespace {

#ifndef _WIN32

constexpr int64_t later = 10'000'000'000;  // far enough on for any file here to count as settled

class small_files_kept : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() /
                  ("zts-small-file-cache-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::string path(const char* name) const { return (folder_ / name).string(); }
    static void write(const std::string& file, const std::string& content) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    }
    static file_info status(const std::string& file) {
        file_info info{};
        platform_file_status(file.c_str(), &info);
        return info;
    }
    // What the cache answers for file now, as text; "(open)" when it leaves the file to the open.
    std::string answer(const std::string& file, int64_t now_ns) {
        file_info info = status(file);
        const char* bytes = cache_.find(file.c_str(), info, now_ns);
        return bytes == nullptr ? "(open)" : std::string(bytes, static_cast<size_t>(info.size));
    }

    std::filesystem::path folder_;
    small_file_cache cache_;
};

// Sets the file's modification time back to what it was, so that only the change time (or the
// inode) tells the new content from the old.
void keep_modification_time(const std::string& file, const file_info& before) {
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = before.modification_time;
    times[1].tv_nsec = before.modification_ns;
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST_F(small_files_kept, a_file_changed_under_its_name_is_read_again) {
    struct change {
        const char* name;
        std::string expected;  // the answer after the change
        std::function<void(const std::string& file, const std::string& folder)> make;
    };
    const std::vector<change> changes = {
        {"rewritten in place, same size and modification time", "new!",
         [](const std::string& file, const std::string&) {
             file_info before = status(file);
             write(file, "new!");
             keep_modification_time(file, before);
         }},
        {"replaced by a rename", "moved",
         [](const std::string& file, const std::string& folder) {
             file_info before = status(file);
             std::string other = folder + "/other";
             write(other, "moved");
             keep_modification_time(other, before);
             std::filesystem::rename(other, file);
         }},
        {"truncated", "",
         [](const std::string& file, const std::string&) {
             std::filesystem::resize_file(file, 0);
         }},
        {"made a link to another file of the same size", "link",
         [](const std::string& file, const std::string& folder) {
             std::string target = folder + "/target";
             write(target, "link");
             std::filesystem::remove(file);
             std::filesystem::create_symlink(target, file);
         }},
        {"grown past what is kept", "(open)",
         [](const std::string& file, const std::string&) {
             write(file, std::string(small_file_cache::largest_file + 1, 'x'));
         }},
    };
    for (const change& c : changes) {
        SCOPED_TRACE(c.name);
        std::string file = path("page.txt");
        std::filesystem::remove(file);
        write(file, "old!");
        int64_t now = wall_clock_ns() + later;
        ASSERT_EQ(answer(file, now), "old!");
        ASSERT_EQ(answer(file, now), "old!");  // now from the cache
        c.make(file, folder_.string());
        // Read at the moment of the change: the new content, or the ordinary open.
        std::string fresh = answer(file, wall_clock_ns());
        EXPECT_TRUE(fresh == c.expected || fresh == "(open)") << fresh;
        EXPECT_EQ(answer(file, wall_clock_ns() + later), c.expected);
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
    }
}

TEST_F(small_files_kept, a_file_changed_within_the_last_moments_is_not_kept) {
    // Two writes within one tick of the file system's clock leave the same status: the first
    // content must not be kept, or the second would go unseen.
    std::string file = path("live.html");
    write(file, "one");
    int64_t now = wall_clock_ns();
    EXPECT_EQ(answer(file, now), "(open)");
    EXPECT_EQ(cache_.entries(), 0u);
    file_info before = status(file);
    write(file, "two");
    keep_modification_time(file, before);
    EXPECT_EQ(answer(file, now), "(open)");
    EXPECT_EQ(answer(file, wall_clock_ns() + later), "two");
}

TEST_F(small_files_kept, a_file_made_unreadable_is_left_to_the_open) {
    // The mode change moves the change time: the open then answers as it would without a cache.
    std::string file = path("secret.txt");
    write(file, "kept");
    int64_t now = wall_clock_ns() + later;
    ASSERT_EQ(answer(file, now), "kept");
    ASSERT_EQ(::chmod(file.c_str(), 0), 0);
    EXPECT_EQ(answer(file, wall_clock_ns()), "(open)");
    if (::geteuid() != 0) {
        EXPECT_EQ(answer(file, wall_clock_ns() + later), "(open)");
    }
}

TEST_F(small_files_kept, holds_no_descriptor_and_gives_idle_entries_back) {
    auto open_descriptors = [] {
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
        return n;
    };
    if (!std::filesystem::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc";
    std::string file = path("gone.txt");
    write(file, "bytes");
    size_t before = open_descriptors();
    int64_t now = wall_clock_ns() + later;
    ASSERT_EQ(answer(file, now), "bytes");
    EXPECT_EQ(open_descriptors(), before);  // a deleted file's space is not held
    std::filesystem::remove(file);
    EXPECT_EQ(cache_.entries(), 1u);
    std::string other = path("other.txt");
    write(other, "x");
    answer(other, now + small_file_cache::idle_ns + 1);
    EXPECT_EQ(cache_.entries(), 1u);
    EXPECT_EQ(cache_.bytes(), 1u);
}

TEST_F(small_files_kept, stays_within_its_bounds) {
    int64_t now = wall_clock_ns() + later;
    std::string content(small_file_cache::largest_file, 'b');
    for (size_t i = 0; i < small_file_cache::most_entries + 40; ++i) {
        std::string file = path(("f" + std::to_string(i)).c_str());
        write(file, i % 2 == 0 ? content : "s");
        ASSERT_EQ(answer(file, now), i % 2 == 0 ? content : "s");
        ASSERT_LE(cache_.entries(), small_file_cache::most_entries);
        ASSERT_LE(cache_.bytes(), small_file_cache::most_bytes);
    }
    // The least recently used went first: the newest are still served.
    std::string last = path(("f" + std::to_string(small_file_cache::most_entries + 39)).c_str());
    EXPECT_EQ(answer(last, now), "s");
}

TEST(open_for_sending, opens_a_file_changed_just_now_as_before) {
    std::string file = (std::filesystem::temp_directory_path() /
                        ("zts-open-for-sending-" + std::to_string(::getpid()) + ".txt"))
                           .string();
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "fresh";
    file_info status{};
    ASSERT_TRUE(platform_file_status(file.c_str(), &status));
    opened_file fresh(status);
    ASSERT_TRUE(open_for_sending(nullptr, file.c_str(), &fresh.info));
    EXPECT_EQ(fresh.info.memory_data, nullptr);
    EXPECT_GE(fresh.info.descriptor, 0);
    std::filesystem::remove(file);
}

#endif

}  // namespace
