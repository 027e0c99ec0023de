// WebDAV PROPFIND and the write methods PUT and DELETE.
#pragma once

#include <cstdint>
#include <cstdio>

#include "platform/platform.h"

struct connection;

void handle_propfind(connection* conn, const file_info* info, const char* path);
void handle_put(connection* conn, const char* path);
void handle_delete(connection* conn, const char* path);
int put_dir(connection* conn, const char* path);
int copy_request_body(connection* conn, FILE* stream);
// The start offset of a "Content-Range: bytes=FIRST-..." value, or -1 when absent or unusable.
int64_t parse_upload_offset(const char* value);
