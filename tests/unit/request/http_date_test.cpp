// HTTP dates: the four accepted forms, the calendar, the limits, and format/parse agreement.
#include "engine/request/http_date.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

using namespace zelvio;
using namespace zelvio::engine;

namespace {

std::string formatted(int64_t seconds) {
    char buf[64];
    format_http_date(buf, sizeof buf, seconds);
    return buf;
}

struct parse_case {
    const char* text;
    int64_t expected;
};

TEST(parse_http_date, accepted_forms_and_calendar) {
    const parse_case cases[] = {
        {"Thu, 29 Feb 2024 00:00:00 GMT", 1709164800},
        {"Mon, 01 Jan 2024 00:00:00 GMT", 1704067200},
        {"Thu, 01 Feb 2024 00:00:00 GMT", 1706745600},
        // The four forms of the same moment.
        {"05/Mar/2024 14:07:09", 1709647629},
        {"05 Mar 2024 14:07:09", 1709647629},
        {"Tue, 05 Mar 2024 14:07:09 GMT", 1709647629},
        {"05-Mar-2024 14:07:09", 1709647629},
        // The weekday is not checked; text after the seconds is ignored.
        {"Xyz, 05 Mar 2024 14:07:09 whatever", 1709647629},
        {"Fri, 01 Jan 1971 00:00:00 GMT", 31536000},
        {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
        // 2100 is not a leap year.
        {"Sun, 28 Feb 2100 23:59:59 GMT", 4107542399},
        {"Mon, 01 Mar 2100 00:00:00 GMT", 4107542400},
        {"Tue, 19 Jan 2038 03:14:08 GMT", 2147483648},
        {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
        // Fields are not range-checked: they add their amount.
        {"32 Jan 2024 00:00:00", 1706745600},
        {"01 Jan 2024 24:00:60", 1704067200 + 86400 + 60},
        {"00 Jan 2024 00:00:00", 1704067200 - 86400},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_http_date(c.text), c.expected) << c.text;
}

TEST(parse_http_date, rejected_texts_give_zero) {
    const char* cases[] = {
        "Sun, 01 Jan 1970 00:00:00 GMT",  // the year must be after 1970
        "Thu, 31 Dec 1970 23:59:59 GMT",
        "Sat, 01 Jan 1966 00:00:00 GMT",
        "Sat, 01 Jan 10000 00:00:00 GMT",  // beyond the last year handled
        "Tue, 05 mar 2024 14:07:09 GMT",   // month names are case-sensitive
        "Tue, 05 Mrz 2024 14:07:09 GMT",
        "05 March 2024 14:07:09",
        "Tue, 05 Mar 2024 14:07",  // seconds missing
        "2024-03-05T14:07:09Z",
        "garbage",
        "",
        "05 Mar -2024 14:07:09",
    };
    for (const char* text : cases) EXPECT_EQ(parse_http_date(text), 0) << text;
    EXPECT_EQ(parse_http_date(nullptr), 0);
}

// The reading has always been as lenient as scanf's: white space anywhere a number or the month
// may start (none needed between fields that a blank separates), signs, any text after the
// seconds, and numbers beyond int saturated and then cut to int. Clients may send any of these.
TEST(parse_http_date, lenient_reading_is_kept) {
    const parse_case cases[] = {
        {"05Mar2024 14:07:09", 1709647629},
        {"05 Mar2024 14:07:09", 1709647629},
        {"  05 Mar 2024 14:07:09", 1709647629},
        {"05 \t Mar\n2024 14:07:09", 1709647629},
        {"05 Mar 2024\n14:07:09", 1709647629},
        {"05/Mar/ 2024 14: 07: 09", 1709647629},
        {"05-Mar- 2024 14:07:09", 1709647629},
        {"+05 Mar +2024 +14:+07:+09", 1709647629},
        {"-1 Mar 2024 14:07:09", 1709129229},
        {"05 Mar 2024 14:07:09GMT", 1709647629},
        {"Tue, 05 Mar 2024 14:07:09 GMT\r\n", 1709647629},
        {"XYZ,05 Mar 2024 14:07:09", 1709647629},
        {"  Tue,05 Mar 2024 14:07:09", 1709647629},
        {"05 Mar 2024 14:07:4294967296", 1709647620},            // 2^32 cut to int is 0
        {"05 Mar 2024 14:07:99999999999999999999", 1709647619},  // saturated, then cut: -1
        {"05 Mar 2024 14:07:-99999999999999999999", 1709647620},
        {"05 Mar 4294969320 14:07:09", 1709647629},  // 2^32 + 2024 cut to int is 2024
        // Where a literal character stands, nothing else may.
        {"05 / Mar/2024 14:07:09", 0},
        {"05 Mar 2024 14 :07:09", 0},
        {"05 Marc 2024 14:07:09", 0},
        {"05-Mar-2024 14:07:+-9", 0},
        {"05 Mar 2024 14:07:", 0},
        // The weekday is read as up to three characters, then the comma must follow.
        {"Tu, 05 Mar 2024 14:07:09", 0},
        {"Tuesday, 05 Mar 2024 14:07:09 GMT", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_http_date(c.text), c.expected) << c.text;
}

TEST(format_http_date, english_names_in_utc) {
    struct format_case {
        int64_t seconds;
        const char* expected;
    };
    const format_case cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {1709647629, "Tue, 05 Mar 2024 14:07:09 GMT"},
        {951825600, "Tue, 29 Feb 2000 12:00:00 GMT"},
        {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"},
        {4107542399, "Sun, 28 Feb 2100 23:59:59 GMT"},
        {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
        {1709971503, "Sat, 09 Mar 2024 08:05:03 GMT"},
        {13574563200, "Tue, 29 Feb 2400 00:00:00 GMT"},
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {-2208988800, "Mon, 01 Jan 1900 00:00:00 GMT"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatted(c.seconds), c.expected) << c.seconds;
}

TEST(format_http_date, small_buffers_and_extreme_values) {
    char buf[8];
    format_http_date(buf, sizeof buf, 0);
    EXPECT_STREQ(buf, "Thu, 01");
    format_http_date(buf, 0, 0);  // nothing written, no crash
    format_http_date(nullptr, 64, 0);
    // Far outside any calendar in use, but still a terminated text.
    EXPECT_LT(formatted(INT64_MAX).size(), 64u);
    EXPECT_LT(formatted(INT64_MIN).size(), 64u);
}

TEST(http_date, format_then_parse_round_trip) {
    const int64_t times[] = {
        31536000,      // 1971-01-01
        951782400,     // 2000-02-29
        951868799,     // 2000-02-29 23:59:59
        1709164800,    // 2024-02-29
        2147483647,    // last second of signed 32-bit time
        2147483648,
        4107542399,    // 2100-02-28 23:59:59
        4107542400,    // 2100-03-01
        13574563200,   // 2400-02-29
        253402300799,  // 9999-12-31 23:59:59
    };
    for (int64_t t : times) EXPECT_EQ(parse_http_date(formatted(t).c_str()), t) << formatted(t);

    // A stride through the whole range that lands on varied days and times of day.
    const int64_t last = 253402300799;
    const int64_t stride = 126230417;
    int checked = 0;
    for (int64_t t = 31536000; t <= last && checked < 4000; t += stride, ++checked) {
        ASSERT_EQ(parse_http_date(formatted(t).c_str()), t) << formatted(t);
    }
    EXPECT_GT(checked, 1000);
}

}  // namespace

// The formatter writes the text by hand: each second of a stride through the years it covers, and
// each field's edges, give the text that the C library's UTC calendar gives.
TEST(format_http_date, same_text_as_the_c_library) {
    auto reference = [](int64_t seconds) {
        time_t t = static_cast<time_t>(seconds);
        struct tm parts {};
        char day[32] = "";
        char clock[32] = "";
        if (gmtime_r(&t, &parts) == nullptr) return std::string();
        std::strftime(day, sizeof day, "%a, %d %b", &parts);
        std::strftime(clock, sizeof clock, "%H:%M:%S GMT", &parts);
        char text[80];
        std::snprintf(text, sizeof text, "%s %04d %s", day, parts.tm_year + 1900, clock);  // %Y pads no year below 1000
        return std::string(text);
    };
    std::vector<int64_t> times = {0, 59, 60, 3599, 3600, 86399, 86400, 951868799, 951868800, 1735689599,
                                  -62135596800,   // 0001-01-01
                                  -62167219200,   // 0000-01-01
                                  -1, -86401, 253402300799};
    for (int64_t t = -62167219200; t <= 253402300799 && times.size() < 6000; t += 52734017) times.push_back(t);
    // Some C libraries give no calendar before 1970 or after 3000: those seconds are left out there.
    size_t compared = 0;
    for (int64_t t : times) {
        std::string expected = reference(t);
        if (expected.empty()) continue;
        EXPECT_EQ(formatted(t), expected) << t;
        ++compared;
    }
    EXPECT_GT(compared, 500u);
}
