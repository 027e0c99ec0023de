// The compact store of a listing page: what goes in comes out whole across block boundaries, and
// its sort gives exactly the order of the listing's entry sort, ties included.
#include "engine/request/listing_store.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace zelvio;
using namespace zelvio::engine;

namespace {

listing_entry make_entry(const std::string& name, bool folder, int64_t size, int64_t mtime) {
    listing_entry entry{};
    entry.name = const_cast<char*>(name.c_str());
    entry.info.is_directory = folder ? 1 : 0;
    entry.info.size = size;
    entry.info.modification_time = mtime;
    return entry;
}

TEST(listing_store, entries_come_back_whole_across_blocks) {
    // Long names fill several name blocks; many entries fill several record blocks.
    std::vector<std::string> names;
    for (int i = 0; i < 3000; ++i) names.push_back(std::string(250, static_cast<char>('a' + i % 26)) + std::to_string(i));
    for (size_t i = 0; names.size() < listing_store::records_per_block * 2 + 5; ++i) names.push_back("f" + std::to_string(i) + ".png");
    listing_store store;
    for (size_t i = 0; i < names.size(); ++i) {
        listing_entry entry = make_entry(names[i], i % 3 == 0, static_cast<int64_t>(i) * 1000003, -static_cast<int64_t>(i));
        add_to_listing_store(&entry, &store);
    }
    ASSERT_EQ(store.count(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        listing_entry entry = store.at(i, nullptr);
        ASSERT_EQ(entry.name, names[i]) << i;
        EXPECT_EQ(entry.info.is_directory, i % 3 == 0 ? 1 : 0);
        EXPECT_EQ(entry.info.size, static_cast<int64_t>(i) * 1000003);
        EXPECT_EQ(entry.info.modification_time, -static_cast<int64_t>(i));
        EXPECT_EQ(entry.type_row >= 0, names[i].find(".png") != std::string::npos) << names[i];
    }
    store.clear();
    EXPECT_EQ(store.count(), 0u);
    std::string again_name = "again.txt";
    listing_entry again = make_entry(again_name, false, 1, 2);
    store.add(again);
    ASSERT_EQ(store.count(), 1u);
    EXPECT_STREQ(store.at(0, nullptr).name, "again.txt");
}

TEST(listing_store, sorts_as_the_entry_sort_does) {
    // Names that differ only in letter case, and equal sizes and times, make ties: a stable sort
    // keeps them in the order they came, as the page always listed them.
    const char* stems[] = {"Alpha", "alpha", "beta", "BETA", "gamma", "x"};
    const char* endings[] = {"", ".zip", ".avi", ".css", ".PNG", ".png", ".very-long-extension", ".mp3"};
    std::mt19937 random(11);
    std::vector<std::string> names;
    for (int i = 0; i < 3000; ++i) {
        names.push_back(std::string(stems[random() % 6]) + std::to_string(random() % 20) + endings[random() % 8]);
    }
    std::vector<listing_entry> entries;
    for (const std::string& name : names) entries.push_back(make_entry(name, random() % 9 == 0, random() % 4, random() % 4));
    for (const char* order : {"ndtdddsd", "tdndddsd", "tundddsd", "sdtdnddd", "ddsutdnd", "nutdddsd"}) {
        SCOPED_TRACE(order);
        for (size_t count : {size_t{0}, size_t{1}, size_t{2}, size_t{17}, size_t{100}, entries.size()}) {
            std::vector<listing_entry> expected(entries.begin(), entries.begin() + static_cast<long>(count));
            sort_listing_entries(expected.data(), expected.size(), order);
            listing_store store;
            for (size_t i = 0; i < count; ++i) store.add(entries[i]);
            store.sort(order);
            ASSERT_EQ(store.count(), count);
            for (size_t i = 0; i < count; ++i) {
                listing_entry got = store.at(i, nullptr);
                ASSERT_STREQ(got.name, expected[i].name) << "position " << i << " of " << count;
                ASSERT_EQ(got.info.size, expected[i].info.size);
                ASSERT_EQ(got.info.modification_time, expected[i].info.modification_time);
            }
        }
    }
}

}  // namespace
