// The entries of one listing page, held compactly until their rows are written: one 24-byte record
// per entry (size, time, kind, type row, and where its name lies) and the names packed one after
// the other, both in blocks of whole pages that go back to the system when the page is done, and
// a stable sort of 32-bit positions with a scratch of half their count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/request/listing.h"

namespace zelvio::engine {

struct listing_record {
    int64_t size;
    int64_t modification_time;
    uint32_t name;       // offset of the name in the store's name blocks
    int16_t type_row;    // position in content_type_table, -1 none
    uint8_t is_directory;
    uint8_t unused;
};

class listing_store {
public:
    listing_store() = default;
    ~listing_store() { clear(); }
    listing_store(const listing_store&) = delete;
    listing_store& operator=(const listing_store&) = delete;

    // Keeps a copy of the entry. When memory runs out the entries kept so far are dropped and
    // keeping starts again, as the page is still sent with what it holds.
    void add(const listing_entry& entry);
    // Orders the entries by the listing order; afterwards at(i) walks them in that order. When
    // memory for the order is short, the entries stay in the order they came.
    void sort(const char* order);

    size_t count() const { return count_; }
    // The i-th entry (in sorted order after sort()), as the row formatter takes it.
    listing_entry at(size_t i, connection* conn) const;
    // Gives every block back to the system.
    void clear();

    static constexpr size_t block_size = 256 * 1024;
    static constexpr size_t records_per_block = block_size / sizeof(listing_record);

private:
    const listing_record& record(size_t i) const {
        return record_blocks_[i / records_per_block][i % records_per_block];
    }
    const char* name_at(uint32_t offset) const {
        return name_blocks_[offset / block_size] + offset % block_size;
    }
    listing_sort_key key(uint32_t i) const;

    // The blocks (whole pages) are given back by clear(); the lists only hold them.
    std::vector<listing_record*> record_blocks_;
    std::vector<char*> name_blocks_;
    size_t name_used_ = 0;  // bytes used in the last name block
    size_t count_ = 0;
    uint32_t* order_ = nullptr;  // positions in sorted order, or null before sort()
    size_t order_bytes_ = 0;
};

// The listing's `add` for scan_directory: keeps the entry in a listing_store.
void add_to_listing_store(listing_entry* entry, void* store);

}  // namespace zelvio::engine
