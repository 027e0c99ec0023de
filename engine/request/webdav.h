// WebDAV PROPFIND and the write methods PUT and DELETE.
#pragma once

#include <cstdint>
#include <cstdio>

#include "platform/platform.h"

namespace zelvio::engine {

struct connection;

void handle_propfind(connection* conn, const file_info* info, const char* path);
void handle_put(connection* conn, const char* path);
// The refusals handle_put makes before it reads a body (a hidden path, a write out of the root),
// for a carrier that collects the body first: true with the answer sent.
bool put_refused_before_body(connection* conn, const char* path);
void handle_delete(connection* conn, const char* path);
// What put_dir did for the folders on the way to a PUT's path.
enum class put_dir_result {
    ready,        // every folder on the way exists: the file itself can be written
    folder_made,  // the path ends in "/" and names a folder, which now exists: nothing more to write
    failed,       // a folder could not be made, or its path does not fit (the system's error says why)
};
put_dir_result put_dir(connection* conn, const char* path);
// Writes the request body to stream: false, with the error answer sent, when it could not.
bool copy_request_body(connection* conn, FILE* stream);
// The start offset of a "Content-Range: bytes=FIRST-..." value, or -1 when absent or unusable.
int64_t parse_upload_offset(const char* value);

}  // namespace zelvio::engine
