// The coalescing of change bursts; a pure class, tested on its own clock.
#include "engine/reload/change_coalescer.h"

#include <algorithm>

namespace zelvio::engine {

void change_coalescer::add(const std::string& path, int64_t now_ms) {
    if (empty_) first_ms_ = now_ms;
    empty_ = false;
    last_ms_ = now_ms;
    if (overflowed_ || std::find(paths_.begin(), paths_.end(), path) != paths_.end()) return;
    if (path == "*" || paths_.size() >= most_paths) {
        overflowed_ = true;
        paths_.clear();
        return;
    }
    paths_.push_back(path);
}

bool change_coalescer::due(int64_t now_ms) const { return wait_ms(now_ms) == 0; }

int64_t change_coalescer::wait_ms(int64_t now_ms) const {
    if (empty_) return -1;
    int64_t at = std::min(last_ms_ + quiet_ms, first_ms_ + longest_ms);
    return at > now_ms ? at - now_ms : 0;
}

std::vector<std::string> change_coalescer::take() {
    std::vector<std::string> out;
    if (overflowed_) {
        out.push_back("*");
    } else {
        out.swap(paths_);
    }
    paths_.clear();
    overflowed_ = false;
    empty_ = true;
    return out;
}

}  // namespace zelvio::engine
