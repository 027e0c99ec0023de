// A poller's deadline list: entries stay in deadline order whatever order they come and go in, an
// entry without a deadline never stands in front of one with a deadline, and the links, the marks
// and the count agree after every step, checked against a plain model over random sequences.
#include "engine/deadline_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

using namespace zelvio::engine;

namespace {

std::vector<int64_t> keys_of(const deadline_list& list) {
    std::vector<int64_t> keys;
    for (const deadline_entry* at = list.head; at != nullptr; at = at->next) keys.push_back(at->key);
    return keys;
}

TEST(deadline_list, keeps_deadline_order_and_puts_entries_without_one_last) {
    struct row {
        const char* name;
        std::vector<int64_t> placed;  // keys placed on entries 0, 1, 2, ... in turn
        std::vector<int64_t> order;   // the keys from the head
        int64_t next;
    };
    const std::vector<row> rows = {
        {"waits in the order they began", {10, 20, 30}, {10, 20, 30}, 10},
        {"a wait that began earlier on another thread", {10, 30, 20}, {10, 20, 30}, 10},
        {"an earlier deadline goes to the front", {30, 20, 10}, {10, 20, 30}, 10},
        // A stream's old record: no deadline must not hide the deadlines after it.
        {"no deadline stands after every deadline", {10, 0, 20, 30}, {10, 20, 30, 0}, 10},
        {"only entries without a deadline", {0, 0}, {0, 0}, 0},
        {"equal deadlines", {5, 5, 5}, {5, 5, 5}, 5},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        deadline_list list;
        std::vector<deadline_entry> entries(r.placed.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            deadline_place(&list, &entries[i], r.placed[i]);
            ASSERT_TRUE(deadline_list_sound(&list));
        }
        EXPECT_EQ(keys_of(list), r.order);
        EXPECT_EQ(deadline_next(&list), r.next);
    }
}

TEST(deadline_list, due_entries_come_in_order_and_never_one_without_a_deadline) {
    deadline_list list;
    deadline_entry stream, a, b, c;
    deadline_place(&list, &a, 100);
    deadline_place(&list, &stream, 150);
    deadline_place(&list, &b, 200);
    deadline_place(&list, &stream, 0);  // the wait ended without a deadline taking its place
    deadline_place(&list, &c, 300);
    ASSERT_TRUE(deadline_list_sound(&list));
    EXPECT_EQ(deadline_due(&list, 99), nullptr);
    std::vector<const deadline_entry*> expired;
    while (deadline_entry* due = deadline_due(&list, 1000)) {
        expired.push_back(due);
        deadline_unlink(&list, due);
    }
    EXPECT_EQ(expired, (std::vector<const deadline_entry*>{&a, &b, &c}));
    EXPECT_EQ(list.head, &stream);
    EXPECT_EQ(deadline_next(&list), 0);
    deadline_unlink(&list, &stream);
    deadline_unlink(&list, &stream);  // twice: nothing happens
    EXPECT_TRUE(deadline_list_sound(&list));
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.tail, nullptr);
    EXPECT_EQ(list.count, 0u);
}

TEST(deadline_list, random_sequences_agree_with_a_model) {
    // The model: for each entry, its key when linked, and the order of placement among equals.
    std::mt19937 random(22);
    constexpr size_t entry_count = 64;
    for (int round = 0; round < 200; ++round) {
        deadline_list list;
        std::vector<deadline_entry> entries(entry_count);
        std::vector<int64_t> key(entry_count, -1);  // -1: not linked
        std::vector<uint64_t> stamp(entry_count, 0);
        uint64_t clock = 0;
        for (int step = 0; step < 400; ++step) {
            size_t i = random() % entry_count;
            switch (random() % 4) {
                case 0:
                    deadline_unlink(&list, &entries[i]);
                    key[i] = -1;
                    break;
                case 1: {  // the due entries expire, from the head
                    int64_t now = static_cast<int64_t>(random() % 1000);
                    while (deadline_entry* due = deadline_due(&list, now)) {
                        size_t j = static_cast<size_t>(due - entries.data());
                        ASSERT_GT(key[j], 0);
                        ASSERT_LE(key[j], now);
                        deadline_unlink(&list, due);
                        key[j] = -1;
                    }
                    for (int64_t k : key) ASSERT_TRUE(k <= 0 || k > now);
                    break;
                }
                default: {
                    int64_t k = random() % 8 == 0 ? 0 : static_cast<int64_t>(1 + random() % 1000);
                    if (key[i] != k) stamp[i] = ++clock;  // the same key again does not move it
                    deadline_place(&list, &entries[i], k);
                    key[i] = k;
                    break;
                }
            }
            ASSERT_TRUE(deadline_list_sound(&list)) << "round " << round << " step " << step;
            std::vector<size_t> expected;
            for (size_t j = 0; j < entry_count; ++j) {
                if (key[j] >= 0) expected.push_back(j);
            }
            std::sort(expected.begin(), expected.end(), [&](size_t x, size_t y) {
                int64_t kx = key[x] == 0 ? INT64_MAX : key[x];
                int64_t ky = key[y] == 0 ? INT64_MAX : key[y];
                return kx != ky ? kx < ky : stamp[x] < stamp[y];
            });
            std::vector<size_t> actual;
            for (const deadline_entry* at = list.head; at != nullptr; at = at->next) {
                actual.push_back(static_cast<size_t>(at - entries.data()));
            }
            ASSERT_EQ(actual, expected) << "round " << round << " step " << step;
        }
    }
}

}  // namespace
