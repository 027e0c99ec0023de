// Text and pattern utilities shared by the engine: ASCII case folding, bounded copies, the list
// walker for list-valued options, the in-place tokenizer, the glob matcher and percent coding.
// All are pure; only duplicate_string allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace zelvio::engine {

// A view of part of a longer text; absent when data is null.
using text_span = std::string_view;

// ASCII letters in lower case; every other byte as it is.
inline unsigned char fold_case(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}
// The blanks of HTTP's optional white space: space and horizontal tab.
inline bool is_blank(char c) { return c == ' ' || c == '\t'; }
// Any ASCII white space, as isspace() in the C locale: a blank, CR, LF, VT or FF.
inline bool is_white_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
int compare_nocase(const char* a, const char* b);
int compare_nocase_n(const char* a, const char* b, size_t n);
// Equal but for the case of ASCII letters (NUL bytes compare as any other).
bool equals_nocase(std::string_view a, std::string_view b);
// text ends with `ending`, but for the case of ASCII letters.
inline bool ends_with_nocase(std::string_view text, std::string_view ending) {
    return text.size() >= ending.size() && equals_nocase(text.substr(text.size() - ending.size()), ending);
}
void copy_bounded(char* destination, const char* source, size_t size);
std::unique_ptr<char[]> duplicate_string(const char* text);  // null when memory is short

// Walks one item of a list value ("a=1,,b"). Returns the rest of the list, or null when there is no
// further item. The key is the whole item, or the part before the first "=" when value is wanted;
// the value is absent (data() null) when the item has no "=".
const char* next_list_entry(const char* list, text_span* key, text_span* value);

// Cuts the next token out of *cursor in place (see the request-line and Authorization parsers).
char* split_token(char** cursor, const char* delimiters, const char* blanks, char escape);

// Number of subject bytes matched from its start, or -1.
int match_glob(const char* pattern, size_t pattern_length, const char* subject);

// Length of the decoded text, or -1 when the destination was too small for all of the source.
int percent_decode(const char* source, size_t source_length, char* destination, size_t size);
void percent_encode(const char* source, char* destination, size_t size);
// As percent_encode, but "/" is kept: for URIs written back into links and Location headers.
void percent_encode_path(const char* source, char* destination, size_t size);

// Decimal readers that saturate at the long long limits instead of overflowing. Each returns the
// position after the digits, or null (value untouched) when no digit stands where one must.
// scan_digits takes digits only; scan_integer first skips blanks and one sign, as "%lld" does.
const char* scan_digits(const char* p, long long* value);
const char* scan_integer(const char* p, long long* value);
// "A.B.C.D" read with the given number reader: the four numbers and the position after the last,
// or null when the text does not start that way.
const char* scan_dotted_quad(const char* p, long long parts[4], const char* (*read_number)(const char*, long long*));
// Leading decimal integer: blanks skipped, optional sign, digits; 0 without digits; saturates.
long long parse_leading_integer(const char* text);

// -1, 0 or 1 as a is below, equal to or above b: for sort comparators.
inline int compare_numbers(long long a, long long b) { return a < b ? -1 : (a > b ? 1 : 0); }

// The entity that stands for c in HTML text and attribute values, or null when c stands as it is.
const char* html_escaped_form(char c);
// Escapes &, <, >, " and ' for HTML text and attribute values; cut to size, always terminated.
void html_escape(const char* source, char* destination, size_t size);

// A control byte (below 0x20, or 0x7f) in a log line could end it early and forge the next one, or
// reach the terminal that shows the log. The error log writes one as "%0A", the access log and the
// console as "\x0a"; each keeps the form its readers already parse.
enum class control_byte_form { percent_upper, backslash_x_lower };
// Writes c's form into escaped (terminated), whatever byte c is.
void escaped_byte_form(unsigned char c, control_byte_form form, char (&escaped)[5]);

// The C1 controls are as dangerous on a terminal: 0x9B alone is CSI on an 8-bit terminal, and
// U+009B ("\xC2\x9B") is CSI on many UTF-8 ones. The length of the character at the start of a
// non-empty text, for a writer that goes through it character by character: 2 to 4 for a valid
// UTF-8 sequence, 1 for any other byte. *control tells whether its bytes must be escaped one by
// one: C0 bytes and DEL, U+0080-U+009F, and bytes 0x80-0x9F that are not part of a valid sequence.
// A valid sequence is never split, so its continuation bytes are never taken for controls.
size_t log_character_length(std::string_view text, bool* control);
// Appends text to out, its control characters (as log_character_length tells them) written in form
// byte by byte; a byte listed in backslashed gets a backslash before it (the access log's '"' and
// '\', which would otherwise end or bend its quoted fields).
void append_log_text(std::string& out, std::string_view text, control_byte_form form,
                     std::string_view backslashed = {});

// Writes a text into a fixed buffer by copying its parts, for the heads sent once per request, where
// snprintf's parsing of a format is most of the cost. Room for the terminating NUL is always kept;
// a part that does not fit spoils the whole text, and finish() then gives -1.
class fixed_text {
public:
    fixed_text(char* buffer, size_t size) : at_(buffer), start_(buffer), end_(buffer + size) {}

    fixed_text& put(const char* text, size_t n) {
        if (at_ == nullptr || n >= static_cast<size_t>(end_ - at_)) {
            at_ = nullptr;
        } else if (n > 0) {
            std::memcpy(at_, text, n);
            at_ += n;
        }
        return *this;
    }
    // Up to its first NUL, as "%s" and "%.*s" take it.
    fixed_text& put(const char* text) { return put(text, std::strlen(text)); }
    fixed_text& put(std::string_view text) {
        const void* nul = text.empty() ? nullptr : std::memchr(text.data(), '\0', text.size());
        size_t n = nul == nullptr ? text.size() : static_cast<size_t>(static_cast<const char*>(nul) - text.data());
        return put(text.data(), n);
    }
    // In decimal, as "%d" or PRId64 writes it.
    fixed_text& put_number(int64_t value) {
        char digits[21];
        char* last = digits + sizeof digits;
        char* first = last;
        uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        do {
            *--first = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (value < 0) *--first = '-';
        return put(first, static_cast<size_t>(last - first));
    }

    // Terminates the text: its length, or -1 when some part did not fit.
    int finish() {
        if (at_ == nullptr) return -1;
        *at_ = '\0';
        return static_cast<int>(at_ - start_);
    }

private:
    char* at_;
    char* start_;
    char* end_;
};

}  // namespace zelvio::engine
