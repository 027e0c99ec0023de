// The folder scan shared by the listing page and PROPFIND, and the listing page:
// entries kept as compact records (listing_store), sorted by the server's listing order, and streamed
// as one HTML page through a 64 KiB buffer, so that a folder of thousands of entries takes few
// writes and its page is never held whole. A small folder's page body is also kept (listing_cache.h)
// and sent again while the folder lists the same entries.
#include "engine/request/listing.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>

#include "engine/file_access.h"
#include "engine/request/answer.h"
#include "engine/request/content_coding.h"
#include "engine/request/content_types.h"
#include "engine/request/hidden_names.h"
#include "engine/request/listing_cache.h"
#include "engine/request/listing_store.h"
#include "engine/request/request.h"
#include "engine/text.h"
#include "engine/version.h"
#include "platform/path_rules.h"

namespace zelvio::engine {

bool scan_directory(connection* conn, const char* dir_path, void* sink, listing_add add) {
    folder_reader* reader = open_folder(dir_path);
    if (reader == nullptr) return false;
    char path[max_path_length];
    // The folder part of every entry's path is written once.
    size_t folder_length = std::strlen(dir_path);
    size_t kept_folder = folder_length < sizeof path - 1 ? folder_length : sizeof path - 1;
    std::memcpy(path, dir_path, kept_folder);
    if (kept_folder < sizeof path - 1) path[kept_folder] = '/';
    while (const char* name = read_folder(reader)) {
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (kept_from_listing(conn, name)) continue;
        size_t name_length = std::strlen(name);
        if (folder_length + 1 + name_length < sizeof path) {
            std::memcpy(path + folder_length + 1, name, name_length + 1);
        } else {
            format_bounded(conn, path, sizeof path, "%s%c%s", dir_path, '/', name);  // cut, and reported
        }
        listing_entry entry{};
        entry.conn = conn;
        entry.name = const_cast<char*>(name);
        folder_entry_file_status(conn, reader, name, path, &entry.info);
        // A pipe, device or socket is never served, so it is not offered either.
        if (entry.info.is_special) continue;
        if (entry.info.is_hidden) continue;  // the system's hidden attribute (never set on POSIX)
        add(&entry, sink);
    }
    close_folder(reader);
    return true;
}


// ---------------------------------------------------------------------------------------------
// Gathering

namespace {

// Room for `wanted` items in the list; false when memory is short.
template <typename T>
bool make_room(std::vector<T>* list, size_t wanted) {
    try {
        list->reserve(wanted);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    return true;
}

}  // namespace

void clear_listing_array(listing_array* array) {
    array->entries.reset();
    array->names.clear();
    array->count = 0;
    array->capacity = listing_nominal_capacity;
}

void add_listing_entry(listing_entry* entry, void* sink) {
    auto* array = static_cast<listing_array*>(sink);
    if (array->entries == nullptr || array->count == array->capacity) {
        size_t capacity = array->capacity * 2;
        std::unique_ptr<listing_entry[]> grown(
            capacity <= SIZE_MAX / sizeof(listing_entry) ? new (std::nothrow) listing_entry[capacity] : nullptr);
        if (grown == nullptr || !make_room(&array->names, capacity)) {
            clear_listing_array(array);
            return;
        }
        std::copy(array->entries.get(), array->entries.get() + array->count, grown.get());
        array->entries = std::move(grown);
        array->capacity = capacity;
    }
    std::unique_ptr<char[]> name = duplicate_string(entry->name);
    if (name == nullptr) {
        clear_listing_array(array);
        return;
    }
    listing_entry& slot = array->entries[array->count++];
    slot = *entry;
    slot.name = name.get();
    array->names.push_back(std::move(name));  // room was made above
    if (slot.type_row == listing_row_unknown) slot.type_row = listing_type_row(slot.name);
}

// ---------------------------------------------------------------------------------------------
// Order

namespace {

int row_of(const listing_sort_key& entry) {
    int row = entry.type_row;
    if (row == listing_row_unknown) row = listing_type_row(entry.name);
    return row;
}

int row_of(const listing_entry& entry) {
    int row = entry.type_row;
    if (row == listing_row_unknown) row = listing_type_row(entry.name);
    return row;
}

}  // namespace

const char* listing_type_text(const listing_sort_key& entry, const char** extension) {
    const char* dot = std::strrchr(entry.name, '.');
    *extension = dot != nullptr ? dot + 1 : "";
    if (dot == nullptr || std::strlen(dot) > 12) return "";
    int row = std::strlen(dot) <= 11 ? row_of(entry) : -1;
    return row >= 0 ? content_type_table[row].category : dot + 1;
}

namespace {

// By the shown type, then by extension: a total order, so the rows of one type stay together and
// the column reads sorted. (Categories compared only where both names have one, and names without a
// point equal to everything, would not be transitive: a category could be split around such a name.)
int compare_types(const listing_sort_key& a, const listing_sort_key& b) {
    const char* extension_a;
    const char* extension_b;
    const char* type_a = listing_type_text(a, &extension_a);
    const char* type_b = listing_type_text(b, &extension_b);
    int result = compare_nocase(type_a, type_b);
    return result != 0 ? result : compare_nocase(extension_a, extension_b);
}

bool names_descending(const char* order) {
    for (int i = 0; i < 8 && order[i] != '\0' && order[i + 1] != '\0'; i += 2) {
        if (order[i] == 'n') return order[i + 1] == 'u';
    }
    return false;
}

listing_sort_key key_of(const listing_entry& entry) {
    return {entry.name, entry.info.size, entry.info.modification_time, entry.type_row, entry.info.is_directory};
}

}  // namespace

int compare_listing_keys(const listing_sort_key& a, const listing_sort_key& b, const char* order) {
    bool folder_a = a.is_directory != 0;
    bool folder_b = b.is_directory != 0;
    if (folder_a != folder_b) return folder_a ? -1 : 1;
    if (folder_a) {
        int result = compare_nocase(a.name, b.name);
        return names_descending(order) ? -result : result;
    }
    for (int i = 0; i < 8 && order[i] != '\0' && order[i + 1] != '\0'; i += 2) {
        int result = 0;
        switch (order[i]) {
            case 'n': result = compare_nocase(a.name, b.name); break;
            case 's': result = compare_numbers(a.size, b.size); break;
            case 'd': result = compare_numbers(a.modification_time, b.modification_time); break;
            case 't': result = compare_types(a, b); break;
            default: break;
        }
        if (order[i + 1] == 'u') result = -result;
        if (result != 0) return result;
    }
    return 0;
}

int compare_listing_entries(const listing_entry& a, const listing_entry& b, const char* order) {
    return compare_listing_keys(key_of(a), key_of(b), order);
}

// std::sort may run past the array's ends when a comparison is not a strict weak order; insertion
// runs and merges only ever move within their bounds, whatever the comparison says.
void sort_listing_entries(listing_entry* entries, size_t count, const char* order) {
    constexpr size_t run = 16;
    auto before = [order](const listing_entry& a, const listing_entry& b) {
        return compare_listing_entries(a, b, order) < 0;
    };
    auto insertion_sort = [&](size_t low, size_t high) {
        for (size_t i = low + 1; i < high; ++i) {
            listing_entry moving = entries[i];
            size_t j = i;
            for (; j > low && before(moving, entries[j - 1]); --j) entries[j] = entries[j - 1];
            entries[j] = moving;
        }
    };
    if (count < 2) return;
    std::unique_ptr<listing_entry[]> scratch_block(
        count <= SIZE_MAX / sizeof(listing_entry) ? new (std::nothrow) listing_entry[count] : nullptr);
    listing_entry* scratch = scratch_block.get();
    if (scratch == nullptr) {
        insertion_sort(0, count);  // slow, but still in order when memory is short
        return;
    }
    for (size_t low = 0; low < count; low += run) insertion_sort(low, low + run < count ? low + run : count);
    listing_entry* from = entries;
    listing_entry* to = scratch;
    for (size_t width = run; width < count; width *= 2) {
        for (size_t low = 0; low < count; low += 2 * width) {
            size_t middle = low + width < count ? low + width : count;
            size_t high = middle + width < count ? middle + width : count;
            size_t i = low, j = middle, k = low;
            while (i < middle && j < high) to[k++] = before(from[j], from[i]) ? from[j++] : from[i++];
            while (i < middle) to[k++] = from[i++];
            while (j < high) to[k++] = from[j++];
        }
        listing_entry* swap = from;
        from = to;
        to = swap;
    }
    if (from != entries) std::copy(from, from + count, entries);
}

bool update_sort_order(char* order, const char* query) {
    if (query == nullptr) return false;
    const char* choice = std::strstr(query, "sort=");
    if (choice == nullptr) return false;
    choice += 5;
    char key;
    if (std::strncmp(choice, "name", 4) == 0) {
        key = 'n';
    } else if (std::strncmp(choice, "type", 4) == 0) {
        key = 't';
    } else if (std::strncmp(choice, "size", 4) == 0) {
        key = 's';
    } else if (std::strncmp(choice, "date", 4) == 0) {
        key = 'd';
    } else {
        return false;
    }
    if (order[0] == key) {
        order[1] = order[1] == 'd' ? 'u' : 'd';
        return true;
    }
    char updated[9] = {key, 'd'};
    size_t n = 2;
    for (int i = 0; i < 8 && order[i] != '\0' && order[i + 1] != '\0' && n < 8; i += 2) {
        if (order[i] == key) continue;
        updated[n++] = order[i];
        updated[n++] = order[i + 1];
    }
    updated[n] = '\0';
    std::memcpy(order, updated, n + 1);
    return true;
}

const char* sort_marker(const char* order, char key) {
    if (order[0] != key) return "";
    return order[1] == 'd' ? " sort_dn" : " sort_up";
}

// ---------------------------------------------------------------------------------------------
// Texts

namespace {

// Length of a text cut at `length` without a partial UTF-8 sequence at its end.
size_t whole_utf8_length(const char* text, size_t length) {
    size_t start = length;
    int continuation = 0;
    while (start > 0 && continuation < 3 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) {
        --start;
        ++continuation;
    }
    if (start == 0) return length;
    auto lead = static_cast<unsigned char>(text[start - 1]);
    size_t expected = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return expected > static_cast<size_t>(continuation) + 1 ? start - 1 : length;
}

size_t escaped_length(const char* text) {
    size_t total = 0;
    for (; *text != '\0'; ++text) {
        const char* escaped = html_escaped_form(*text);
        total += escaped != nullptr ? std::strlen(escaped) : 1;
    }
    return total;
}

// html_escape that leaves no partial UTF-8 sequence when it has to cut.
void escape_text(const char* source, char* destination, size_t size) {
    html_escape(source, destination, size);
    if (size == 0 || escaped_length(source) < size) return;
    size_t length = std::strlen(destination);
    destination[whole_utf8_length(destination, length)] = '\0';
}

}  // namespace

namespace {

// Digits of a value, into the end of a buffer: the first digit's position.
char* digits_before(char* end, uint64_t value) {
    do {
        *--end = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return end;
}

// The text of size / 2^shift to one decimal and the unit, as "%.1f" rounds it: to the nearest
// tenth. False on an exact tie between two tenths, whose rounding is left to the C library (the
// libraries differ there).
bool scaled_size_text(int64_t size, int shift, char unit, char* out, size_t out_size) {
    const uint64_t scaled = static_cast<uint64_t>(size) * 10;
    const uint64_t unit_size = uint64_t{1} << shift;
    uint64_t tenths = scaled >> shift;
    const uint64_t rest = scaled & (unit_size - 1);
    if (rest == unit_size / 2) return false;
    if (rest > unit_size / 2) ++tenths;
    char text[32];
    char* end = text + sizeof text;
    *--end = '\0';
    *--end = unit;
    *--end = static_cast<char>('0' + tenths % 10);
    *--end = '.';
    copy_bounded(out, digits_before(end, tenths / 10), out_size);
    return true;
}

}  // namespace

void format_size_text(int64_t size, char* out, size_t out_size) {
    if (out_size == 0) return;
    if (size >= 0 && size < 1024) {
        char text[8];
        char* end = text + sizeof text;
        *--end = '\0';
        copy_bounded(out, digits_before(end, static_cast<uint64_t>(size)), out_size);
        return;
    }
    if (size >= 1024 && size < 1048576 && scaled_size_text(size, 10, 'k', out, out_size)) return;
    if (size >= 1048576 && size < 1073741824 && scaled_size_text(size, 20, 'M', out, out_size)) return;
    if (size < 1024) {
        std::snprintf(out, out_size, "%lld", static_cast<long long>(size));
    } else if (size < 1048576) {
        std::snprintf(out, out_size, "%.1fk", static_cast<double>(size) / 1024.0);
    } else if (size < 1073741824) {
        std::snprintf(out, out_size, "%.1fM", static_cast<double>(size) / 1048576.0);
    } else {
        std::snprintf(out, out_size, "%.1fG", static_cast<double>(size) / 1073741824.0);
    }
}

void format_local_folder(const char* dir_path, char* local, size_t local_size, char* title,
                         size_t title_size, const name_facts& facts) {
    if (local_size < 2) {
        if (local_size == 1) local[0] = '\0';
        if (title_size > 0) title[0] = '\0';
        return;
    }
    // Backslashes first, as the Windows build shows them; the room for the final one is kept.
    size_t n = 0;
    bool after_separator = false;
    const char* p = dir_path;
    for (; *p != '\0' && n + 2 < local_size; ++p) {
        if (is_path_separator(*p)) {
            if (!after_separator) local[n++] = '\\';
            after_separator = true;
        } else {
            local[n++] = *p;
            after_separator = false;
        }
    }
    if (*p != '\0') n = whole_utf8_length(local, n);
    if (n == 0 || local[n - 1] != '\\') local[n++] = '\\';
    local[n] = '\0';

    size_t end = n - 1;  // the final backslash
    size_t begin = end;
    while (begin > 0 && local[begin - 1] != '\\') --begin;
    if (title_size > 0) {
        size_t length = end - begin < title_size - 1 ? end - begin : title_size - 1;
        std::memcpy(title, local + begin, length);
        title[length < end - begin ? whole_utf8_length(title, length) : length] = '\0';
    }
    if (!facts.backslash_separates) {
        for (size_t i = 0; i < n; ++i) {
            if (local[i] == '\\') local[i] = '/';
        }
    }
}

// The link targets repeat the URI up to each folder, so the text grows with the square of the
// depth. The whole path text is reserved first; links are then added from the top folder down
// while they fit, so a deep path keeps every name and loses only its deepest links.
void format_location(const char* uri, char* out, size_t size) {
    if (size == 0) return;
    size_t limit = size - 1;
    size_t length = std::strlen(uri);
    size_t text_cost = escaped_length(uri);
    // Only "/" encodes to "/", so the k-th "/" of the encoded URI is the k-th "/" of the URI.
    size_t encoded_size = 3 * length + 1;
    std::unique_ptr<char[]> encoded_text(text_cost <= limit ? new (std::nothrow) char[encoded_size] : nullptr);
    char* encoded = encoded_text.get();
    if (encoded != nullptr) percent_encode_path(uri, encoded, encoded_size);
    size_t link_budget = text_cost <= limit ? limit - text_cost : 0;

    size_t used = 0;
    bool link_open = false;
    bool cut = false;
    const char* encoded_cursor = encoded;
    auto put = [&](const char* piece, size_t n) {
        std::memcpy(out + used, piece, n);
        used += n;
    };
    for (size_t i = 0; i < length; ++i) {
        char c = uri[i];
        if (c != '/') {
            const char* escaped = html_escaped_form(c);
            size_t n = escaped != nullptr ? std::strlen(escaped) : 1;
            if (used + n > limit) {
                cut = true;
                break;
            }
            if (escaped != nullptr) {
                put(escaped, n);
            } else {
                out[used++] = c;
            }
            continue;
        }
        if (link_open) {
            put("</a>", 4);
            link_open = false;
        }
        if (used + 1 > limit) {
            cut = true;
            break;
        }
        out[used++] = '/';
        if (encoded_cursor == nullptr) continue;
        encoded_cursor = std::strchr(encoded_cursor, '/');
        if (encoded_cursor == nullptr) continue;
        ++encoded_cursor;
        if (i + 1 >= length || std::strchr(uri + i + 1, '/') == nullptr) continue;
        const char* next = std::strchr(encoded_cursor, '/');
        if (next == nullptr) continue;
        size_t target = static_cast<size_t>(next - encoded) + 1;
        size_t cost = 9 + target + 2 + 4;  // <a href=' target '> ... </a>
        if (cost > link_budget) continue;
        link_budget -= cost;
        put("<a href='", 9);
        put(encoded, target);
        put("'>", 2);
        link_open = true;
    }
    if (link_open) put("</a>", 4);
    if (cut) used = whole_utf8_length(out, used);
    out[used] = '\0';
}

void choose_listing_kind(const listing_entry& entry, listing_kind* kind) {
    kind->icon = "ico_def";
    kind->row_suffix = "";
    kind->type[0] = '\0';
    if (entry.info.is_directory) {
        kind->icon = "ico_dir";
        return;
    }
    const char* dot = std::strrchr(entry.name, '.');
    if (dot == nullptr || std::strlen(dot) > 12) return;
    copy_bounded(kind->type, dot + 1, sizeof kind->type);
    int row = row_of(entry);
    if (row < 0) return;
    const char* category = content_type_table[row].category;
    copy_bounded(kind->type, category, sizeof kind->type);
    struct icon_rule {
        const char* category;
        const char* icon;
    };
    static constexpr icon_rule rules[] = {
        {"HTML", "ico_html"}, {"CSS", "ico_css"},   {"XML", "ico_xml"},      {"Javascript", "ico_js"},
        {"JSON", "ico_js"},   {"Text", "ico_txt"},  {"Audio", "ico_snd"},    {"PDF", "ico_pdf"},
        {"Video", "ico_mov"}, {"Document", "ico_doc"}, {"Archive", "ico_zip"}, {"Flash", "ico_swf"},
        {"WebAssembly", "ico_wasm"}, {"Font", "ico_font"}, {"Texture", "ico_tex"}, {"3D Model", "ico_3d"},
        {"Data", "ico_data"},
    };
    if (std::strcmp(category, "Image") == 0) {
        bool jpeg = compare_nocase(dot + 1, "jpg") == 0 || compare_nocase(dot + 1, "jpeg") == 0;
        kind->icon = jpeg ? "ico_img" : "ico_pic";
        return;
    }
    for (const icon_rule& rule : rules) {
        if (std::strcmp(category, rule.category) == 0) {
            kind->icon = rule.icon;
            break;
        }
    }
    if (std::strcmp(category, "HTML") == 0) kind->row_suffix = " hilight";
}

// One row of the listing (tools/preview_listing.py reads the markup from here).
constexpr char item_row[] =
    "<tr class=\"tr_item%s\"><td class=\"td_icon\"><div class=\"icon %s\"></div></td>"
    "<td class=\"td_name\"><a href=\"%s%s%s\">%s%s</a></td><td class=\"td_type\">%s</td>"
    "<td class=\"td_size\">%s</td><td class=\"td_date\">%s</td></tr>\n";

namespace {

// The literal parts of item_row between its "%s" fields, found once at compile time, so that rows
// are written by copying instead of formatting.
constexpr size_t item_row_fields = 10;

struct row_parts {
    const char* text[item_row_fields + 1];
    size_t length[item_row_fields + 1];
};

constexpr row_parts split_item_row() {
    row_parts parts{};
    size_t part = 0;
    size_t start = 0;
    for (size_t i = 0; i + 1 < sizeof item_row; ++i) {
        if (item_row[i] == '%' && item_row[i + 1] == 's') {
            parts.text[part] = item_row + start;
            parts.length[part] = i - start;
            ++part;
            start = i + 2;
            ++i;
        }
    }
    parts.text[part] = item_row + start;
    parts.length[part] = sizeof item_row - 1 - start;
    return parts;
}

constexpr row_parts item_row_parts = split_item_row();

// Writes as snprintf does: what fits, always terminated; counts the whole length.
struct bounded_text {
    char* out;
    size_t size;
    size_t length = 0;

