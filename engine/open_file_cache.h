// The bytes of small regular files kept per thread, so that a file asked for again and again is
// served without opening it. An entry is used only while the request's own status of the path
// (device, inode, size, modification and change time) is the one the bytes were read under.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/platform.h"

namespace zelvio::engine {

class small_file_cache {
public:
    static constexpr int64_t largest_file = 16 * 1024;
    static constexpr size_t most_entries = 256;
    static constexpr size_t most_bytes = 512 * 1024;
    // A write moves the change time only to the clock's current tick: a file changed less than this
    // before it is read could change again in the same tick without its status showing it.
    static constexpr int64_t settled_ns = 2'000'000'000;
    // Entries not asked for this long give their memory back.
    static constexpr int64_t idle_ns = 5'000'000'000;

    // The content of the file at path, whose status the caller has just taken, or nullptr when it
    // is to be opened as usual. The bytes stay valid until the next call on this cache.
    const char* find(const char* path, const file_info& status, int64_t now_ns);
    size_t entries() const { return order_.size(); }
    size_t bytes() const { return bytes_; }

private:
    struct entry {
        std::string path;
        file_info status{};
        std::string content;
        int64_t used_ns = 0;
    };
    using position = std::list<entry>::iterator;

    void drop(position at);
    void drop_idle(int64_t now_ns);

    // Looked up by the caller's path text as it is: no key string is made for a look-up.
    struct path_hash {
        using is_transparent = void;
        size_t operator()(std::string_view path) const { return std::hash<std::string_view>{}(path); }
    };

    std::list<entry> order_;  // the most recently used first
    std::unordered_map<std::string, position, path_hash, std::equal_to<>> by_path_;
    size_t bytes_ = 0;
    std::unique_ptr<char[]> buffer_;
};

// This thread's cache, at the wall clock; nullptr where file status cannot tell content apart.
const char* cached_small_file(const char* path, const file_info& status);

}  // namespace zelvio::engine
