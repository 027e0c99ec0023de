#include "engine/status_memo.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace zelvio::engine {

namespace {

std::atomic<uint64_t> file_changes{0};

struct remembered {
    std::string path;  // its capacity is kept, so a turn of requests allocates nothing here
    size_t hash = 0;
    file_info info{};
    bool found = false;
};

struct status_memo {
    static constexpr size_t capacity = 32;
    bool on = false;
    uint64_t changes_seen = 0;
    size_t used = 0;
    size_t next = 0;  // the entry replaced when all are used
    std::array<remembered, capacity> entries;
};

thread_local status_memo memo;

size_t hash_of(std::string_view path) { return std::hash<std::string_view>{}(path); }

}  // namespace

void remember_statuses_here() {
    memo.on = true;
    memo.used = 0;
    memo.changes_seen = file_changes.load(std::memory_order_acquire);
}

bool recall_status(const char* path, file_info* info, bool* found) {
    if (!memo.on) return false;
    uint64_t changes = file_changes.load(std::memory_order_acquire);
    if (changes != memo.changes_seen) {
        // Read before the status that follows is taken: a change after it is seen next time.
        memo.changes_seen = changes;
        memo.used = 0;
        return false;
    }
    std::string_view wanted(path);
    size_t hash = hash_of(wanted);
    for (size_t i = 0; i < memo.used; ++i) {
        const remembered& entry = memo.entries[i];
        if (entry.hash == hash && entry.path == wanted) {
            *info = entry.info;
            *found = entry.found;
            return true;
        }
    }
    return false;
}

void keep_status(const char* path, const file_info& info, bool found) {
    if (!memo.on) return;
    size_t at = memo.used;
    if (at < status_memo::capacity) {
        ++memo.used;
    } else {
        at = memo.next;
        memo.next = (memo.next + 1) % status_memo::capacity;
    }
    remembered& entry = memo.entries[at];
    entry.path.assign(path);
    entry.hash = hash_of(entry.path);
    entry.info = info;
    entry.found = found;
}

void forget_statuses_here() { memo.used = 0; }

void note_files_changed() { file_changes.fetch_add(1, std::memory_order_acq_rel); }

}  // namespace zelvio::engine
