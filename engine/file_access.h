// File status and opening as the engine sees them: the on_open_file hook is asked first, then the
// file system through the platform layer.
#pragma once

#include "platform/platform.h"

struct connection;

int file_status(const connection* conn, const char* path, file_info* info);  // 1 when it exists
int open_file(const connection* conn, const char* path, const char* mode, file_info* info);
