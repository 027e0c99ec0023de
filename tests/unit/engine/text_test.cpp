// Text and pattern utilities: case folding, bounded copies, list walking, the in-place tokenizer,
// the glob matcher, percent coding, leading integers and HTML escaping.
#include "engine/text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace zelvio;
using namespace zelvio::engine;

namespace {

int sign(int v) { return (v > 0) - (v < 0); }

TEST(compare_nocase, folds_ascii_letters_only) {
    struct compare_case {
        const char* a;
        const char* b;
        int sign;
    };
    const compare_case cases[] = {
        {"Keep-Alive", "keep-alive", 0},
        {"", "", 0},
        {"abc", "abd", -1},
        {"abd", "abc", 1},
        {"ab", "abc", -1},
        {"abc", "ab", 1},
        {"A", "b", -1},
        {"[", "{", -1},          // not letters: no folding
        {"\xC3\x89", "\xC3\xA9", -1},  // bytes of 128 or more are compared unfolded
    };
    for (const auto& c : cases) EXPECT_EQ(sign(compare_nocase(c.a, c.b)), c.sign) << c.a << " | " << c.b;
    // The result is the difference of the folded bytes.
    EXPECT_EQ(compare_nocase("aBc", "abE"), 'c' - 'e');
    EXPECT_EQ(compare_nocase("\xE3", "\xC3"), 0xE3 - 0xC3);
}

TEST(compare_nocase_n, looks_at_no_more_than_n_bytes) {
    EXPECT_EQ(compare_nocase_n("digest abc", "Digest ", 7), 0);
    EXPECT_NE(compare_nocase_n("Dig", "Digest ", 7), 0);
    EXPECT_NE(compare_nocase_n("Digestabc", "Digest ", 7), 0);
    EXPECT_EQ(compare_nocase_n("abcX", "ABCY", 3), 0);
    EXPECT_EQ(compare_nocase_n("x", "y", 0), 0);
    EXPECT_EQ(compare_nocase_n("ab", "AB", 10), 0);  // equal texts stop at the terminator
}

TEST(copy_bounded, cuts_and_always_terminates) {
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    copy_bounded(buf, "abcdef", 1);
    EXPECT_STREQ(buf, "");
    copy_bounded(buf, "abcdef", 4);
    EXPECT_STREQ(buf, "abc");
    copy_bounded(buf, "abcdefg", 8);
    EXPECT_STREQ(buf, "abcdefg");
    copy_bounded(buf, "", 8);
    EXPECT_STREQ(buf, "");
    buf[0] = 'x';
    copy_bounded(buf, "abc", 0);  // no room at all: nothing written
    EXPECT_EQ(buf[0], 'x');
}

TEST(duplicate_string, copies_whole_text) {
    std::unique_ptr<char[]> copy = duplicate_string("h\xC3\xA9llo");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy.get(), "h\xC3\xA9llo");
}

// The items of a list as "key" or "key=value" texts, with "key" alone when the value is absent.
std::vector<std::string> walk(const char* list) {
    std::vector<std::string> items;
    text_span key;
    text_span value;
    for (int guard = 0; guard < 100 && (list = next_list_entry(list, &key, &value)) != nullptr; ++guard) {
        std::string item(key);
        if (value.data() != nullptr) item += "=" + std::string(value);
        items.push_back(item);
    }
    return items;
}

TEST(next_list_entry, walks_items_with_optional_values) {
    using items = std::vector<std::string>;
    EXPECT_EQ(walk("a=1,,b"), (items{"a=1", "", "b"}));
    EXPECT_EQ(walk("a,"), (items{"a"}));
    EXPECT_EQ(walk(""), items{});
    EXPECT_EQ(walk(nullptr), items{});
    EXPECT_EQ(walk("x=a=b, y"), (items{"x=a=b", " y"}));  // split at the first "=", nothing trimmed
}

