// The answer side of an HTTP/2 stream: the engine's HTTP/1.1 head as :status and header fields.
#include "engine/http2/answer_head.h"

namespace zelvio::engine::http2 {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_case(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool is_connection_specific(std::string_view name) {
    return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
           name == "transfer-encoding" || name == "upgrade";
}

// Whether `name` is one of the comma-separated tokens of a Connection value.
bool named_in(std::string_view list, std::string_view name) {
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view token = trimmed(list.substr(0, comma));
        if (lower_case(token) == name) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

size_t answer_head_length(std::string_view bytes) {
    for (size_t p = 0; p < bytes.size(); ++p) {
        if (bytes[p] != '\n') continue;
        if (p + 1 < bytes.size() && bytes[p + 1] == '\n') return p + 2;
        if (p + 2 < bytes.size() && bytes[p + 1] == '\r' && bytes[p + 2] == '\n') return p + 3;
    }
    return 0;
}

answer_head translate_answer_head(std::string_view head) {
    answer_head result;
    std::vector<std::string_view> lines;
    while (!head.empty()) {
        size_t end = head.find('\n');
        std::string_view line = head.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        head.remove_prefix(end + 1);
    }
    if (lines.empty()) return result;

    std::string_view status_line = lines[0];
    if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." || status_line[8] != ' ') return result;
    int status = 0;
    for (size_t i = 9; i < 12; ++i) {
        char c = status_line[i];
        if (c < '0' || c > '9') return result;
        status = status * 10 + (c - '0');
    }
    if (status < 100 || (status_line.size() > 12 && status_line[12] != ' ')) return result;

    std::string_view connection_value;
    for (size_t i = 1; i < lines.size(); ++i) {
        size_t colon = lines[i].find(':');
        if (colon == 0 || colon == std::string_view::npos) return result;
        if (lower_case(trimmed(lines[i].substr(0, colon))) == "connection") {
            connection_value = trimmed(lines[i].substr(colon + 1));
        }
    }
    for (size_t i = 1; i < lines.size(); ++i) {
        size_t colon = lines[i].find(':');
        std::string name = lower_case(trimmed(lines[i].substr(0, colon)));
        if (is_connection_specific(name) || named_in(connection_value, name)) continue;
        result.fields.push_back({std::move(name), std::string(trimmed(lines[i].substr(colon + 1)))});
    }
    result.status = status;
    result.ok = true;
    return result;
}

bool answer_has_no_content(int status, bool head_method) {
    return head_method || status < 200 || status == 204 || status == 304;
}

}  // namespace zelvio::engine::http2