    void put(const char* text, size_t n) {
        if (length + 1 < size) {
            size_t room = size - 1 - length;
            std::memcpy(out + length, text, n < room ? n : room);
        }
        length += n;
    }
    void put(const char* text) { put(text, std::strlen(text)); }
    void finish() {
        if (size > 0) out[length < size ? length : size - 1] = '\0';
    }
};

void put_two_digits(char* at, int value) {
    at[0] = static_cast<char>('0' + value / 10);
    at[1] = static_cast<char>('0' + value % 10);
}

// "%Y-%m-%d&nbsp;%H:%M" of a year of four digits, else what strftime makes of it.
void format_date_text(const struct tm& local, char* out, size_t size) {
    int year = local.tm_year + 1900;
    if (year < 1000 || year > 9999 || size < 23 || local.tm_mon < 0 || local.tm_mon > 11 || local.tm_mday < 1 ||
        local.tm_mday > 31 || local.tm_hour < 0 || local.tm_hour > 23 || local.tm_min < 0 || local.tm_min > 59) {
        if (std::strftime(out, size, "%Y-%m-%d&nbsp;%H:%M", &local) == 0) out[0] = '\0';
        return;
    }
    put_two_digits(out, year / 100);
    put_two_digits(out + 2, year % 100);
    out[4] = '-';
    put_two_digits(out + 5, local.tm_mon + 1);
    out[7] = '-';
    put_two_digits(out + 8, local.tm_mday);
    std::memcpy(out + 10, "&nbsp;", 6);
    put_two_digits(out + 16, local.tm_hour);
    out[18] = ':';
    put_two_digits(out + 19, local.tm_min);
    out[21] = '\0';
}

// html_escape of a text whose escaped form surely fits: written in place, its length returned.
size_t escape_into(const char* text, char* out) {
    size_t n = 0;
    for (; *text != '\0'; ++text) {
        const char* escaped = html_escaped_form(*text);
        if (escaped == nullptr) {
            out[n++] = *text;
            continue;
        }
        size_t length = std::strlen(escaped);
        std::memcpy(out + n, escaped, length);
        n += length;
    }
    out[n] = '\0';
    return n;
}

}  // namespace

int format_listing_row(char* out, size_t size, const char* encoded_uri, const listing_entry& entry) {
    listing_kind kind;
    choose_listing_kind(entry, &kind);
    char size_text[listing_field_size];
    if (entry.info.is_directory) {
        copy_bounded(size_text, "&nbsp;", sizeof size_text);
    } else {
        format_size_text(entry.info.size, size_text, sizeof size_text);
    }
    char date_text[listing_field_size] = "";
    struct tm local {};
    if (to_local_time_cached(entry.info.modification_time, &local)) format_date_text(local, date_text, sizeof date_text);
    char encoded_name[max_path_length];
    percent_encode(entry.name, encoded_name, sizeof encoded_name);
    char shown_name[2 * max_path_length];
    size_t name_length = std::strlen(entry.name);
    size_t shown_name_length = 0;
    // An escaped character takes at most 6 bytes: below that the text is never cut.
    if (name_length < sizeof shown_name / 6) {
        shown_name_length = escape_into(entry.name, shown_name);
    } else {
        escape_text(entry.name, shown_name, sizeof shown_name);
        shown_name_length = std::strlen(shown_name);
    }
    char shown_type[6 * listing_field_size];
    size_t shown_type_length = escape_into(kind.type, shown_type);  // a type text is below listing_field_size

    const row_parts& parts = item_row_parts;
    bounded_text row{out, size};
    row.put(parts.text[0], parts.length[0]);
    row.put(kind.row_suffix);
    row.put(parts.text[1], parts.length[1]);
    row.put(kind.icon);
    row.put(parts.text[2], parts.length[2]);
    row.put(encoded_uri);
    row.put(parts.text[3], parts.length[3]);
    row.put(encoded_name);
    row.put(parts.text[4], parts.length[4]);
    row.put(entry.info.is_directory ? "/" : "", entry.info.is_directory ? 1 : 0);
    row.put(parts.text[5], parts.length[5]);
    row.put(shown_name, shown_name_length);
    row.put(parts.text[6], parts.length[6]);
    // The field after the name is always empty.
    row.put(parts.text[7], parts.length[7]);
    row.put(shown_type, shown_type_length);
    row.put(parts.text[8], parts.length[8]);
    row.put(size_text);
    row.put(parts.text[9], parts.length[9]);
    row.put(date_text);
    row.put(parts.text[10], parts.length[10]);
    row.finish();
    return static_cast<int>(row.length);
}

// ---------------------------------------------------------------------------------------------
// The page

namespace {

constexpr char response_head[] =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n%s\r\n";

constexpr char page_head[] =
    "<!DOCTYPE html>\n<html>\n<head>\n<title>%s</title>\n"
    "<meta name=\"viewport\" content=\"width=768, initial-scale=1\" />\n"
    "<link rel=\"stylesheet\" type=\"text/css\" href=\"/zelviotestingserver.css\" />\n"
    "</head>\n<body>\n<div class=\"page\">\n<div class=\"pageinner\">\n"
    "<div class=\"head1\">zelvio Testing Server<!-- %s --></div>\n<div class=\"head2\">\n"
    "<a href=\"/\"><div class=\"home\"></div></a>\n<div class=\"loc_server\">Location: %s</div>\n"
    "<div class=\"loc_local\">Local Folder: %s</div>\n</div>\n<div class=\"head3\"></div>\n"
    "<div class=\"listingcontainer\">\n<table class=\"listing\">\n"
    "<tr><th class=\"th_name\" colspan=\"2\"><a href=\"?sort=name\">Name</a><div class=\"sort%s\"></div></th>"
    "<th class=\"th_type\"><a href=\"?sort=type\">Type</a><div class=\"sort%s\"></div></th>"
    "<th class=\"th_size\"><a href=\"?sort=size\">Size</a><div class=\"sort%s\"></div></th>"
    "<th class=\"th_date\"><div class=\"sort%s\"></div><a href=\"?sort=date\">Last&nbsp;Modified</a></th></tr>\n";

constexpr char parent_row[] =
    "<tr class=\"tr_item\"><td class=\"td_icon\"><div class=\"icon ico_pdir\"></div></td>"
    "<td class=\"td_name\"><a href=\"%s%s\">%s</a></td><td class=\"td_type\">%s</td>"
    "<td class=\"td_size\">%s</td><td class=\"td_date\">%s</td></tr>\n";

constexpr char page_end[] = "</table>\n</div>\n</div>\n</div>\n</body>\n</html>";

constexpr size_t page_buffer_size = 64 * 1024;

// Everything one listing formats, kept off the worker's stack.
struct listing_texts {
    char page[page_buffer_size];
    char encoded_uri[3 * raw_uri_size + 1];
    char location[listing_location_size];
    char local[max_path_length];
    char title[listing_title_size];
    char shown_local[6 * max_path_length];
    char shown_title[6 * listing_title_size];
};

// Collects the page and hands it to the connection in large writes. After a failed write the rest
// of the page is dropped: the client is gone.
struct page_writer {
    connection* conn;
    char* data;
    size_t capacity;
    size_t used = 0;
    int64_t sent = 0;
    bool failed = false;
    std::string* copy = nullptr;  // when set, keeps what is written after it was set, up to the cache's limit

