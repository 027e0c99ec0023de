// The answer side of an HTTP/2 stream: the engine's HTTP/1.1 head as :status and header fields.
// One pass over the head, nothing allocated but the field list's growth: it runs once per answer.
#include "engine/http2/answer_head.h"

#include <cstring>

#include "engine/http2/connection_fields.h"
#include "engine/text.h"

namespace zelvio::engine::http2 {

namespace {

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Whether `name` (lower case) is one of the comma-separated tokens of a Connection value.
bool named_in(std::string_view list, std::string_view name) {
    while (!list.empty()) {
        size_t comma = list.find(',');
        if (equals_nocase(trimmed(list.substr(0, comma)), name)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

size_t answer_head_length(std::string_view bytes) {
    const char* start = bytes.data();
    const char* end = start + bytes.size();
    for (const char* p = start; p < end;) {
        const char* line_end = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        if (line_end == nullptr) return 0;
        if (line_end + 1 < end && line_end[1] == '\n') return static_cast<size_t>(line_end + 2 - start);
        if (line_end + 2 < end && line_end[1] == '\r' && line_end[2] == '\n') {
            return static_cast<size_t>(line_end + 3 - start);
        }
        p = line_end + 1;
    }
    return 0;
}

bool translate_answer_head(std::string& head, answer_head* out) {
    out->ok = false;
    out->status = 0;
    out->fields.clear();
    std::string_view rest(head);
    auto next_line = [&rest]() {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
    };

    std::string_view status_line = next_line();
    if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." || status_line[8] != ' ') return false;
    int status = 0;
    for (size_t i = 9; i < 12; ++i) {
        char c = status_line[i];
        if (c < '0' || c > '9') return false;
        status = status * 10 + (c - '0');
    }
    if (status < 100 || (status_line.size() > 12 && status_line[12] != ' ')) return false;

    std::string_view connection_value;
    bool connection_named = false;
    while (!rest.empty()) {
        std::string_view line = next_line();
        if (line.empty()) break;
        size_t colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos) return false;
        std::string_view name = trimmed(line.substr(0, colon));
        // The head is ours: its names become lower case where they stand.
        char* at = head.data() + (name.data() - head.data());
        for (size_t i = 0; i < name.size(); ++i) at[i] = static_cast<char>(fold_case(static_cast<unsigned char>(at[i])));
        if (is_connection_specific(name)) {
            if (name == "connection") {
                connection_value = trimmed(line.substr(colon + 1));
                connection_named = true;
            }
            continue;
        }
        out->fields.push_back({name, trimmed(line.substr(colon + 1))});
    }
    // Fields a Connection header names are this connection's too, wherever they stood.
    if (connection_named) {
        std::erase_if(out->fields, [&](const answer_field& f) { return named_in(connection_value, f.name); });
    }
    out->status = status;
    out->ok = true;
    return true;
}

bool answer_has_no_content(int status, bool head_method) {
    return head_method || status < 200 || status == 204 || status == 304;
}

}  // namespace zelvio::engine::http2
