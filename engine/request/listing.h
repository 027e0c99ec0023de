// The directory listing page and the folder scan shared with PROPFIND (which names it hides:
// hidden_names.h).
// The page's texts (sort order, sizes, local folder, breadcrumb, icons, rows) are built by plain
// functions declared here, so they can be checked without a server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/path_rules.h"
#include "platform/platform.h"

namespace zelvio::engine {

struct connection;

// The content-type row of an entry's name, looked up once and reused by sorting and the row.
inline constexpr int listing_row_unknown = -2;

struct listing_entry {
    connection* conn;
    char* name;
    file_info info;
    int type_row = listing_row_unknown;  // position in content_type_table, -1 none
};

using listing_add = void (*)(listing_entry* entry, void* sink);

// A growable array of whole entries, each with its own name copy. (The page keeps its entries in
// the far smaller listing_store; this array and sort_listing_entries are the plain reference form.)
inline constexpr size_t listing_nominal_capacity = 128;

struct listing_array {
    std::unique_ptr<listing_entry[]> entries;
    std::vector<std::unique_ptr<char[]>> names;  // the copies the entries' names point to
    size_t count = 0;
    size_t capacity = listing_nominal_capacity;
};

// Drops the name copies and the block, and leaves the array empty with the nominal capacity.
void clear_listing_array(listing_array* array);

inline constexpr int listing_location_size = 8192;
inline constexpr int listing_title_size = 256;
inline constexpr int listing_field_size = 64;  // size, date and type texts

bool scan_directory(connection* conn, const char* dir_path, void* sink, listing_add add);
void send_directory_listing(connection* conn, const char* dir_path);

// The listing's `add`: appends a copy with its own copy of the name to a listing_array. When memory
// runs out the entries gathered so far are dropped and gathering starts again.
void add_listing_entry(listing_entry* entry, void* array);

// The fields the order looks at, whatever holds the entry.
struct listing_sort_key {
    const char* name;
    int64_t size;
    int64_t modification_time;
    int type_row;  // listing_row_unknown: looked up when needed
    int is_directory;
};

// The text the Type column shows and sorts by: the category for a name with a row, else the
// extension after the point, or nothing without a point or with an extension of more than 12
// characters. *extension is the text after the last point, or "".
const char* listing_type_text(const listing_sort_key& entry, const char** extension);

// Negative, 0 or positive; `order` is the 8 letters of the listing sort order the listing took.
int compare_listing_keys(const listing_sort_key& a, const listing_sort_key& b, const char* order);
int compare_listing_entries(const listing_entry& a, const listing_entry& b, const char* order);
// Orders the entries by compare_listing_entries. Safe for any comparison result pattern.
void sort_listing_entries(listing_entry* entries, size_t count, const char* order);

// Applies a "sort=" choice of the query (may be null) to the 8-letter order in place.
// True when the query selected a key, false when it left the order as it was.
bool update_sort_order(char* order, const char* query);

// " sort_dn" or " sort_up" for the column whose key leads the order, "" for the others.
const char* sort_marker(const char* order, char key);

// "512", "1.5k", "2.0M", "1.0G".
void format_size_text(int64_t size, char* out, size_t out_size);

// The folder path as shown on the page (separators collapsed, ending with one separator; "/" on
// systems where only "/" separates, "\" where "\" does too) and its last component as the page
// title. Both are plain texts.
void format_local_folder(const char* dir_path, char* local, size_t local_size, char* title,
                         size_t title_size, const name_facts& facts = system_names);

// The "Location" breadcrumb as HTML: each folder of the (decoded) URI linked to itself, link targets
// percent-encoded, texts HTML-escaped. Always fits `size`: the whole path text is kept before any
// link, and links are left out from the deepest folder up when they would not fit.
void format_location(const char* uri, char* out, size_t size);

// Icon class, row class suffix and type text of an entry.
struct listing_kind {
    const char* icon;
    const char* row_suffix;
    char type[listing_field_size];  // plain text: an extension as written, or a category
};
void choose_listing_kind(const listing_entry& entry, listing_kind* kind);

// One table row for the entry, linked below encoded_uri (the percent-encoded request URI).
// Returns the length of the whole row as snprintf does; the row is complete when it is below size.
int format_listing_row(char* out, size_t size, const char* encoded_uri, const listing_entry& entry);

}  // namespace zelvio::engine
