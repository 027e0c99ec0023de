// Bursts of changes become one event: an editor's save (a temporary file, a rename, a chmod) is
// delivered once things have been quiet for a moment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelvio::engine {

class change_coalescer {
public:
    static constexpr int64_t quiet_ms = 100;
    // A tree that never goes quiet (a long copy) still gives an event this often.
    static constexpr int64_t longest_ms = 1000;
    // Past this many paths an event says only "*" (something changed): a page reloads either way.
    static constexpr size_t most_paths = 256;

    void add(const std::string& path, int64_t now_ms);
    bool due(int64_t now_ms) const;
    // Milliseconds until due, or -1 when nothing waits.
    int64_t wait_ms(int64_t now_ms) const;
    // The paths gathered, each once, in the order first seen; empties the coalescer.
    std::vector<std::string> take();

private:
    std::vector<std::string> paths_;
    bool overflowed_ = false;
    bool empty_ = true;
    int64_t first_ms_ = 0;
    int64_t last_ms_ = 0;
};

}  // namespace zelvio::engine
