// The request side of an HTTP/2 stream: pseudo-header fields and regular fields checked and
// written as an HTTP/1.1 head.
#include "engine/http2/request_head.h"

#include "engine/http2/connection_fields.h"
#include "engine/text.h"

namespace zelvio::engine::http2 {

namespace {

bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if (c >= 'a' && c <= 'z') return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
        case '.': case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

// Lower-case token characters only: an upper-case letter makes a field name malformed.
bool is_field_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        if (!is_token_char(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// No control byte at all: CR, LF and NUL are malformed anywhere, and the HTTP/1.1 head reader takes
// no other control byte (a tab or DEL among them) either, so such a value could not become a head.
// Leading or trailing blanks would be trimmed into another value.
bool is_field_value(std::string_view value) {
    for (char c : value) {
        auto u = static_cast<unsigned char>(c);
        if (u < 32 || u == 127) return false;
    }
    return value.empty() || (value.front() != ' ' && value.back() != ' ');
}

request_head refused(const char* why) {
    request_head head;
    head.refusal = why;
    return head;
}

}  // namespace

request_head translate_request_head(std::span<const request_field> fields, bool ends_stream) {
    std::string_view method, scheme, path, authority, host;
    bool has_method = false, has_scheme = false, has_path = false, has_authority = false, has_host = false;
    bool has_length = false;
    bool regular_seen = false;
    size_t first_cookie = fields.size();
    for (size_t i = 0; i < fields.size(); ++i) {
        const request_field& field = fields[i];
        if (!field.name.empty() && field.name.front() == ':') {
            if (regular_seen) return refused("pseudo-header field after a regular field");
            std::string_view* slot = nullptr;
            bool* seen = nullptr;
            if (field.name == ":method") {
                slot = &method, seen = &has_method;
            } else if (field.name == ":scheme") {
                slot = &scheme, seen = &has_scheme;
            } else if (field.name == ":path") {
                slot = &path, seen = &has_path;
            } else if (field.name == ":authority") {
                slot = &authority, seen = &has_authority;
            } else {
                return refused("unknown pseudo-header field");
            }
            if (*seen) return refused("pseudo-header field twice");
            if (!is_field_value(field.value)) return refused("forbidden byte in a field value");
            *slot = field.value;
            *seen = true;
            continue;
        }
        regular_seen = true;
        if (!is_field_name(field.name)) return refused("malformed field name");
        if (!is_field_value(field.value)) return refused("forbidden byte in a field value");
        if (is_connection_specific(field.name)) return refused("connection-specific field");
        if (field.name == "te" && !equals_nocase(field.value, "trailers")) return refused("te other than trailers");
        if (field.name == "host") {
            if (has_host) return refused("host twice");
            host = field.value;
            has_host = true;
        }
        if (field.name == "content-length") has_length = true;
        if (field.name == "cookie" && first_cookie == fields.size()) first_cookie = i;
    }

    if (!has_method) return refused("no :method");
    // The request line's three parts are split at blanks: none may hold one.
    for (char c : method) {
        if (!is_token_char(static_cast<unsigned char>(c)) && !(c >= 'A' && c <= 'Z')) return refused("malformed :method");
    }
    if (method.empty()) return refused("malformed :method");
    const bool connect = method == "CONNECT";
    if (connect) {
        if (has_scheme || has_path) return refused(":scheme or :path in CONNECT");
        if (!has_authority || authority.empty()) return refused("CONNECT without :authority");
    } else {
        if (!has_scheme || !has_path) return refused("no :scheme or :path");
        if (path.empty()) return refused("empty :path");
        if (scheme.empty()) return refused("empty :scheme");
    }
    for (char c : path) {
        if (c == ' ') return refused("blank in :path");
    }
    if (has_authority && has_host && authority != host) return refused(":authority and host differ");

    request_head head;
    head.ok = true;
    head.head_method = method == "HEAD";
    std::string& text = head.text;
    text.reserve(256);
    text.append(method).append(" ").append(connect ? authority : path).append(" HTTP/1.1\r\n");
    if (has_authority) text.append("Host: ").append(authority).append("\r\n");
    for (size_t i = 0; i < fields.size(); ++i) {
        const request_field& field = fields[i];
        if (field.name.front() == ':') continue;
        if (field.name == "host" && has_authority) continue;
        if (field.name == "cookie") {
            if (i != first_cookie) continue;
            // Split cookie fields come back together as the one header an HTTP/1.1 client sends.
            text.append("cookie: ");
            bool first = true;
            for (size_t j = i; j < fields.size(); ++j) {
                if (fields[j].name != "cookie") continue;
                if (!first) text.append("; ");
                text.append(fields[j].value);
                first = false;
            }
            text.append("\r\n");
            continue;
        }
        text.append(field.name).append(": ").append(field.value).append("\r\n");
    }
    if (ends_stream && !has_length && (method == "POST" || method == "PUT")) text.append("Content-Length: 0\r\n");
    text.append("\r\n");
    return head;
}

}  // namespace zelvio::engine::http2