    void keep(const char* text, size_t length) {
        if (copy == nullptr) return;
        if (copy->size() + length > listing_cache_page_limit) {
            copy = nullptr;
            return;
        }
        try {
            copy->append(text, length);
        } catch (const std::bad_alloc&) {
            copy = nullptr;
        }
    }

    void flush() {
        if (used > 0 && !failed) {
            int64_t n = send_data(conn, data, static_cast<int64_t>(used));
            sent += n;
            if (n < static_cast<int64_t>(used)) failed = true;
        }
        used = 0;
    }

    void append(const char* text, size_t length) {
        if (failed) return;
        keep(text, length);
        if (length > capacity - used) flush();
        if (length > capacity) {
            int64_t n = send_data(conn, text, static_cast<int64_t>(length));
            sent += n;
            if (n < static_cast<int64_t>(length)) failed = true;
            return;
        }
        std::memcpy(data + used, text, length);
        used += length;
    }

    // format(out, size) writes like snprintf and returns the full length.
    template <typename Format>
    void append_formatted(Format format) {
        if (failed) return;
        int n = format(data + used, capacity - used);
        if (n < 0) return;
        if (static_cast<size_t>(n) < capacity - used) {
            keep(data + used, static_cast<size_t>(n));
            used += static_cast<size_t>(n);
            return;
        }
        flush();
        if (static_cast<size_t>(n) < capacity) {
            used = static_cast<size_t>(format(data, capacity));
            keep(data, used);
            return;
        }
        size_t size = static_cast<size_t>(n) + 1;
        std::unique_ptr<char[]> heap(new (std::nothrow) char[size]);
        if (heap == nullptr) return;
        int m = format(heap.get(), size);
        if (m > 0 && static_cast<size_t>(m) < size) append(heap.get(), static_cast<size_t>(m));
    }
};

void print_listing_row(page_writer& writer, const char* encoded_uri, const listing_entry& entry) {
    writer.append_formatted(
        [&](char* out, size_t size) { return format_listing_row(out, size, encoded_uri, entry); });
}

}  // namespace

namespace {

// The head a GET gets, and no page: a body after a HEAD answer would be read as the next answer.
// The folder is opened all the same, so a folder a GET cannot list gets the same 500 here. The
// sort choice of the query is left alone: HEAD changes nothing on the server.
void send_listing_head(connection* conn, const char* dir_path) {
    folder_reader* reader = open_folder(dir_path);
    if (reader == nullptr) {
        send_error_response(conn, 500, "Cannot open directory", "Error: opendir(%s): %s", dir_path,
                            system_error_text());
        return;
    }
    close_folder(reader);
    conn->response_status = 200;
    send_formatted(conn, closing::after, response_head, conn->server->extra_headers.c_str());
}

}  // namespace

namespace {

// Where a scan puts its entries: a snapshot while the folder is small enough for its page to be
// kept, the page's store once it is not.
struct listing_gathering {
    listing_snapshot* snapshot;
    listing_store* store;
};

void gather_entry(listing_entry* entry, void* sink) {
    auto* gathering = static_cast<listing_gathering*>(sink);
    if (gathering->snapshot != nullptr) {
        if (gathering->snapshot->add(*entry)) return;
        for (size_t i = 0; i < gathering->snapshot->count(); ++i) {
            gathering->store->add(gathering->snapshot->at(i, entry->conn));
        }
        gathering->snapshot->reset();
        gathering->snapshot = nullptr;
    }
    gathering->store->add(*entry);
}

// A worker's scans reuse one snapshot, given back when a folder made it large.
listing_snapshot& worker_snapshot() {
    thread_local listing_snapshot snapshot;
    return snapshot;
}

void send_kept_listing(connection* conn, const cached_listing& page) {
    end_connection_after_answer(conn);  // the page has no length
    const std::string& extra = conn->server->extra_headers;
    std::string head;
    try {
        head.reserve(sizeof response_head + extra.size());
        head.append(response_head, std::strlen(response_head) - 4);  // up to the extra headers' "%s"
        head.append(extra);
        head.append("\r\n", 2);
    } catch (const std::bad_alloc&) {
        send_error_response(conn, 500, "Internal Server Error", "%s", "Out of memory");
        return;
    }
    int64_t head_length = static_cast<int64_t>(head.size());
    int64_t sent = send_data(conn, head.data(), head_length);
    // The first piece fills the head's buffer as a made page's does: a worker's answer keeps that
    // much in memory and only the rest goes to the spill file.
    const auto whole = static_cast<int64_t>(page.body.size());
    const auto room = static_cast<int64_t>(page_buffer_size);
    int64_t first = head_length < room ? std::min(whole, room - head_length) : 0;
    if (sent == head_length && first > 0) sent += send_data(conn, page.body.data(), first);
    if (sent == head_length + first && whole > first) sent += send_data(conn, page.body.data() + first, whole - first);
    int64_t body = sent - head_length;
    if (body > 0) conn->bytes_sent += body;
    conn->response_status = 200;
}

}  // namespace

void send_directory_listing(connection* conn, const char* dir_path) {
    if (conn->request.method != nullptr && std::strcmp(conn->request.method, "HEAD") == 0) {
        send_listing_head(conn, dir_path);
        return;
    }
    listing_store store;
    listing_snapshot& scanned = worker_snapshot();
    scanned.reset();
    listing_gathering gathering{&scanned, &store};
    if (!scan_directory(conn, dir_path, &gathering, gather_entry)) {
        scanned.reset();
        send_error_response(conn, 500, "Cannot open directory", "Error: opendir(%s): %s", dir_path,
                            system_error_text());
        return;
    }
    const char* uri = conn->request.uri != nullptr ? conn->request.uri : "/";

    // The order is shared by every listing; this one works from the copy it takes here.
    char order[sort_order_size];
    {
        server_context* ctx = conn->server;
        std::lock_guard<std::mutex> guard(ctx->sort_order_lock);
        update_sort_order(ctx->listing_sort_order, conn->request.query);
        std::memcpy(order, ctx->listing_sort_order, sizeof order);
    }
    order[sort_order_size - 1] = '\0';

    // A kept page is sent only when this scan listed exactly what it was made from.
    std::string key;
    bool cacheable = gathering.snapshot != nullptr;
    if (cacheable) {
        try {
            key = listing_cache_key(dir_path, uri, order);
        } catch (const std::bad_alloc&) {
            cacheable = false;
        }
    }
    if (cacheable) {
        std::shared_ptr<const cached_listing> kept = find_cached_listing(key);
        if (kept != nullptr && kept->entries == scanned) {
            scanned.reset();
            send_kept_listing(conn, *kept);
            return;
        }
        for (size_t i = 0; i < scanned.count(); ++i) store.add(scanned.at(i, conn));
        // The store starts again when memory runs out: a page missing entries is not kept.
        cacheable = store.count() == scanned.count();
    }

    // From whole pages as well: given back as soon as the page is sent.
    auto* texts = static_cast<listing_texts*>(allocate_pages(sizeof(listing_texts)));
    if (texts == nullptr) {
        store.clear();
        scanned.reset();
        send_error_response(conn, 500, "Internal Server Error", "%s", "Out of memory");
        return;
    }

    format_local_folder(dir_path, texts->local, sizeof texts->local, texts->title, sizeof texts->title);
    escape_text(texts->local, texts->shown_local, sizeof texts->shown_local);
    escape_text(texts->title, texts->shown_title, sizeof texts->shown_title);
    format_location(uri, texts->location, sizeof texts->location);
    percent_encode_path(uri, texts->encoded_uri, sizeof texts->encoded_uri);

    end_connection_after_answer(conn);  // the page has no length
    page_writer writer{conn, texts->page, sizeof texts->page};
    writer.append_formatted([&](char* out, size_t size) {
        return std::snprintf(out, size, response_head, conn->server->extra_headers.c_str());
    });
    const int64_t head_length = static_cast<int64_t>(sizeof response_head - 3 + conn->server->extra_headers.size());
    std::shared_ptr<cached_listing> made;
    if (cacheable) {
        try {
            made = std::make_shared<cached_listing>();
            made->key = std::move(key);
            writer.copy = &made->body;
        } catch (const std::bad_alloc&) {
            made.reset();
        }
    }
    writer.append_formatted([&](char* out, size_t size) {
        return std::snprintf(out, size, page_head, texts->shown_title, product_version, texts->location,
                             texts->shown_local, sort_marker(order, 'n'), sort_marker(order, 't'),
                             sort_marker(order, 's'), sort_marker(order, 'd'));
    });
    if (std::strcmp(uri, "/") != 0) {
        writer.append_formatted([&](char* out, size_t size) {
            return std::snprintf(out, size, parent_row, texts->encoded_uri, "..", "Parent directory", "&nbsp;",
                                 "&nbsp;", "&nbsp;");
        });
    }
    store.sort(order);
    for (size_t i = 0; i < store.count(); ++i) print_listing_row(writer, texts->encoded_uri, store.at(i, conn));
    store.clear();
    writer.append(page_end, sizeof page_end - 1);
    writer.flush();

    int64_t body = writer.sent - head_length;
    if (body > 0) conn->bytes_sent += body;
    conn->response_status = 200;
    release_pages(texts, sizeof(listing_texts));

    // Kept only when whole: a write that failed or a copy past the limit leaves it out.
    if (made != nullptr && writer.copy != nullptr && !writer.failed && made->entries.copy_from(scanned)) {
        keep_cached_listing(std::move(made));
    }
    scanned.reset();
}

}  // namespace zelvio::engine