TEST(next_list_entry, empty_value_is_present) {
    text_span key;
    text_span value;
    const char* rest = next_list_entry("x=", &key, &value);
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(key, "x");
    EXPECT_NE(value.data(), nullptr);
    EXPECT_EQ(value.size(), 0u);
    EXPECT_EQ(next_list_entry(rest, &key, &value), nullptr);
}

TEST(next_list_entry, without_value_the_key_is_the_whole_item) {
    text_span key;
    const char* rest = next_list_entry("a=1,b", &key, nullptr);
    EXPECT_EQ(key, "a=1");
    ASSERT_NE(rest, nullptr);
    EXPECT_STREQ(rest, "b");
}

TEST(split_token, request_line) {
    char line[] = "GET /index.html HTTP/1.1";
    char* cursor = line;
    EXPECT_STREQ(split_token(&cursor, " ", " ", 0), "GET");
    EXPECT_STREQ(split_token(&cursor, " ", " ", 0), "/index.html");
    EXPECT_STREQ(split_token(&cursor, " ", " ", 0), "HTTP/1.1");
    EXPECT_EQ(*cursor, '\0');
    EXPECT_STREQ(split_token(&cursor, " ", " ", 0), "");
    EXPECT_EQ(*cursor, '\0');
}

TEST(split_token, blank_run_after_delimiter_is_skipped) {
    char text[] = "a=  b";
    char* cursor = text;
    EXPECT_STREQ(split_token(&cursor, "=", " ", 0), "a");
    EXPECT_STREQ(cursor, "b");
    EXPECT_EQ(text[2], '\0');
    EXPECT_EQ(text[3], '\0');
}

TEST(split_token, escaped_delimiter_joins_token) {
    char text[] = "ab\\\"cd\" ,";
    char* cursor = text;
    EXPECT_STREQ(split_token(&cursor, "\"", " ", '\\'), "ab\"cd");
    EXPECT_EQ(cursor, text + 8);
    EXPECT_STREQ(cursor, ",");
}

TEST(split_token, two_escaped_delimiters) {
    char text[] = "a\\\"b\\\"c\"d";
    char* cursor = text;
    EXPECT_STREQ(split_token(&cursor, "\"", "", '\\'), "a\"b\"c");
    EXPECT_STREQ(cursor, "d");
}

TEST(split_token, trailing_escape_is_removed) {
    char text[] = "abc\\";
    char* cursor = text;
    EXPECT_STREQ(split_token(&cursor, "\"", " ", '\\'), "abc");
    EXPECT_EQ(*cursor, '\0');
}

TEST(split_token, empty_token_at_delimiter) {
    char text[] = "\"x";
    char* cursor = text;
    EXPECT_STREQ(split_token(&cursor, "\"", " ", '\\'), "");
    EXPECT_STREQ(cursor, "x");
}

