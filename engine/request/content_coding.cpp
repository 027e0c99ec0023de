// Pre-compressed files. Game and WebAssembly builds ship their large parts as "NAME.EXT.br" or
// "NAME.EXT.gz" and expect them to arrive with a Content-Encoding, so the browser decodes them before
// the loader sees them. Any other ".gz" (an archive, a database dump) stays a file to download.
#include "engine/request/content_coding.h"

#include <cstdint>
#include <cstring>

#include "engine/context.h"
#include "engine/request/content_types.h"
#include "engine/request/request.h"
#include "engine/text.h"

namespace zelvio::engine {

namespace {

// The parts of a build that may come compressed. ".symbols.json" is covered by ".json".
constexpr const char* web_asset_extensions[] = {
    ".js",  ".mjs", ".cjs", ".wasm", ".data", ".json", ".css",    ".html",
    ".htm", ".svg", ".txt", ".xml",  ".mem",  ".pck",  ".bundle",
};

constexpr char unity_extension[] = ".unityweb";
constexpr size_t unity_extension_length = sizeof unity_extension - 1;
// A brotli stream has no magic number; such exports put this text in a metadata block at its start.
constexpr char brotli_marker[] = "UnityWeb Compressed Content (brotli)";
constexpr size_t sniff_size = 64;

bool ends_with_nocase(const char* name, size_t length, const char* ending, size_t ending_length) {
    return ending_length < length && compare_nocase_n(name + length - ending_length, ending, ending_length) == 0;
}

// A weight above 0: "1", "0.5", "0.001"; "0", "0.000" and anything unreadable are not.
bool weight_is_positive(const char* text, size_t length) {
    if (length == 0 || (text[0] != '0' && text[0] != '1')) return false;
    if (length > 1 && text[1] != '.') return false;
    bool nonzero = text[0] == '1';
    for (size_t i = 2; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        if (text[i] != '0') nonzero = true;
    }
    return nonzero;
}

// What an Accept-Encoding list says about a coding, by its name or by "*".
enum class mention : uint8_t { none, accepted, refused };

// Reads one Accept-Encoding value into what it says of the coding by name and by "*". The first
// mention counts.
void scan_accept_encoding(const char* value, const char* coding, mention* named, mention* wildcard) {
    const size_t coding_length = std::strlen(coding);
    const char* p = value;
    while (*p != '\0') {
        while (*p == ',' || is_blank(*p)) ++p;
        if (*p == '\0') break;
        const char* name = p;
        while (*p != '\0' && *p != ',' && *p != ';' && !is_blank(*p)) ++p;
        const size_t name_length = static_cast<size_t>(p - name);
        bool accepted = true;
        while (*p != '\0' && *p != ',') {
            if (*p != ';') {
                ++p;
                continue;
            }
            ++p;
            while (is_blank(*p)) ++p;
            const char* parameter = p;
            while (*p != '\0' && *p != '=' && *p != ',' && *p != ';' && !is_blank(*p)) ++p;
            const size_t parameter_length = static_cast<size_t>(p - parameter);
            while (is_blank(*p)) ++p;
            if (*p != '=') continue;
            ++p;
            while (is_blank(*p)) ++p;
            const char* weight = p;
            while (*p != '\0' && *p != ',' && *p != ';' && !is_blank(*p)) ++p;
            if (parameter_length == 1 && (parameter[0] == 'q' || parameter[0] == 'Q')) {
                accepted = weight_is_positive(weight, static_cast<size_t>(p - weight));
            }
        }
        const bool is_coding = (name_length == coding_length && compare_nocase_n(name, coding, name_length) == 0) ||
                               (std::strcmp(coding, "gzip") == 0 && name_length == 6 &&
                                compare_nocase_n(name, "x-gzip", 6) == 0);
        const mention said = accepted ? mention::accepted : mention::refused;
        if (is_coding && *named == mention::none) *named = said;
        if (name_length == 1 && name[0] == '*' && *wildcard == mention::none) *wildcard = said;
    }
}

// The coding's own mention decides; "*" only where it is not named.
bool accepts(mention named, mention wildcard) {
    return named != mention::none ? named == mention::accepted : wildcard == mention::accepted;
}

// Over every Accept-Encoding line of the request, as one list. No line: only the stored bytes are
// sure to be understood (clients that send none, such as plain curl, expect the file as it is).
bool request_accepts(const connection* conn, const char* coding) {
    mention named = mention::none;
    mention wildcard = mention::none;
    const http_request& request = conn->request;
    for (int i = 0; i < request.header_count && i < max_request_headers; ++i) {
        if (compare_nocase(request.headers[i].name, "Accept-Encoding") == 0) {
            scan_accept_encoding(request.headers[i].value, coding, &named, &wildcard);
        }
    }
    return accepts(named, wildcard);
}

const char* coding_part(const char* coding) {
    return std::strcmp(coding, "br") == 0 ? "Content-Encoding: br\r\nVary: Accept-Encoding\r\n"
                                           : "Content-Encoding: gzip\r\nVary: Accept-Encoding\r\n";
}

size_t read_first_bytes(const file_info* info, unsigned char* out, size_t size) {
    if (info->memory_data != nullptr) {
        size_t n = info->size > 0 ? static_cast<size_t>(info->size) : 0;
        if (n > size) n = size;
        std::memcpy(out, info->memory_data, n);
        return n;
    }
    if (info->descriptor < 0) return 0;
    int64_t n = read_at(info->descriptor, reinterpret_cast<char*>(out), size, 0);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

// The first `length` bytes of name as a text of their own; false when they do not fit.
bool copy_prefix(const char* name, size_t length, char* out, size_t size) {
    if (length >= size) return false;
    std::memcpy(out, name, length);
    out[length] = '\0';
    return true;
}

// "NAME.EXT" of a name that carries a coding in its name, or of a ".unityweb" file of a web asset.
bool inner_asset_length(const char* name, size_t* inner_length) {
    if (coding_of_name(name, inner_length) != nullptr) return true;
    size_t length = std::strlen(name);
    if (!ends_with_nocase(name, length, unity_extension, unity_extension_length)) return false;
    *inner_length = length - unity_extension_length;
    return is_web_asset_name(name, *inner_length);
}

}  // namespace

bool is_web_asset_name(const char* name, size_t length) {
    for (const char* extension : web_asset_extensions) {
        if (ends_with_nocase(name, length, extension, std::strlen(extension))) return true;
    }
    return false;
}

const char* coding_of_name(const char* name, size_t* inner_length) {
    size_t length = name != nullptr ? std::strlen(name) : 0;
    const char* coding = nullptr;
    if (ends_with_nocase(name, length, ".br", 3)) {
        coding = "br";
    } else if (ends_with_nocase(name, length, ".gz", 3)) {
        coding = "gzip";
    }
    if (coding == nullptr || !is_web_asset_name(name, length - 3)) return nullptr;
    if (inner_length != nullptr) *inner_length = length - 3;
    return coding;
}

bool accept_encoding_allows(const char* value, const char* coding) {
    mention named = mention::none;
    mention wildcard = mention::none;
    if (value != nullptr) scan_accept_encoding(value, coding, &named, &wildcard);
    return accepts(named, wildcard);
}

bool request_accepts_coding(const connection* conn, const char* coding) { return request_accepts(conn, coding); }

const char* coding_of_content(const unsigned char* bytes, size_t count) {
    if (count >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b) return "gzip";
    constexpr size_t marker_length = sizeof brotli_marker - 1;
    for (size_t i = 0; i + marker_length <= count; ++i) {
        if (std::memcmp(bytes + i, brotli_marker, marker_length) == 0) return "br";
    }
    return nullptr;
}

int listing_type_row(const char* name) {
    int row = -1;
    size_t inner = 0;
    char inner_name[max_path_length];
    if (inner_asset_length(name, &inner) && copy_prefix(name, inner, inner_name, sizeof inner_name)) {
        table_content_type(inner_name, &row);
    } else {
        table_content_type(name, &row);
    }
    return row;
}

const char* content_coding_part(const connection* conn, const char* path, const file_info* info, text_span* type) {
    size_t length = std::strlen(path);
    size_t inner = 0;
    char inner_path[max_path_length];
    const char* coding = coding_of_name(path, &inner);
    if (coding != nullptr) {
        if (!request_accepts(conn, coding) || !copy_prefix(path, inner, inner_path, sizeof inner_path)) return "";
        *type = find_content_type(conn->server, inner_path);
        return coding_part(coding);
    }
    if (!ends_with_nocase(path, length, unity_extension, unity_extension_length)) return "";

    // The name does not say whether such a file was compressed; its first bytes do.
    inner = length - unity_extension_length;
    unsigned char first[sniff_size];
    coding = coding_of_content(first, read_first_bytes(info, first, sizeof first));
    if (coding != nullptr && !request_accepts(conn, coding)) return "";  // compressed bytes, as a download
    if (is_web_asset_name(path, inner) && copy_prefix(path, inner, inner_path, sizeof inner_path)) {
        *type = find_content_type(conn->server, inner_path);
    }
    return coding != nullptr ? coding_part(coding) : "";
}

}  // namespace zelvio::engine
