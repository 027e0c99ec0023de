// The listing cache: a few rendered bodies with the entries each was made from, behind one lock
// that is held only to find, keep or drop a page (never while a page is compared or sent).
#include "engine/request/listing_cache.h"

#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "platform/platform.h"

namespace zelvio::engine {

static_assert(sizeof(listing_snapshot::record) == 24, "records compared whole, with no padding");

namespace {

// What a worker's snapshot may keep touched between scans: a folder of a couple of thousand entries.
constexpr size_t kept_bytes = 64 * 1024;

}  // namespace

bool listing_snapshot::add(const listing_entry& entry) {
    size_t length = std::strlen(entry.name);
    if (records_ == nullptr) {
        if (names_ != nullptr) return false;  // a copy takes no more
        records_ = static_cast<record*>(allocate_pages(entry_limit * sizeof(record)));
        names_ = static_cast<char*>(allocate_pages(name_limit));
        pages_ = true;
        if (records_ == nullptr || names_ == nullptr) {
            release();
            return false;
        }
    }
    if (!pages_ || count_ >= entry_limit || length > UINT16_MAX || names_used_ + length + 1 > name_limit) return false;
    record& r = records_[count_++];
    r = record{};
    r.size = entry.info.size;
    r.modification_time = entry.info.modification_time;
    r.name = static_cast<uint32_t>(names_used_);
    r.name_length = static_cast<uint16_t>(length);
    r.is_directory = entry.info.is_directory != 0 ? 1 : 0;
    // Each name ends with its terminator, so that at() can hand it out in place.
    std::memcpy(names_ + names_used_, entry.name, length + 1);
    names_used_ += length + 1;
    return true;
}

bool listing_snapshot::copy_from(const listing_snapshot& other) {
    release();
    if (other.count_ == 0) return true;
    records_ = new (std::nothrow) record[other.count_];
    names_ = new (std::nothrow) char[other.names_used_];
    if (records_ == nullptr || names_ == nullptr) {
        release();
        return false;
    }
    std::memcpy(records_, other.records_, other.count_ * sizeof(record));
    std::memcpy(names_, other.names_, other.names_used_);
    count_ = other.count_;
    names_used_ = other.names_used_;
    return true;
}

listing_entry listing_snapshot::at(size_t i, connection* conn) const {
    const record& r = records_[i];
    listing_entry entry{};
    entry.conn = conn;
    entry.name = names_ + r.name;
    entry.info.size = r.size;
    entry.info.modification_time = r.modification_time;
    entry.info.is_directory = r.is_directory;
    return entry;
}

void listing_snapshot::reset() {
    // What a small folder touched stays with the worker; a large one's pages go back.
    if (count_ * sizeof(record) + names_used_ > kept_bytes) release();
    count_ = 0;
    names_used_ = 0;
}

void listing_snapshot::release() {
    if (pages_) {
        release_pages(records_, entry_limit * sizeof(record));
        release_pages(names_, name_limit);
    } else {
        delete[] records_;
        delete[] names_;
    }
    records_ = nullptr;
    names_ = nullptr;
    count_ = 0;
    names_used_ = 0;
    pages_ = false;
}

bool listing_snapshot::operator==(const listing_snapshot& other) const {
    if (count_ != other.count_ || names_used_ != other.names_used_) return false;
    return count_ == 0 || (std::memcmp(records_, other.records_, count_ * sizeof(record)) == 0 &&
                           std::memcmp(names_, other.names_, names_used_) == 0);
}

std::string listing_cache_key(const char* dir_path, const char* uri, const char* order) {
    // The parts are separated by a byte none of them holds.
    std::string key(dir_path);
    key += '\0';
    key += uri;
    key += '\0';
    key += order;
    return key;
}

namespace {

struct slot {
    std::shared_ptr<const cached_listing> page;
    uint64_t last_use = 0;
};

struct page_cache {
    std::mutex lock;
    std::vector<slot> slots;
    uint64_t uses = 0;
    size_t bytes = 0;
};

page_cache& cache() {
    // Never destroyed: workers of a server still running at exit may use it.
    static page_cache* instance = new page_cache;
    return *instance;
}

size_t weight(const cached_listing& page) { return page.body.size() + page.key.size() + page.entries.count() * 40; }

}  // namespace

std::shared_ptr<const cached_listing> find_cached_listing(std::string_view key) {
    page_cache& c = cache();
    std::lock_guard<std::mutex> guard(c.lock);
    for (slot& s : c.slots) {
        if (s.page->key == key) {
            s.last_use = ++c.uses;
            return s.page;
        }
    }
    return nullptr;
}

void keep_cached_listing(std::shared_ptr<const cached_listing> page) {
    if (page == nullptr || page->body.size() > listing_cache_page_limit) return;
    size_t added = weight(*page);
    if (added > listing_cache_total_limit) return;
    page_cache& c = cache();
    // Dropped pages are released after the lock; every allocation is made before anything moves.
    std::vector<std::shared_ptr<const cached_listing>> evicted;
    try {
        evicted.reserve(listing_cache_pages + 1);
    } catch (const std::bad_alloc&) {
        return;
    }
    std::lock_guard<std::mutex> guard(c.lock);
    try {
        c.slots.reserve(listing_cache_pages);
    } catch (const std::bad_alloc&) {
        return;  // not kept: the next request makes its page again
    }
    for (size_t i = 0; i < c.slots.size(); ++i) {
        if (c.slots[i].page->key == page->key) {
            c.bytes -= weight(*c.slots[i].page);
            evicted.push_back(std::move(c.slots[i].page));
            c.slots.erase(c.slots.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    while (!c.slots.empty() && (c.slots.size() >= listing_cache_pages || c.bytes + added > listing_cache_total_limit)) {
        size_t oldest = 0;
        for (size_t i = 1; i < c.slots.size(); ++i) {
            if (c.slots[i].last_use < c.slots[oldest].last_use) oldest = i;
        }
        c.bytes -= weight(*c.slots[oldest].page);
        evicted.push_back(std::move(c.slots[oldest].page));
        c.slots.erase(c.slots.begin() + static_cast<std::ptrdiff_t>(oldest));
    }
    c.slots.push_back({std::move(page), ++c.uses});
    c.bytes += added;
}

void clear_listing_cache() {
    page_cache& c = cache();
    std::vector<slot> dropped;
    {
        std::lock_guard<std::mutex> guard(c.lock);
        dropped.swap(c.slots);
        c.bytes = 0;
    }
}

}  // namespace zelvio::engine
