// Serving the built-in stylesheet: only for the top-level URL, in the variant the browser needs.
#include "launcher/stylesheet.h"

#include <cstring>

#include "engine/server.h"
#include "engine/text.h"

using zelvio::engine::scan_digits;

namespace {

// Only the first headers are looked at: browsers send User-Agent early, and a client that puts it
// later just gets the prefixed text, which every browser still reads.
constexpr int user_agent_search_limit = 8;
// Firefox understands the unprefixed box-shadow and border-radius from version 21 on; from then on
// the "-moz-" forms only draw warnings in its console.
constexpr long first_unprefixed_firefox = 21;

const char* find_user_agent(const http_request* request) {
    int count = request->header_count;
    if (count > user_agent_search_limit) count = user_agent_search_limit;
    for (int i = 0; i < count; ++i) {
        const http_header& header = request->headers[i];
        // Matched exactly, unlike the engine's case-blind header lookup.
        if (header.name != nullptr && std::strcmp(header.name, "User-Agent") == 0) return header.value;
    }
    return nullptr;
}

// The leading decimal digits after "Firefox/", or -1 when there is no such mark. Saturates so that a
// long run of digits cannot overflow.
long long firefox_version(const char* user_agent) {
    static constexpr char mark[] = "Firefox/";
    const char* found = std::strstr(user_agent, mark);
    if (found == nullptr) return -1;
    long long version = 0;
    scan_digits(found + sizeof mark - 1, &version);
    return version;
}

bool wants_unprefixed(const http_request* request) {
    const char* user_agent = find_user_agent(request);
    return user_agent != nullptr && firefox_version(user_agent) >= first_unprefixed_firefox;
}

char* make_firefox_variant() {
    char* text = new char[builtin_stylesheet_length + 1];
    std::memcpy(text, builtin_stylesheet, builtin_stylesheet_length + 1);
    static constexpr char prefix[] = "-moz-";
    constexpr size_t prefix_length = sizeof prefix - 1;
    for (char* p = std::strstr(text, prefix); p != nullptr; p = std::strstr(p + prefix_length, prefix)) {
        std::memset(p, ' ', prefix_length);
    }
    return text;
}

}  // namespace

const char* firefox_stylesheet() {
    // Built completely before the static is published; kept for the life of the process because
    // worker threads may still be sending it while the program ends.
    static const char* const variant = make_firefox_variant();
    return variant;
}

const char* choose_stylesheet(const http_request* request, const char* path, size_t* size_out) {
    if (request == nullptr || request->uri == nullptr || path == nullptr) return nullptr;
    const size_t name_length = std::strlen(stylesheet_name);
    const size_t path_length = std::strlen(path);
    // At least one character (the folder separator) must come before the name.
    if (path_length <= name_length) return nullptr;
    if (std::strcmp(path + path_length - name_length, stylesheet_name) != 0) return nullptr;
    // Only the site's top folder: a file of that name elsewhere is served from the disk.
    if (std::strcmp(request->uri, stylesheet_url) != 0) return nullptr;

    const char* text = wants_unprefixed(request) ? firefox_stylesheet() : builtin_stylesheet;
    if (size_out != nullptr) *size_out = builtin_stylesheet_length;
    return text;
}

const char* serve_stylesheet(const connection* conn, const char* path, size_t* size_out) {
    if (conn == nullptr) return nullptr;
    return choose_stylesheet(connection_request(conn), path, size_out);
}
