// Text and pattern utilities: byte strings, ASCII-only case folding, UTF-8 passes through untouched.
#include "engine/text.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

namespace zelvio::engine {

namespace {

inline bool is_hex_digit(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

inline int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

inline bool in_set(char c, const char* set) {
    return c != '\0' && std::strchr(set, c) != nullptr;
}

// First position at or after p holding a byte of the set, or the terminator.
char* find_delimiter(char* p, const char* set) { return p + std::strcspn(p, set); }

}  // namespace

int compare_nocase(const char* a, const char* b) {
    const auto* x = reinterpret_cast<const unsigned char*>(a);
    const auto* y = reinterpret_cast<const unsigned char*>(b);
    for (;; ++x, ++y) {
        int diff = fold_case(*x) - fold_case(*y);
        if (diff != 0 || *x == '\0') return diff;
    }
}

int compare_nocase_n(const char* a, const char* b, size_t n) {
    const auto* x = reinterpret_cast<const unsigned char*>(a);
    const auto* y = reinterpret_cast<const unsigned char*>(b);
    for (size_t i = 0; i < n; ++i) {
        int diff = fold_case(x[i]) - fold_case(y[i]);
        if (diff != 0 || x[i] == '\0') return diff;
    }
    return 0;
}

bool equals_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (fold_case(static_cast<unsigned char>(a[i])) != fold_case(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

void copy_bounded(char* destination, const char* source, size_t size) {
    if (size == 0) return;  // no room even for the terminator
    size_t i = 0;
    for (; i + 1 < size && source[i] != '\0'; ++i) destination[i] = source[i];
    destination[i] = '\0';
}

std::unique_ptr<char[]> duplicate_string(const char* text) {
    size_t size = std::strlen(text) + 1;
    std::unique_ptr<char[]> copy(new (std::nothrow) char[size]);
    if (copy != nullptr) std::memcpy(copy.get(), text, size);
    return copy;
}

const char* next_list_entry(const char* list, text_span* key, text_span* value) {
    if (list == nullptr || *list == '\0') return nullptr;
    const char* end = std::strchr(list, ',');
    size_t length = end != nullptr ? static_cast<size_t>(end - list) : std::strlen(list);
    const char* rest = end != nullptr ? end + 1 : list + length;
    *key = text_span(list, length);
    if (value != nullptr) {
        const void* eq = std::memchr(list, '=', length);
        if (eq != nullptr) {
            size_t key_length = static_cast<size_t>(static_cast<const char*>(eq) - list);
            *key = text_span(list, key_length);
            *value = text_span(list + key_length + 1, length - key_length - 1);
        } else {
            *value = text_span();
        }
    }
    return rest;
}

char* split_token(char** cursor, const char* delimiters, const char* blanks, char escape) {
    char* start = *cursor;
    char* end = find_delimiter(start, delimiters);
    if (escape != '\0') {
        // An escape byte before a delimiter makes that delimiter part of the token: the bytes from
        // the delimiter up to the next one move left over the escape byte.
        char* write = end;  // one past the token's last real byte
        while (write > start && write[-1] == escape) {
            if (*end == '\0') {
                *--write = '\0';
                break;
            }
            --write;
            char* next = find_delimiter(end + 1, delimiters);
            std::memmove(write, end, static_cast<size_t>(next - end));
            write += next - end;
            end = next;
        }
        for (char* p = write; p < end; ++p) *p = '\0';
    }
    if (*end != '\0') {
        *end++ = '\0';
        while (in_set(*end, blanks)) *end++ = '\0';
    }
    *cursor = end;
    return start;
}

int match_glob(const char* pattern, size_t pattern_length, const char* subject) {
    const void* bar = std::memchr(pattern, '|', pattern_length);
    if (bar != nullptr) {
        size_t left = static_cast<size_t>(static_cast<const char*>(bar) - pattern);
        int result = match_glob(pattern, left, subject);
        if (result > 0) return result;
        return match_glob(pattern + left + 1, pattern_length - left - 1, subject);
    }
    size_t i = 0;
    size_t j = 0;  // subject position; equals i until the first star
    for (; i < pattern_length; ++i, ++j) {
        char p = pattern[i];
        if (p == '?') {
            if (subject[j] == '\0') return -1;
        } else if (p == '$') {
            return subject[j] == '\0' ? static_cast<int>(j) : -1;
        } else if (p == '*') {
            size_t run;
            ++i;
            if (i < pattern_length && pattern[i] == '*') {
                ++i;
                run = std::strlen(subject + j);
            } else {
                run = std::strcspn(subject + j, "/");
            }
            if (i == pattern_length) return static_cast<int>(j + run);
            for (;;) {
                int r = match_glob(pattern + i, pattern_length - i, subject + j + run);
                if (r != -1) return static_cast<int>(j + run) + r;
                if (run == 0) return -1;
                --run;
            }
        } else if (p != subject[j]) {
            return -1;
        }
    }
    return static_cast<int>(j);
}

int percent_decode(const char* source, size_t source_length, char* destination, size_t size) {
    size_t i = 0;
    size_t j = 0;
    const auto* src = reinterpret_cast<const unsigned char*>(source);
    while (i < source_length && j + 1 < size) {
        if (src[i] == '%' && i + 2 < source_length && is_hex_digit(src[i + 1]) &&
            is_hex_digit(src[i + 2])) {
            destination[j] = static_cast<char>((hex_value(src[i + 1]) << 4) | hex_value(src[i + 2]));
            i += 3;
        } else {
            destination[j] = source[i];
            i += 1;
        }
        ++j;
    }
    if (size > 0) destination[j] = '\0';
    return i < source_length ? -1 : static_cast<int>(j);
}

namespace {

void encode_bytes(const char* source, char* destination, size_t size, bool keep_slash) {
    static constexpr char hex[] = "0123456789abcdef";
    static constexpr char kept[] = "._-$,;~()";
    if (size == 0) return;  // no room even for the terminator
    char* out = destination;
    char* end = destination + size - 1;
    for (const auto* s = reinterpret_cast<const unsigned char*>(source); *s != '\0' && out < end; ++s) {
        unsigned char c = *s;
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum || std::strchr(kept, c) != nullptr || (keep_slash && c == '/')) {
            *out++ = static_cast<char>(c);
        } else if (out + 3 <= end) {
            *out++ = '%';
            *out++ = hex[c >> 4];
            *out++ = hex[c & 15];
        }
    }
    *out = '\0';
}

}  // namespace

void percent_encode(const char* source, char* destination, size_t size) {
    encode_bytes(source, destination, size, false);
}

void percent_encode_path(const char* source, char* destination, size_t size) {
    encode_bytes(source, destination, size, true);
}

namespace {

// The magnitude saturates one past LLONG_MAX, so that the negative limit is still reached exactly.
const char* scan_magnitude(const char* p, unsigned long long* magnitude) {
    if (*p < '0' || *p > '9') return nullptr;
    unsigned long long value = 0;
    constexpr unsigned long long limit = static_cast<unsigned long long>(LLONG_MAX) + 1;
    for (; *p >= '0' && *p <= '9'; ++p) {
        unsigned digit = static_cast<unsigned>(*p - '0');
        value = value > (limit - digit) / 10 ? limit : value * 10 + digit;
    }
    *magnitude = value;
    return p;
}

long long signed_value(unsigned long long magnitude, bool negative) {
    constexpr auto largest = static_cast<unsigned long long>(LLONG_MAX);
    if (negative) return magnitude > largest ? LLONG_MIN : -static_cast<long long>(magnitude);
    return magnitude > largest ? LLONG_MAX : static_cast<long long>(magnitude);
}

}  // namespace

const char* scan_digits(const char* p, long long* value) {
    unsigned long long magnitude = 0;
    p = scan_magnitude(p, &magnitude);
    if (p != nullptr) *value = signed_value(magnitude, false);
    return p;
}

const char* scan_integer(const char* p, long long* value) {
    while (is_white_space(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    unsigned long long magnitude = 0;
    p = scan_magnitude(p, &magnitude);
    if (p != nullptr) *value = signed_value(magnitude, negative);
    return p;
}

const char* scan_dotted_quad(const char* p, long long parts[4], const char* (*read_number)(const char*, long long*)) {
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (*p != '.') return nullptr;
            ++p;
        }
        p = read_number(p, &parts[i]);
        if (p == nullptr) return nullptr;
    }
    return p;
}

long long parse_leading_integer(const char* text) {
    long long value = 0;
    if (text == nullptr || scan_integer(text, &value) == nullptr) return 0;
    return value;
}

const char* html_escaped_form(char c) {
    switch (c) {
        case '&': return "&amp;";
        case '<': return "&lt;";
        case '>': return "&gt;";
        case '"': return "&quot;";
        case '\'': return "&#39;";
        default: return nullptr;
    }
}

void html_escape(const char* source, char* destination, size_t size) {
    size_t j = 0;
    for (const char* s = source; *s != '\0'; ++s) {
        const char* replacement = html_escaped_form(*s);
        size_t n = replacement != nullptr ? std::strlen(replacement) : 1;
        if (j + n + 1 > size) break;
        if (replacement != nullptr) {
            std::memcpy(destination + j, replacement, n);
        } else {
            destination[j] = *s;
        }
        j += n;
    }
    if (size > 0) destination[j] = '\0';
}


void escaped_byte_form(unsigned char c, control_byte_form form, char (&escaped)[5]) {
    const bool percent = form == control_byte_form::percent_upper;
    const char* digits = percent ? "0123456789ABCDEF" : "0123456789abcdef";
    char* out = escaped;
    if (percent) {
        *out++ = '%';
    } else {
        *out++ = '\\';
        *out++ = 'x';
    }
    *out++ = digits[c >> 4];
    *out++ = digits[c & 0x0f];
    *out = '\0';
}


namespace {

// The length of the valid UTF-8 sequence that starts text (no overlong forms, no surrogates,
// nothing above U+10FFFF), or 0.
size_t utf8_sequence_length(std::string_view text) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    size_t length = 0;
    unsigned char low = 0x80;  // the range of the second byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

}  // namespace

size_t log_character_length(std::string_view text, bool* control) {
    *control = false;
    if (text.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(text[0]);
    if (c < 0x80) {
        *control = c < 0x20 || c == 0x7f;
        return 1;
    }
    size_t length = utf8_sequence_length(text);
    if (length == 0) {
        *control = c <= 0x9F;
        return 1;
    }
    *control = c == 0xC2 && static_cast<unsigned char>(text[1]) <= 0x9F;
    return length;
}

void append_log_text(std::string& out, std::string_view text, control_byte_form form, std::string_view backslashed) {
    while (!text.empty()) {
        bool control = false;
        size_t length = log_character_length(text, &control);
        if (control) {
            for (size_t i = 0; i < length; ++i) {
                char escaped[5];
                escaped_byte_form(static_cast<unsigned char>(text[i]), form, escaped);
                out += escaped;
            }
        } else {
            if (length == 1 && backslashed.find(text[0]) != std::string_view::npos) out += '\\';
            out.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
}

}  // namespace zelvio::engine
