// The directory listing page, the folder scan shared with PROPFIND, and the hidden-path test.
#pragma once

#include <cstdint>

#include "platform/platform.h"

struct connection;

struct listing_entry {
    connection* conn;
    char* name;
    file_info info;
};

using listing_add = void (*)(listing_entry* entry, void* sink);

int scan_directory(connection* conn, const char* dir_path, void* sink, listing_add add);
void send_directory_listing(connection* conn, const char* dir_path);
bool is_hidden_path(const connection* conn, const char* text);
