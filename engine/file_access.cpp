// File status and opening for the engine: the on_open_file hook may answer from memory, otherwise
// the platform layer asks the file system.
#include "engine/file_access.h"

#include "engine/request/request.h"

namespace {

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
    info->is_directory = 0;
    return true;
}

}  // namespace

int file_status(const connection* conn, const char* path, file_info* info) {
    if (content_from_hook(conn, path, info)) return 1;
    platform_file_status(path, info);
    return file_exists(*info) ? 1 : 0;
}

int open_file(const connection* conn, const char* path, const char* mode, file_info* info) {
    if (content_from_hook(conn, path, info)) return 1;
    platform_open_file(path, mode, info);
    return info->memory_data != nullptr || info->stream != nullptr ? 1 : 0;
}
