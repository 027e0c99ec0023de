// Name rules of file systems (see path_rules.h). Pure byte work; no system calls.
#include "platform/path_rules.h"

#include <cstring>
#include <string_view>
#include <vector>

namespace zelvio {

namespace {

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
    }
    return true;
}

// Windows looks only at the part before the first "." (or ":"), with trailing blanks dropped, when
// it decides whether a name is a device: "nul.txt", "con .html" and "Aux" all are.
bool reserved_segment(std::string_view segment) {
    size_t end = segment.find_first_of(".:");
    std::string_view base = segment.substr(0, end == std::string_view::npos ? segment.size() : end);
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);

    static constexpr std::string_view plain[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (std::string_view name : plain) {
        if (equal_nocase(base, name)) return true;
    }
    if (base.size() < 4) return false;
    std::string_view stem = base.substr(0, 3);
    if (!equal_nocase(stem, "COM") && !equal_nocase(stem, "LPT")) return false;
    std::string_view number = base.substr(3);
    if (number.size() == 1 && number[0] >= '0' && number[0] <= '9') return true;
    // Superscript one, two and three in UTF-8.
    return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

bool two_separators(const char* p) { return is_path_separator(p[0]) && is_path_separator(p[1]); }

// "\\?\" and "\\.\", either separator.
bool namespace_prefix(const char* p, char mark) {
    return two_separators(p) && p[2] == mark && is_path_separator(p[3]);
}

bool drive_prefix(const char* p) {
    char letter = ascii_upper(p[0]);
    return letter >= 'A' && letter <= 'Z' && p[1] == ':' && is_path_separator(p[2]);
}

}  // namespace

std::string system_path_text(const std::string& path, const name_facts& facts) {
    std::string out = path;
    if (facts.backslash_separates) {
        for (char& c : out) {
            if (c == '/') c = '\\';
        }
    }
    return out;
}

bool same_name_prefix(const char* a, const char* b, size_t n, const name_facts& facts) {
    if (!facts.names_ignore_case) return std::strncmp(a, b, n) == 0;
    for (size_t i = 0; i < n; ++i) {
        if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
        if (a[i] == '\0') return true;
    }
    return true;
}

bool windows_reserved_name(const char* segment) {
    return segment != nullptr && reserved_segment(segment);
}

bool windows_unsafe_path(const char* uri_path) {
    if (uri_path == nullptr) return true;
    if (std::strchr(uri_path, ':') != nullptr) return true;
    const char* p = uri_path;
    while (*p != '\0') {
        while (is_path_separator(*p)) ++p;
        const char* start = p;
        while (*p != '\0' && !is_path_separator(*p)) ++p;
        if (p > start && reserved_segment(std::string_view(start, static_cast<size_t>(p - start)))) {
            return true;
        }
    }
    return false;
}

bool windows_trailing_name_ok(const char* path) {
    if (path == nullptr) return false;
    size_t end = std::strlen(path);
    while (end > 0 && is_path_separator(path[end - 1])) --end;
    if (end == 0) return false;
    char last = path[end - 1];
    return last != '.' && last != ' ';
}

bool windows_path_text(const char* path, char* out, size_t size) {
    if (out == nullptr || size == 0) return false;
    out[0] = '\0';
    if (path == nullptr || std::strlen(path) >= size) return false;
    size_t written = 0;
    for (size_t i = 0; path[i] != '\0'; ++i) {
        char c = path[i];
        if (!is_path_separator(c)) {
            out[written++] = c;
            continue;
        }
        out[written++] = '\\';
        if (i > 0) {
            while (is_path_separator(path[i + 1])) ++i;
        }
    }
    out[written] = '\0';
    return true;
}

bool windows_absolute_path(const char* path) {
    return path != nullptr && (drive_prefix(path) || two_separators(path));
}

bool windows_extended_path(const char* path, std::string* out) {
    out->clear();
    if (path == nullptr || namespace_prefix(path, '.')) return false;
    if (namespace_prefix(path, '?')) {
        *out = path;
        for (char& c : *out) {
            if (c == '/') c = '\\';
        }
        return true;
    }
    const char* rest = nullptr;
    size_t fixed = 0;  // segments ".." cannot climb above: the drive, or the server and the share
    std::string prefix;
    if (drive_prefix(path)) {
        prefix = "\\\\?\\";
        rest = path;
        fixed = 1;
    } else if (two_separators(path)) {
        prefix = "\\\\?\\UNC\\";
        rest = path + 2;
        fixed = 2;
    } else {
        return false;
    }
    std::vector<std::string_view> kept;
    bool ends_as_folder = false;
    for (const char* p = rest; *p != '\0';) {
        while (is_path_separator(*p)) ++p;
        const char* start = p;
        while (*p != '\0' && !is_path_separator(*p)) ++p;
        std::string_view segment(start, static_cast<size_t>(p - start));
        if (segment.empty()) break;
        ends_as_folder = *p != '\0';
        if (kept.size() >= fixed && (segment == "." || segment == "..")) {
            if (segment == ".." && kept.size() > fixed) kept.pop_back();
            ends_as_folder = true;
            continue;
        }
        kept.push_back(segment);
    }
    if (kept.size() < fixed) return false;  // "\\host" without a share
    *out = prefix;
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) *out += '\\';
        *out += kept[i];
    }
    // "C:" alone would name the drive's current folder; a folder keeps its separator.
    if (ends_as_folder || (kept.size() == 1 && fixed == 1)) *out += '\\';
    return true;
}

const char* windows_path_after_drive(const char* path) {
    if (path == nullptr) return nullptr;
    const char* p = path;
    // The extended-length prefix "\\?\" (either separator) may stand before the drive.
    if (is_path_separator(p[0]) && is_path_separator(p[1]) && p[2] == '?' && is_path_separator(p[3])) p += 4;
    char letter = ascii_upper(p[0]);
    if (letter >= 'A' && letter <= 'Z' && p[1] == ':') p += 2;
    return p;
}

}  // namespace zelvio
