// File status and opening for the engine: the on_open_file hook may answer from memory, otherwise
// the platform layer asks the file system.
#include "engine/file_access.h"

#include <atomic>

#include "engine/open_file_cache.h"
#include "engine/status_memo.h"
#include "engine/request/request.h"

namespace zelvio::engine {

namespace {

std::atomic<file_access_observer> observer{nullptr};

void tell_observer(const char* path, const char* use) {
    if (file_access_observer f = observer.load(std::memory_order_relaxed)) f(path, use);
}

// Asks the hook; true when it supplied the content.
bool content_from_hook(const connection* conn, const char* path, file_info* info) {
    const server_context* ctx = conn != nullptr ? conn->server : nullptr;
    if (ctx == nullptr || ctx->hooks.on_open_file == nullptr) return false;
    size_t size = 0;
    const char* data = ctx->hooks.on_open_file(conn, path, &size);
    if (data == nullptr) return false;
    info->memory_data = data;
    info->size = static_cast<int64_t>(size);
    info->modification_time = 0;
    info->is_directory = false;
    return true;
}

}  // namespace

bool file_status(const connection* conn, const char* path, file_info* info) {
    if (content_from_hook(conn, path, info)) return true;
    tell_observer(path, "status");
    bool found = false;
    if (recall_status(path, info, &found)) return found;
    platform_file_status(path, info);
    found = file_exists(*info);
    keep_status(path, *info, found);
    return found;
}

bool folder_entry_file_status(const connection* conn, folder_reader* reader, const char* name, const char* path,
                              file_info* info) {
    if (content_from_hook(conn, path, info)) return true;
    tell_observer(path, "status");
    folder_entry_status(reader, name, path, info);
    return file_exists(*info);
}

bool open_file(const connection* conn, const char* path, const char* mode, file_info* info) {
    if (content_from_hook(conn, path, info)) return true;
    tell_observer(path, mode);
    platform_open_file(path, mode, info);
    return info->memory_data != nullptr || info->stream != nullptr;
}

bool open_for_sending(const connection* conn, const char* path, file_info* info) {
    if (content_from_hook(conn, path, info)) return true;
    tell_observer(path, "rb");
    // The cached bytes go out as memory content would. Not where the answer may be compressed on
    // the fly: a body in memory is compressed whole, with a length, where a file's goes in chunks.
    // A stream's sink copies what it is given at once, so the bytes need not outlive the send.
    const server_context* ctx = conn != nullptr ? conn->server : nullptr;
    if (ctx == nullptr || !ctx->compress_enabled) {
        if (const char* bytes = cached_small_file(path, *info)) {
            info->memory_data = bytes;
            return true;
        }
    }
    return platform_open_for_reading(path, info);
}

bool open_file_no_follow(const connection* conn, const char* path, int truncate, file_info* info) {
    if (content_from_hook(conn, path, info)) return true;
    tell_observer(path, truncate ? "w+b" : "r+b");
    platform_open_no_follow(path, truncate, info);
    return info->memory_data != nullptr || info->stream != nullptr;
}

bool file_make_directory(const char* path) {
    tell_observer(path, "mkdir");
    bool made = make_directory(path);
    note_files_changed();
    return made;
}

bool file_remove(const char* path) {
    tell_observer(path, "remove");
    bool removed = remove_file(path);
    note_files_changed();
    return removed;
}

bool file_rename(const char* from, const char* to) {
    tell_observer(from, "rename");
    tell_observer(to, "rename");
    bool renamed = rename_file(from, to);
    note_files_changed();
    return renamed;
}

void set_file_access_observer(file_access_observer f) { observer.store(f); }

}  // namespace zelvio::engine
