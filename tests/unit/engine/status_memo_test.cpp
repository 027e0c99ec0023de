// Statuses a poller remembers never outlive what could make them wrong: bytes received on the
// thread (a request that may have been sent after a change) and any change the engine makes, on
// whichever thread it makes it.
#include "engine/status_memo.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

using namespace zelvio;
using namespace zelvio::engine;

namespace {

file_info status_of_size(int64_t size) {
    file_info info{};
    info.size = size;
    info.modification_time = 1;
    return info;
}

// Run on a thread of its own, so that one case's memory is never another's.
void on_fresh_thread(const std::function<void()>& body) { std::thread(body).join(); }

TEST(status_memo, remembers_until_bytes_arrive_or_the_engine_changes_a_file) {
    struct forget_case {
        const char* name;
        std::function<void()> between;
        bool still_known;
    };
    const forget_case cases[] = {
        {"nothing in between", [] {}, true},
        {"bytes received here", [] { forget_statuses_here(); }, false},
        {"a change made here", [] { note_files_changed(); }, false},
        {"a change made by another thread", [] { std::thread([] { note_files_changed(); }).join(); }, false},
    };
    for (const forget_case& c : cases) {
        on_fresh_thread([&] {
            remember_statuses_here();
            keep_status("/root/a.txt", status_of_size(5), true);
            keep_status("/root/.htpasswd", file_info{}, false);
            c.between();
            file_info info{};
            bool found = false;
            ASSERT_EQ(recall_status("/root/a.txt", &info, &found), c.still_known) << c.name;
            if (c.still_known) {
                EXPECT_TRUE(found);
                EXPECT_EQ(info.size, 5);
                // A path known not to exist is remembered as such.
                ASSERT_TRUE(recall_status("/root/.htpasswd", &info, &found));
                EXPECT_FALSE(found);
            }
            EXPECT_FALSE(recall_status("/root/b.txt", &info, &found)) << c.name;
        });
    }
}

TEST(status_memo, only_threads_that_asked_remember) {
    on_fresh_thread([] {
        keep_status("/root/a.txt", status_of_size(5), true);
        file_info info{};
        bool found = false;
        EXPECT_FALSE(recall_status("/root/a.txt", &info, &found));
    });
}

TEST(status_memo, many_paths_keep_the_latest) {
    on_fresh_thread([] {
        remember_statuses_here();
        for (int i = 0; i < 100; ++i) keep_status(("/root/" + std::to_string(i)).c_str(), status_of_size(i), true);
        file_info info{};
        bool found = false;
        ASSERT_TRUE(recall_status("/root/99", &info, &found));
        EXPECT_EQ(info.size, 99);
        EXPECT_FALSE(recall_status("/root/0", &info, &found));
    });
}

}  // namespace
