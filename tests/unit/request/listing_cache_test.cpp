// The listing cache's bounds: a page of a key replaces the one before it, a body past the page
// limit is not kept, and room is made from the least recently used page.
#include "engine/request/listing_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace zelvio::engine;

namespace {

std::shared_ptr<const cached_listing> page(const std::string& key, size_t body_size, char fill = 'x') {
    auto made = std::make_shared<cached_listing>();
    made->key = key;
    made->body.assign(body_size, fill);
    return made;
}

TEST(listing_cache_bounds, keeps_by_key_within_its_limits) {
    clear_listing_cache();
    keep_cached_listing(page("a", 10, '1'));
    keep_cached_listing(page("a", 10, '2'));
    ASSERT_NE(find_cached_listing("a"), nullptr);
    EXPECT_EQ(find_cached_listing("a")->body, std::string(10, '2'));
    EXPECT_EQ(find_cached_listing("b"), nullptr);

    keep_cached_listing(page("huge", listing_cache_page_limit + 1));
    EXPECT_EQ(find_cached_listing("huge"), nullptr);

    // Pages of the page limit each: the total limit holds fewer than four of them with their
    // keys. "first" was used after "second", so "second" makes room first.
    const size_t big = listing_cache_page_limit;
    static_assert(4 * listing_cache_page_limit >= listing_cache_total_limit);
    keep_cached_listing(page("first", big));
    keep_cached_listing(page("second", big));
    ASSERT_NE(find_cached_listing("first"), nullptr);
    keep_cached_listing(page("third", big));
    keep_cached_listing(page("fourth", big));
    EXPECT_EQ(find_cached_listing("second"), nullptr);
    EXPECT_NE(find_cached_listing("first"), nullptr);
    EXPECT_NE(find_cached_listing("fourth"), nullptr);

    // Many small pages: no more than the page count stays.
    clear_listing_cache();
    for (size_t i = 0; i < 2 * listing_cache_pages; ++i) keep_cached_listing(page("p" + std::to_string(i), 1));
    EXPECT_EQ(find_cached_listing("p0"), nullptr);
    EXPECT_NE(find_cached_listing("p" + std::to_string(2 * listing_cache_pages - 1)), nullptr);
    size_t kept = 0;
    for (size_t i = 0; i < 2 * listing_cache_pages; ++i) kept += find_cached_listing("p" + std::to_string(i)) != nullptr;
    EXPECT_EQ(kept, listing_cache_pages);
    clear_listing_cache();
}

}  // namespace
