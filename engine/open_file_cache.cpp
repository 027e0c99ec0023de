#include "engine/open_file_cache.h"

#include <utility>

namespace zelvio::engine {

namespace {

bool same_version(const file_info& a, const file_info& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modification_time == b.modification_time && a.modification_ns == b.modification_ns &&
           a.change_time_ns == b.change_time_ns;
}

}  // namespace

void small_file_cache::drop(position at) {
    bytes_ -= at->content.size();
    by_path_.erase(at->path);
    order_.erase(at);
}

void small_file_cache::drop_idle(int64_t now_ns) {
    while (!order_.empty() && now_ns - order_.back().used_ns > idle_ns) drop(std::prev(order_.end()));
}

const char* small_file_cache::find(const char* path, const file_info& status, int64_t now_ns) {
    drop_idle(now_ns);
    if (status.is_directory || status.inode == 0 || status.size < 0 || status.size > largest_file) return nullptr;
    auto found = by_path_.find(std::string_view(path));
    if (found != by_path_.end()) {
        position at = found->second;
        if (same_version(at->status, status)) {
            at->used_ns = now_ns;
            order_.splice(order_.begin(), order_, at);
            return at->content.data();
        }
        drop(at);
    }
    // Read only a file whose status can no longer change unseen; a fresher one is opened as usual.
    if (now_ns - status.change_time_ns <= settled_ns) return nullptr;
    if (buffer_ == nullptr) buffer_ = std::make_unique<char[]>(static_cast<size_t>(largest_file));
    file_info read_status{};
    int64_t n = read_small_file(path, buffer_.get(), static_cast<size_t>(largest_file), &read_status);
    // Changed since the caller's status (or between the read and its status): the ordinary open
    // then answers as it would have.
    if (n != status.size || !same_version(read_status, status)) return nullptr;

    entry fresh;
    fresh.path = path;
    fresh.status = status;
    fresh.status.stream = nullptr;
    fresh.status.memory_data = nullptr;
    fresh.status.descriptor = -1;
    fresh.content.assign(buffer_.get(), static_cast<size_t>(n));
    fresh.used_ns = now_ns;
    bytes_ += fresh.content.size();
    order_.push_front(std::move(fresh));
    by_path_[order_.front().path] = order_.begin();
    // The newest entry is never the one dropped: one file is far below the bounds.
    while (order_.size() > most_entries || bytes_ > most_bytes) drop(std::prev(order_.end()));
    return order_.front().content.data();
}

const char* cached_small_file(const char* path, const file_info& status) {
    if constexpr (!status_tells_content) {
        return nullptr;
    } else {
        thread_local small_file_cache cache;
        return cache.find(path, status, wall_clock_ns());
    }
}

}  // namespace zelvio::engine
