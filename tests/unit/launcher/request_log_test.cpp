// The console's request lines: fields, escaping and the colour of the status.
#include "launcher/request_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

request_log_entry entry(int status, const std::string& target = "/tour.html") {
    request_log_entry e{};
    e.local_time.tm_year = 124;
    e.local_time.tm_mon = 2;
    e.local_time.tm_mday = 5;
    e.local_time.tm_hour = 15;
    e.local_time.tm_min = 7;
    e.local_time.tm_sec = 9;
    e.client = "192.168.1.31";
    e.method = "GET";
    e.target = target;
    e.status = status;
    e.bytes_sent = 5123;
    e.milliseconds = 4;
    return e;
}

}  // namespace

TEST(request_log, line_fields) {
    EXPECT_EQ(format_request_line(entry(200), false), "2024-03-05 15:07:09 192.168.1.31 GET /tour.html 200 5123 bytes 4 ms\n");
}

TEST(request_log, status_colour_by_class_only_when_asked) {
    const std::vector<std::pair<int, std::string>> cases = {
        {200, "\x1b[32m"}, {206, "\x1b[32m"}, {304, "\x1b[36m"}, {301, "\x1b[36m"},
        {404, "\x1b[33m"}, {401, "\x1b[33m"}, {500, "\x1b[31m"}, {577, "\x1b[31m"}, {101, "\x1b[31m"},
    };
    for (const auto& [status, colour] : cases) {
        const std::string plain = format_request_line(entry(status), false);
        EXPECT_EQ(plain.find('\x1b'), std::string::npos) << status;
        const std::string coloured = format_request_line(entry(status), true);
        EXPECT_NE(coloured.find(" " + colour + std::to_string(status) + "\x1b[0m "), std::string::npos) << status;
        // Only the status is coloured: without the two sequences the lines are the same.
        std::string stripped = coloured;
        stripped.erase(stripped.find(colour), colour.size());
        stripped.erase(stripped.find("\x1b[0m"), 4);
        EXPECT_EQ(stripped, plain) << status;
    }
}

TEST(request_log, control_bytes_of_the_target_are_escaped) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/a\nb", "/a\\x0ab"},
        {"/\x1b[2Jclear", "/\\x1b[2Jclear"},
        {"/tab\there\r", "/tab\\x09here\\x0d"},
        {"/del\x7f", "/del\\x7f"},
        {"/caf\xc3\xa9 ok", "/caf\xc3\xa9 ok"},
    };
    for (const auto& [target, shown] : cases) {
        const std::string line = format_request_line(entry(200, target), false);
        EXPECT_NE(line.find(" GET " + shown + " 200 "), std::string::npos) << line;
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    }
}

TEST(request_log, c1_controls_are_escaped_and_utf8_around_them_is_kept) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        // 0x9B alone is CSI on an 8-bit terminal: "%9B2J" clears its screen.
        {"/\x9b" "2J", "/\\x9b2J"},
        {"/\x80\x9f\x90", "/\\x80\\x9f\\x90"},
        // U+009B, U+009C and U+009D: CSI, ST and OSC on terminals that read them in UTF-8.
        {"/\xc2\x9b" "2J", "/\\xc2\\x9b2J"},
        {"/\xc2\x9c\xc2\x9d", "/\\xc2\\x9c\\xc2\\x9d"},
        {"/\xc2\x80\xc2\x9f", "/\\xc2\\x80\\xc2\\x9f"},
        // Continuation bytes 0x80-0x9F of valid characters stay: U+00A0, U+0100, U+4E00, U+1F600.
        {"/\xc2\xa0\xc4\x80\xe4\xb8\x80\xf0\x9f\x98\x80", "/\xc2\xa0\xc4\x80\xe4\xb8\x80\xf0\x9f\x98\x80"},
        // Bytes of broken sequences are not UTF-8: those in 0x80-0x9F are escaped, the others kept.
        {"/\xe4\xb8", "/\xe4\xb8"},
        {"/\xe4\x9b", "/\xe4\\x9b"},
        {"/\xc0\x9b", "/\xc0\\x9b"},  // an overlong form
        {"/\xed\x9f\xbf\xed\xa0\x80", "/\xed\x9f\xbf\xed\xa0\\x80"},  // U+D7FF, then a surrogate
        {"/\xf4\x90\x80\x80", "/\xf4\\x90\\x80\\x80"},  // beyond U+10FFFF
        {"/\xa0\xff", "/\xa0\xff"},
        {"/\xc2", "/\xc2"},
    };
    for (const auto& [target, shown] : cases) {
        const std::string line = format_request_line(entry(200, target), false);
        EXPECT_NE(line.find(" GET " + shown + " 200 "), std::string::npos) << line;
    }
    request_log_entry odd = entry(200);
    odd.method = "G\x9bT";
    EXPECT_NE(format_request_line(odd, false).find(" G\\x9bT /tour.html "), std::string::npos);
}
