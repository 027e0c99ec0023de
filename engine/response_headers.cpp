// Headers added to every answer. Each line is checked once at start: a name that is no token or a
// value with a line break would let one option forge the rest of every answer, and a header the
// server decides itself (its length, type, framing) would contradict the one it sends.
#include "engine/response_headers.h"

#include <cstring>
#include <iterator>
#include <new>
#include <string>

#include "engine/context.h"
#include "engine/server.h"
#include "engine/text.h"

namespace zelvio::engine {

namespace {

constexpr const char* server_decided_headers[] = {
    "Content-Length", "Content-Type", "Content-Range", "Content-Encoding", "Connection", "Transfer-Encoding",
    "Date",           "Location",     "WWW-Authenticate", "Last-Modified", "Etag",     "Accept-Ranges",
    "Keep-Alive",     "Trailer",      "Upgrade",
};

constexpr const char* isolation_names[] = {
    "Cross-Origin-Opener-Policy",
    "Cross-Origin-Embedder-Policy",
    "Cross-Origin-Resource-Policy",
};

bool is_token_char(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool names_one_of(const char* name, size_t length, const char* const* list, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (std::strlen(list[i]) == length && compare_nocase_n(name, list[i], length) == 0) return true;
    }
    return false;
}

}  // namespace

const char* extra_header_problem(const char* line, size_t length) {
    const char* colon = line != nullptr ? static_cast<const char*>(std::memchr(line, ':', length)) : nullptr;
    if (colon == nullptr) return "use NAME:VALUE";
    size_t name_length = static_cast<size_t>(colon - line);
    if (name_length == 0) return "the header has no name";
    for (size_t i = 0; i < name_length; ++i) {
        if (!is_token_char(static_cast<unsigned char>(line[i]))) {
            return "the name may hold only letters, digits and !#$%&'*+-.^_`|~";
        }
    }
    for (const char* p = colon + 1; p < line + length; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if ((c < 32 && c != '\t') || c == 127) return "the value may not hold CR, LF, NUL or other control characters";
    }
    if (names_one_of(line, name_length, server_decided_headers, std::size(server_decided_headers))) {
        return "the server sets this header itself";
    }
    return nullptr;
}

bool is_isolation_header(const char* name, size_t length) {
    return names_one_of(name, length, isolation_names, std::size(isolation_names));
}

bool set_up_response_headers(server_context* ctx) {
    const char* isolation = option_value(ctx, CROSS_ORIGIN_ISOLATION);
    bool isolated = false;
    if (isolation != nullptr && compare_nocase(isolation, "yes") == 0) {
        isolated = true;
    } else if (isolation != nullptr && compare_nocase(isolation, "no") != 0) {
        log_server_error(ctx, "cross_origin_isolation: %s: use yes or no", isolation);
        return false;
    }
    try {
        std::string text = isolated ? isolation_headers : "";
        // One header per line; CR LF line ends are accepted as well as LF.
        const char* list = option_value(ctx, EXTRA_HEADERS);
        for (const char* line = list; line != nullptr && *line != '\0';) {
            const char* end = std::strchr(line, '\n');
            size_t length = end != nullptr ? static_cast<size_t>(end - line) : std::strlen(line);
            const char* next = end != nullptr ? end + 1 : line + length;
            if (length > 0 && line[length - 1] == '\r') --length;
            if (length > 0) {
                const char* problem = extra_header_problem(line, length);
                size_t name_length = static_cast<size_t>(static_cast<const char*>(std::memchr(line, ':', length)) - line);
                if (problem == nullptr && isolated && is_isolation_header(line, name_length)) {
                    problem = "cross_origin_isolation sends this header";
                }
                if (problem != nullptr) {
                    log_server_error(ctx, "extra_headers: %.*s: %s", static_cast<int>(length), line, problem);
                    return false;
                }
                const char* value = line + name_length + 1;
                const char* value_end = line + length;
                while (value < value_end && is_blank(*value)) ++value;
                while (value_end > value && is_blank(value_end[-1])) --value_end;
                text.append(line, name_length).append(": ").append(value, static_cast<size_t>(value_end - value));
                text += "\r\n";
            }
            line = next;
        }
        ctx->extra_headers = std::move(text);
    } catch (const std::bad_alloc&) {
        log_server_error(ctx, "%s", "extra_headers: out of memory");
        return false;
    }
    return true;
}

}  // namespace zelvio::engine
