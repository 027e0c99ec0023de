// Rendered listing bodies kept for reuse between requests.
//
// A page body is a function of the folder path, the request URI, the sort order and the entries
// the scan listed (name, kind, size, time, in the order the folder gave them), nothing else. So a
// kept body is reused only when the request's own scan, made as for an uncached page, listed
// exactly the entries the body was made from: nothing is trusted to the folder's times, which do
// not change when a file in it grows, and move in coarse steps when they do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/request/listing.h"

namespace zelvio::engine {

// The listed entries of one scan, as compared: records and the names packed one after the other.
// A scan's snapshot lives in two page blocks of the limits' size, kept by its worker while they
// stay small and given back after a large folder; a kept page's copy is exactly its size.
class listing_snapshot {
public:
    struct record {
        int64_t size;
        int64_t modification_time;
        uint32_t name;         // offset in the names
        uint16_t name_length;
        uint8_t is_directory;
        uint8_t unused;
    };

    listing_snapshot() = default;
    ~listing_snapshot() { release(); }
    listing_snapshot(const listing_snapshot&) = delete;
    listing_snapshot& operator=(const listing_snapshot&) = delete;

    // False, with nothing added, when the entry does not fit a cacheable page or memory is short.
    bool add(const listing_entry& entry);
    // A copy of its own, of exactly the size used; false when memory is short.
    bool copy_from(const listing_snapshot& other);
    size_t count() const { return count_; }
    // The i-th entry as the store and the row formatter take it.
    listing_entry at(size_t i, connection* conn) const;
    // Empties it; gives its memory back once a folder made it large.
    void reset();
    bool operator==(const listing_snapshot& other) const;

    // Past these the page is made as before, without a snapshot or a cache.
    static constexpr size_t entry_limit = 4096;
    static constexpr size_t name_limit = 256 * 1024;

private:
    void release();

    record* records_ = nullptr;
    char* names_ = nullptr;
    size_t count_ = 0;
    size_t names_used_ = 0;
    bool pages_ = false;  // the blocks are pages of the limits' size, else heap blocks of the copy
};

struct cached_listing {
    std::string key;
    listing_snapshot entries;
    std::string body;  // from the document's start to its end, without the answer's head
};

// The key of a page: the folder path, the request URI and the order.
std::string listing_cache_key(const char* dir_path, const char* uri, const char* order);

// The kept page for the key, or null.
std::shared_ptr<const cached_listing> find_cached_listing(std::string_view key);
// Keeps the page, replacing one of the same key; the least recently used go when room is short.
void keep_cached_listing(std::shared_ptr<const cached_listing> page);
// Drops every kept page.
void clear_listing_cache();

inline constexpr size_t listing_cache_page_limit = 1024 * 1024;  // bytes of one body
inline constexpr size_t listing_cache_total_limit = 4 * 1024 * 1024;
inline constexpr size_t listing_cache_pages = 32;

}  // namespace zelvio::engine