TEST(match_glob, worked_examples) {
    struct glob_case {
        const char* pattern;
        const char* subject;
        int expected;
    };
    const glob_case cases[] = {
        {"**.htpasswd$", "/srv/site/.htpasswd", 19},
        {"**.htpasswd$", "/srv/site/.htpasswd.bak", -1},
        {"**.htpasswd$", ".htpasswd", 9},
        {"**.cgi$|**.pl$|**.php$", "/x/a.php", 8},
        {"**.cgi$|**.pl$|**.php$", "/x/a.pl", 7},
        {"**.cgi$|**.pl$|**.php$", "/x/a.php3", -1},
        {"/a*", "/abc/def", 4},
        {"*.txt", "a.txt", 5},
        {"*.txt", "dir/a.txt", -1},
        {"**.txt", "dir/a.txt", 9},
        {"abc", "abcdef", 3},
        {"a?c", "ac", -1},
        {"a?c", "a/c", 3},
        {"ABC", "abc", -1},
        {"|abc", "abc", 3},
        {"**", "", 0},
        {"abc|", "x", 0},  // none above 0: the last alternative's result
        {"", "abc", 0},
        {"$", "", 0},
        {"a$", "ab", -1},
        {"a$junk", "a", 1},   // nothing after "$" is looked at
        {"*/*", "ab/cd/ef", 5},
        {"**/", "a/b/c", 4},  // greedy: the longest run after which the rest matches
        {"*b*b", "abxb", 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(match_glob(c.pattern, std::strlen(c.pattern), c.subject), c.expected)
            << c.pattern << " on " << c.subject;
    }
}

TEST(match_glob, pattern_length_bounds_the_pattern) {
    // Only the first five bytes count: "*.txt".
    EXPECT_EQ(match_glob("*.txtXYZ", 5, "a.txt"), 5);
    EXPECT_EQ(match_glob("abc|def", 3, "def"), -1);
}

struct decode_case {
    const char* source;
    size_t size;
    const char* expected;
    int result;
};

TEST(percent_decode, escapes_and_limits) {
    const decode_case cases[] = {
        {"/a%20b%2Fc", 64, "/a b/c", 6},
        {"%2f%2F", 64, "//", 2},
        {"100%", 64, "100%", 4},
        {"%4", 64, "%4", 2},
        {"a%41", 64, "aA", 2},
        {"%zz", 64, "%zz", 3},
        {"%g1", 64, "%g1", 3},
        {"a+b", 64, "a+b", 3},
        {"abcd", 3, "ab", -1},
        {"abcd", 5, "abcd", 4},
        {"", 1, "", 0},
        {"\xC3\xA9", 64, "\xC3\xA9", 2},
    };
    for (const auto& c : cases) {
        char buf[64];
        EXPECT_EQ(percent_decode(c.source, std::strlen(c.source), buf, c.size), c.result) << c.source;
        EXPECT_STREQ(buf, c.expected) << c.source;
    }
}

TEST(percent_decode, in_place_and_nul_escape) {
    char uri[] = "/a%20b%2Fc";
    EXPECT_EQ(percent_decode(uri, std::strlen(uri), uri, sizeof uri), 6);
    EXPECT_STREQ(uri, "/a b/c");

    char text[] = "a%00b";
    EXPECT_EQ(percent_decode(text, std::strlen(text), text, sizeof text), 3);
    EXPECT_STREQ(text, "a");
}

TEST(percent_decode, source_need_not_be_terminated) {
    const char source[] = {'%', '4', '1', '%', '4'};
    char buf[8];
    EXPECT_EQ(percent_decode(source, 3, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "A");
    EXPECT_EQ(percent_decode(source, 5, buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "A%4");
}

TEST(percent_decode, zero_size_writes_nothing) {
    char guard[2] = {'x', 'x'};
    EXPECT_EQ(percent_decode("ab", 2, guard, 0), -1);
    EXPECT_EQ(guard[0], 'x');
    EXPECT_EQ(percent_decode("", 0, guard, 0), 0);
    EXPECT_EQ(guard[0], 'x');
}

TEST(percent_encode, keeps_safe_bytes_and_escapes_the_rest) {
    struct encode_case {
        const char* source;
        size_t size;
        const char* expected;
    };
    const encode_case cases[] = {
        {"my file (1).txt", 64, "my%20file%20(1).txt"},
        {"a/b", 64, "a%2fb"},
        {"\xC3\xA9", 64, "%c3%a9"},
        {"AZaz09._-$,;~()", 64, "AZaz09._-$,;~()"},
        {"%?#&+=\"<", 64, "%25%3f%23%26%2b%3d%22%3c"},
        {"a b", 4, "ab"},  // the blank's escape no longer fits and is dropped
        {"abcdef", 4, "abc"},
        {" ", 4, "%20"},
        {"abc", 1, ""},
        {"", 64, ""},
    };
    for (const auto& c : cases) {
        char buf[64];
        percent_encode(c.source, buf, c.size);
        EXPECT_STREQ(buf, c.expected) << c.source;
    }
}

TEST(percent_encode, zero_size_writes_nothing) {
    char guard[2] = {'x', 'x'};
    percent_encode("ab", guard, 0);
    EXPECT_EQ(guard[0], 'x');
}

TEST(parse_leading_integer, blanks_signs_digits_and_saturation) {
    struct integer_case {
        const char* text;
        long long expected;
    };
    const integer_case cases[] = {
        {"42", 42},
        {" \t\n+42abc", 42},
        {"  -7", -7},
        {"-0", 0},
        {"", 0},
        {"abc", 0},
        {"-", 0},
        {"+-1", 0},
        {"- 1", 0},
        {"007", 7},
        {"9223372036854775807", LLONG_MAX},
        {"9223372036854775808", LLONG_MAX},
        {"-9223372036854775808", LLONG_MIN},
        {"-9223372036854775809", LLONG_MIN},
        {"99999999999999999999999", LLONG_MAX},
        {"-99999999999999999999999", LLONG_MIN},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_leading_integer(c.text), c.expected) << c.text;
    EXPECT_EQ(parse_leading_integer(nullptr), 0);
}

TEST(scan_integer, stop_position_and_missing_digits) {
    struct scan_case {
        const char* text;
        bool digits_only;
        long long expected;  // -99 when no digit stands where one must
        size_t consumed;
    };
    const scan_case cases[] = {
        {"12.5", true, 12, 2},
        {"12.5", false, 12, 2},
        {" 12", true, -99, 0},
        {" \t-12x", false, -12, 5},
        {"+7", true, -99, 0},
        {"+7", false, 7, 2},
        {"-", false, -99, 0},
        {"99999999999999999999/8", true, LLONG_MAX, 20},
    };
    for (const auto& c : cases) {
        long long value = -99;  // left untouched on failure
        const char* end = c.digits_only ? scan_digits(c.text, &value) : scan_integer(c.text, &value);
        EXPECT_EQ(value, c.expected) << c.text;
        if (c.expected == -99) {
            EXPECT_EQ(end, nullptr) << c.text;
        } else {
            ASSERT_NE(end, nullptr) << c.text;
            EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed) << c.text;
        }
    }
}

TEST(scan_dotted_quad, four_numbers_with_either_reader) {
    long long parts[4] = {};
    const char* text = "10.0.255.7/24";
    ASSERT_EQ(scan_dotted_quad(text, parts, scan_digits), text + 10);
    EXPECT_EQ(parts[0], 10);
    EXPECT_EQ(parts[2], 255);
    EXPECT_EQ(parts[3], 7);
    // The lenient reader takes blanks and signs inside, as "%d" would; the strict one does not.
    EXPECT_NE(scan_dotted_quad("1. 2.-3.4", parts, scan_integer), nullptr);
    EXPECT_EQ(parts[2], -3);
    EXPECT_EQ(scan_dotted_quad("1. 2.3.4", parts, scan_digits), nullptr);
    for (const char* bad : {"1.2.3", "1.2.3.", "1..2.3", "a.b.c.d", ""}) {
        EXPECT_EQ(scan_dotted_quad(bad, parts, scan_integer), nullptr) << bad;
    }
}

TEST(html_escape, all_five_characters) {
    char buf[64];
    html_escape("a&b<c>d\"e'f", buf, sizeof buf);
    EXPECT_STREQ(buf, "a&amp;b&lt;c&gt;d&quot;e&#39;f");
    html_escape("C# notes \xC3\xA9", buf, sizeof buf);
    EXPECT_STREQ(buf, "C# notes \xC3\xA9");
}

TEST(html_escape, cut_never_splits_an_entity) {
    struct cut_case {
        const char* source;
        size_t size;
        const char* expected;
    };
    const cut_case cases[] = {
        {"ab&cd", 4, "ab"},     // "&amp;" does not fit after "ab"
        {"ab&cd", 8, "ab&amp;"},
        {"ab&cd", 9, "ab&amp;c"},
        {"<", 4, ""},
        {"<", 5, "&lt;"},
        {"abc", 1, ""},
        {"abcdef", 4, "abc"},
    };
    for (const auto& c : cases) {
        char buf[16];
        html_escape(c.source, buf, c.size);
        EXPECT_STREQ(buf, c.expected) << c.source << " in " << c.size;
    }
    char guard = 'x';
    html_escape("abc", &guard, 0);
    EXPECT_EQ(guard, 'x');
}

// Control bytes only, in either form; the letter case of each form is part of its log format. A
// lone 0x80 is a C1 control; a lone 0xff is no character and no control, and stays.
TEST(append_log_text, control_bytes_in_both_forms) {
    struct byte_case {
        unsigned char c;
        const char* percent;    // null: not escaped
        const char* backslash;
    };
    const byte_case cases[] = {
        {0x00, "%00", "\\x00"}, {0x0a, "%0A", "\\x0a"}, {0x0d, "%0D", "\\x0d"}, {0x1b, "%1B", "\\x1b"},
        {0x1f, "%1F", "\\x1f"}, {0x7f, "%7F", "\\x7f"}, {0x80, "%80", "\\x80"}, {0x20, nullptr, nullptr},
        {'%', nullptr, nullptr},  {'\\', nullptr, nullptr}, {0x7e, nullptr, nullptr}, {0xff, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.c));
        const std::string byte(1, static_cast<char>(c.c));
        std::string percent, backslash;
        append_log_text(percent, byte, control_byte_form::percent_upper);
        append_log_text(backslash, byte, control_byte_form::backslash_x_lower);
        EXPECT_EQ(percent, c.percent != nullptr ? c.percent : byte);
        EXPECT_EQ(backslash, c.backslash != nullptr ? c.backslash : byte);
    }
    // The access log's quoted fields: '"' and '\' get a backslash, controls their form, text stays.
    std::string quoted = "kept ";
    append_log_text(quoted, "a\"b\\c\n\xc3\xa9", control_byte_form::backslash_x_lower, "\"\\");
    EXPECT_EQ(quoted, "kept a\\\"b\\\\c\\x0a\xc3\xa9");
}

TEST(fixed_text, parts_numbers_and_the_bound) {
    struct number_case {
        int64_t value;
        const char* text;
    };
    const std::vector<number_case> numbers = {
        {0, "0"}, {7, "7"}, {-1, "-1"}, {1000, "1000"}, {INT64_MAX, "9223372036854775807"},
        {INT64_MIN, "-9223372036854775808"},
    };
    for (const number_case& c : numbers) {
        char buffer[32];
        EXPECT_EQ(fixed_text(buffer, sizeof buffer).put_number(c.value).finish(), static_cast<int>(std::strlen(c.text)));
        EXPECT_STREQ(buffer, c.text);
    }

    // A view ends at its first NUL, as "%.*s" reads it.
    char buffer[8];
    EXPECT_EQ(fixed_text(buffer, sizeof buffer).put(std::string_view("ab\0cd", 5)).put("e").finish(), 3);
    EXPECT_STREQ(buffer, "abe");

    // Seven bytes fit beside the NUL; the eighth spoils the text, whatever fits after it.
    EXPECT_EQ(fixed_text(buffer, sizeof buffer).put("abcd").put("efg").finish(), 7);
    EXPECT_STREQ(buffer, "abcdefg");
    EXPECT_EQ(fixed_text(buffer, sizeof buffer).put("abcd").put("efgh").put("").finish(), -1);
    EXPECT_EQ(fixed_text(buffer, sizeof buffer).put("abcdefgh").put("x").finish(), -1);
    EXPECT_EQ(fixed_text(buffer, sizeof buffer).put_number(123456789).finish(), -1);
}

}  // namespace
