// The folder scan shared by the listing page and PROPFIND, the hidden-path test, and the listing page.
#include "engine/request/listing.h"

#include <cstring>

#include "engine/connection_io.h"
#include "engine/file_access.h"
#include "engine/request/request.h"
#include "engine/text.h"

namespace {

constexpr char password_file_pattern[] = "**.htpasswd$";

// ".htpasswd" in any letter case: case-insensitive file systems would serve ".HTPASSWD" otherwise.
bool names_password_file(const char* text) {
    size_t length = std::strlen(text);
    constexpr size_t name_length = sizeof ".htpasswd" - 1;
    return length >= name_length && compare_nocase(text + length - name_length, ".htpasswd") == 0;
}

}  // namespace

bool is_hidden_path(const connection* conn, const char* text) {
#ifdef _WIN32
    // Windows also opens a file under its 8.3 short name ("HTPASS~1" for ".htpasswd"): the rules
    // apply to the long name as well, and a long name too long to check counts as hidden.
    char long_form[max_path_length];
    int other_form = long_path_name(text, long_form, sizeof long_form);
    if (other_form < 0 || (other_form > 0 && is_hidden_path(conn, long_form))) return true;
#endif
    if (match_glob(password_file_pattern, sizeof password_file_pattern - 1, text) > 0) return true;
    if (names_password_file(text)) return true;
    const char* patterns = option_value(conn->server, HIDE_FILES_PATTERNS);
    return patterns != nullptr && match_glob(patterns, std::strlen(patterns), text) > 0;
}

int scan_directory(connection* conn, const char* dir_path, void* sink, listing_add add) {
    folder_reader* reader = open_folder(dir_path);
    if (reader == nullptr) return 0;
    char path[max_path_length];
    while (const char* name = read_folder(reader)) {
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (is_hidden_path(conn, name)) continue;
        format_bounded(conn, path, sizeof path, "%s%c%s", dir_path, '/', name);
        listing_entry entry{};
        entry.conn = conn;
        entry.name = const_cast<char*>(name);
        file_status(conn, path, &entry.info);
#ifdef _WIN32
        if (entry.info.is_hidden) continue;
#else
        if (name[0] == '.') continue;
#endif
        add(&entry, sink);
    }
    close_folder(reader);
    return 1;
}

void send_directory_listing(connection* conn, const char* dir_path) {
    (void)dir_path;
    send_error_response(conn, 403, "Directory Listing Denied", "Directory listing denied");
}
