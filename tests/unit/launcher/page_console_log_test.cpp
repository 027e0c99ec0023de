// The console lines of pages: the device in short, the line's fields and escaping, and the bound
// of lines per client and second.
#include "launcher/page_console_log.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

TEST(device_name, from_user_agents) {
    struct row {
        const char* user_agent;
        const char* name;
    };
    const row rows[] = {
        {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
         "Version/17.2 Mobile/15E148 Safari/604.1",
         "iPhone Safari 17"},
        {"Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Mobile "
         "Safari/537.36",
         "Android Chrome 131"},
        {"Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:133.0) Gecko/20100101 Firefox/133.0", "Windows Firefox 133"},
        {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
         "Safari/537.36 Edg/131.0.2903.86",
         "Windows Edge 131"},
        {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
         "CriOS/131.0.6778.73 Mobile/15E148 Safari/604.1",
         "iPhone Chrome 131"},
        {"Mozilla/5.0 (Linux; Android 14; SM-S911B) AppleWebKit/537.36 (KHTML, like Gecko) "
         "SamsungBrowser/26.0 Chrome/122.0.0.0 Mobile Safari/537.36",
         "Android Samsung Internet 26"},
        {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.1 "
         "Safari/605.1.15",
         "macOS Safari 18"},
        {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/131.0.0.0 "
         "Safari/537.36",
         "Linux Chrome 131"},
        {"Mozilla/5.0 (iPad; CPU OS 16_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148",
         "iPad Safari"},
        {"curl/8.5.0", "unknown browser"},
        {"", "unknown browser"},
    };
    for (const row& r : rows) EXPECT_EQ(device_name(r.user_agent), r.name) << r.user_agent;
}

console_line_entry entry(const std::string& level, const std::string& text) {
    console_line_entry e{};
    e.local_time.tm_year = 124;
    e.local_time.tm_mon = 2;
    e.local_time.tm_mday = 5;
    e.local_time.tm_hour = 15;
    e.local_time.tm_min = 7;
    e.local_time.tm_sec = 9;
    e.device = "iPhone Safari 17";
    e.client = "192.168.1.31";
    e.page = "/tour.html";
    e.level = level;
    e.text = text;
    return e;
}

TEST(console_line, fields_place_and_stack_lines) {
    console_line_entry e = entry("error", "Uncaught TypeError: x is undefined\nat f (app.js:12:5)\nat g (app.js:20:1)");
    e.file = "/js/app.js";
    e.line = 12;
    e.column = 5;
    EXPECT_EQ(format_console_line(e, false),
              "2024-03-05 15:07:09 iPhone Safari 17 192.168.1.31 /tour.html error Uncaught TypeError: x is undefined "
              "(/js/app.js:12:5)\n    at f (app.js:12:5)\n    at g (app.js:20:1)\n");
    EXPECT_EQ(format_console_line(entry("opened", ""), false),
              "2024-03-05 15:07:09 iPhone Safari 17 192.168.1.31 /tour.html opened\n");
    // A failed load names its address in the text: it is not repeated.
    console_line_entry load = entry("error", "failed to load image /missing.png");
    load.file = "/missing.png";
    EXPECT_EQ(format_console_line(load, false),
              "2024-03-05 15:07:09 iPhone Safari 17 192.168.1.31 /tour.html error failed to load image /missing.png\n");
    std::string many = "first";
    for (int i = 0; i < max_text_lines + 3; ++i) many += "\nline";
    const std::string shown = format_console_line(entry("log", many), false);
    EXPECT_NE(shown.find("\n    (3 more lines)\n"), std::string::npos) << shown;
}

TEST(console_line, level_colours_only_when_asked) {
    EXPECT_NE(format_console_line(entry("error", "x"), true).find(" \x1b[31merror\x1b[0m x"), std::string::npos);
    EXPECT_NE(format_console_line(entry("warn", "x"), true).find(" \x1b[33mwarn\x1b[0m x"), std::string::npos);
    EXPECT_NE(format_console_line(entry("opened", ""), true).find(" \x1b[32mopened\x1b[0m\n"), std::string::npos);
    EXPECT_NE(format_console_line(entry("log", "x"), true).find(" log x"), std::string::npos);
    EXPECT_EQ(format_console_line(entry("error", "x"), false).find('\x1b'), std::string::npos);
}

// A page's text must not reach the terminal as a title, a cursor move or a line of its own.
TEST(console_line, terminal_escapes_and_returns_show_escaped) {
    console_line_entry e = entry("warn", "title\x1b]0;owned\x07 back\rover \xC2\x9B" "31m");
    e.page = "/p\x1b[2J.html";
    e.device = "Evil\x1b[1m";
    e.file = "a\rb.js";
    e.line = 1;
    const std::string line = format_console_line(e, false);
    EXPECT_EQ(line,
              "2024-03-05 15:07:09 Evil\\x1b[1m 192.168.1.31 /p\\x1b[2J.html warn "
              "title\\x1b]0;owned\\x07 back\\x0dover \\xc2\\x9b31m (a\\x0db.js:1)\n");
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    EXPECT_EQ(line.find('\r'), std::string::npos);
}

TEST(console_limiter, fifty_a_second_per_client_then_one_count) {
    console_limiter limiter;
    std::vector<console_limiter::drop_report> reports;
    int shown = 0;
    for (int i = 0; i < 10000; ++i) shown += limiter.admit(1, "A", 1000 + i / 100, &reports) ? 1 : 0;
    EXPECT_EQ(shown, console_limiter::most_per_second);
    EXPECT_TRUE(reports.empty());
    // Another client has its own share.
    EXPECT_TRUE(limiter.admit(2, "B", 1050, &reports));
    EXPECT_EQ(limiter.next_due(), 2000);
    limiter.take_due(1999, &reports);
    EXPECT_TRUE(reports.empty());
    limiter.take_due(2000, &reports);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].client, 1u);
    EXPECT_EQ(reports[0].dropped, 10000u - console_limiter::most_per_second);
    EXPECT_EQ(limiter.next_due(), -1);
    // A new second: shown again; drops of a second that ends with a next line come before it.
    reports.clear();
    for (int i = 0; i < 60; ++i) limiter.admit(1, "A", 2500, &reports);
    EXPECT_TRUE(limiter.admit(1, "A", 3500, &reports));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].dropped, 10u);
    EXPECT_EQ(format_drop_line(entry("", "").local_time, reports[0]),
              "2024-03-05 15:07:09 A 0.0.0.1 (10 more console lines were left out: at most 50 a second are shown)\n");
}

TEST(console_limiter, the_table_of_clients_is_bounded) {
    console_limiter limiter;
    std::vector<console_limiter::drop_report> reports;
    for (int i = 0; i < 60; ++i) limiter.admit(7, "A", 0, &reports);
    for (uint32_t c = 100; c < 100 + console_limiter::most_clients + 5; ++c) {
        EXPECT_TRUE(limiter.admit(c, "B", 500, &reports));
    }
    // The oldest client made room, and its count was not lost.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].client, 7u);
    EXPECT_EQ(reports[0].dropped, 10u);
}

}  // namespace
