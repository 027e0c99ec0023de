// The compact entry store of a listing page. Blocks come from whole pages (allocate_pages), so that
// a listing of a large folder gives its memory back to the system the moment its page is sent:
// heap blocks of that size tend to stay with the process, and many large listings at once would
// leave it holding the sum of them.
#include "engine/request/listing_store.h"

#include <cstring>
#include <new>

#include "engine/request/content_coding.h"
#include "engine/request/content_types.h"
#include "engine/text.h"

namespace zelvio::engine {

static_assert(sizeof(listing_record) == 24, "one compact record per entry");

namespace {

// The first offset past the last name block that a 32-bit name offset can still reach.
constexpr size_t name_offset_limit = (size_t{1} << 32) - listing_store::block_size;
constexpr size_t insertion_run = 16;
constexpr size_t prepared_key_limit = 16384;

// A new page block appended to the list: false, with nothing appended, when memory is short.
template <typename T>
bool append_block(std::vector<T*>* list) {
    if (list->size() == list->capacity()) {
        try {
            list->reserve(list->empty() ? 16 : list->capacity() * 2);
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    void* block = allocate_pages(listing_store::block_size);
    if (block == nullptr) return false;
    list->push_back(static_cast<T*>(block));  // cannot fail: the room is there
    return true;
}

}  // namespace

void listing_store::add(const listing_entry& entry) {
    size_t name_size = std::strlen(entry.name) + 1;
    if (name_size > block_size) return;  // no folder entry has a name this long
    // A new name block when the name does not fit the last one.
    if (name_blocks_.empty() || name_used_ + name_size > block_size) {
        if (name_blocks_.size() * block_size >= name_offset_limit || !append_block(&name_blocks_)) {
            clear();
            return;
        }
        name_used_ = 0;
    }
    if (count_ == record_blocks_.size() * records_per_block) {
        if (count_ >= UINT32_MAX - records_per_block || !append_block(&record_blocks_)) {
            clear();
            return;
        }
    }
    size_t offset = (name_blocks_.size() - 1) * block_size + name_used_;
    std::memcpy(name_blocks_.back() + name_used_, entry.name, name_size);
    name_used_ += name_size;

    int row = entry.type_row;
    if (row == listing_row_unknown) row = listing_type_row(entry.name);
    listing_record& slot = record_blocks_[count_ / records_per_block][count_ % records_per_block];
    slot.size = entry.info.size;
    slot.modification_time = entry.info.modification_time;
    slot.name = static_cast<uint32_t>(offset);
    slot.type_row = static_cast<int16_t>(row);
    slot.is_directory = entry.info.is_directory != 0 ? 1 : 0;
    slot.unused = 0;
    ++count_;
}

listing_sort_key listing_store::key(uint32_t i) const {
    const listing_record& r = record(i);
    return {name_at(r.name), r.size, r.modification_time, r.type_row, r.is_directory};
}

namespace {

// What the order looks at of one entry, worked out once before sorting: the name folded to lower
// case (so that names compare as plain bytes) and the type column's texts.
struct prepared_key {
    const char* folded_name;
    const char* type;
    const char* extension;
    int64_t size;
    int64_t modification_time;
    bool is_directory;
};

struct order_step {
    char key;
    bool ascending;  // 'u' in the order: the step's result is turned around
};

int compare_prepared(const prepared_key& a, const prepared_key& b, const order_step* steps, size_t step_count,
                     bool names_descending) {
    if (a.is_directory != b.is_directory) return a.is_directory ? -1 : 1;
    if (a.is_directory) {
        int result = std::strcmp(a.folded_name, b.folded_name);
        return names_descending ? -result : result;
    }
    for (size_t i = 0; i < step_count; ++i) {
        int result = 0;
        switch (steps[i].key) {
            case 'n': result = std::strcmp(a.folded_name, b.folded_name); break;
            case 's': result = compare_numbers(a.size, b.size); break;
            case 'd': result = compare_numbers(a.modification_time, b.modification_time); break;
            case 't':
                result = compare_nocase(a.type, b.type);
                if (result == 0) result = compare_nocase(a.extension, b.extension);
                break;
            default: break;
        }
        if (steps[i].ascending) result = -result;
        if (result != 0) return result;
    }
    return 0;
}

}  // namespace

// A top-down merge sort of positions: the halves are sorted, the left one is moved to the scratch
// and merged back with the right one, so the scratch needs half the count. Stable, and in bounds
// whatever the comparison answers (a bad comparison gives a bad order, never a bad access). It
// compares prepared keys, the same order as compare_listing_keys gives, when memory allows them.
void listing_store::sort(const char* order) {
    if (count_ < 2 || order_ != nullptr) return;
    size_t half = (count_ + 1) / 2;
    size_t bytes = (count_ + half) * sizeof(uint32_t);
    auto* positions = static_cast<uint32_t*>(allocate_pages(bytes));
    if (positions == nullptr) return;
    order_ = positions;
    order_bytes_ = bytes;
    uint32_t* scratch = positions + count_;
    for (size_t i = 0; i < count_; ++i) positions[i] = static_cast<uint32_t>(i);

    order_step steps[4];
    size_t step_count = 0;
    bool names_descending = false;
    bool names_seen = false;
    for (int i = 0; i < 8 && order[i] != '\0' && order[i + 1] != '\0'; i += 2) {
        steps[step_count++] = {order[i], order[i + 1] == 'u'};
        if (order[i] == 'n' && !names_seen) {
            names_seen = true;
            names_descending = order[i + 1] == 'u';
        }
    }
    // The keys, and the folded names laid out as the names are.
    size_t name_space = (name_blocks_.size() - 1) * block_size + name_used_;
    size_t key_bytes = count_ * sizeof(prepared_key);
    size_t prepared_bytes = key_bytes + name_space;
    // Large folders sort on the plain keys: prepared ones would double what their listings hold.
    auto* keys = count_ <= prepared_key_limit ? static_cast<prepared_key*>(allocate_pages(prepared_bytes)) : nullptr;
    if (keys != nullptr) {
        char* folded = reinterpret_cast<char*>(keys) + key_bytes;
        for (size_t b = 0; b < name_blocks_.size(); ++b) {
            size_t used = b + 1 < name_blocks_.size() ? block_size : name_used_;
            const char* from = name_blocks_[b];
            char* to = folded + b * block_size;
            for (size_t i = 0; i < used; ++i) to[i] = static_cast<char>(fold_case(static_cast<unsigned char>(from[i])));
        }
        for (size_t i = 0; i < count_; ++i) {
            const listing_record& r = record(i);
            listing_sort_key plain = key(static_cast<uint32_t>(i));
            prepared_key& k = keys[i];
            k.folded_name = folded + r.name;
            k.type = r.is_directory != 0 ? "" : listing_type_text(plain, &k.extension);
            if (r.is_directory != 0) k.extension = "";
            k.size = r.size;
            k.modification_time = r.modification_time;
            k.is_directory = r.is_directory != 0;
        }
    }

    auto before = [&](uint32_t a, uint32_t b) {
        if (keys != nullptr) return compare_prepared(keys[a], keys[b], steps, step_count, names_descending) < 0;
        return compare_listing_keys(key(a), key(b), order) < 0;
    };
    auto insertion_sort = [&](uint32_t* first, size_t n) {
        for (size_t i = 1; i < n; ++i) {
            uint32_t moving = first[i];
            size_t j = i;
            for (; j > 0 && before(moving, first[j - 1]); --j) first[j] = first[j - 1];
            first[j] = moving;
        }
    };
    // Depth is the logarithm of the count; the recursion holds no buffer of its own.
    auto merge_sort = [&](auto& self, uint32_t* first, size_t n) -> void {
        if (n <= insertion_run) {
            insertion_sort(first, n);
            return;
        }
        size_t left = n / 2;
        self(self, first, left);
        self(self, first + left, n - left);
        if (!before(first[left], first[left - 1])) return;  // already in order
        std::memcpy(scratch, first, left * sizeof(uint32_t));
        size_t i = 0, j = left, k = 0;
        while (i < left && j < n) first[k++] = before(first[j], scratch[i]) ? first[j++] : scratch[i++];
        while (i < left) first[k++] = scratch[i++];
    };
    merge_sort(merge_sort, positions, count_);
    release_pages(keys, prepared_bytes);
}

listing_entry listing_store::at(size_t i, connection* conn) const {
    const listing_record& r = record(order_ != nullptr ? order_[i] : i);
    listing_entry entry{};
    entry.conn = conn;
    entry.name = const_cast<char*>(name_at(r.name));
    entry.info.size = r.size;
    entry.info.modification_time = r.modification_time;
    entry.info.is_directory = r.is_directory;
    entry.type_row = r.type_row;
    return entry;
}

void listing_store::clear() {
    for (listing_record* block : record_blocks_) release_pages(block, block_size);
    for (char* block : name_blocks_) release_pages(block, block_size);
    release_pages(order_, order_bytes_);
    // Emptied with their memory: a store that is cleared holds nothing until it is used again.
    std::vector<listing_record*>().swap(record_blocks_);
    std::vector<char*>().swap(name_blocks_);
    name_used_ = 0;
    count_ = 0;
    order_ = nullptr;
    order_bytes_ = 0;
}

void add_to_listing_store(listing_entry* entry, void* store) { static_cast<listing_store*>(store)->add(*entry); }

}  // namespace zelvio::engine
