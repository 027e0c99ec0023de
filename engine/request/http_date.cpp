// HTTP dates in 64-bit seconds: the lenient parser used for If-Modified-Since and the formatter
// for Date and Last-Modified. Both do their own calendar arithmetic, so neither depends on the
// locale, the time zone or a shared static buffer.
#include "engine/request/http_date.h"

#include "engine/text.h"
#include "platform/civil_date.h"

#include <cstdio>
#include <cstring>

namespace zelvio::engine {

namespace {

constexpr const char* month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* weekday_names[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr int days_before_month[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

constexpr int64_t last_year = 9999;
constexpr size_t http_date_length = 29;  // "Thu, 01 Jan 1970 00:00:00 GMT"

constexpr bool is_leap_year(int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Leap years from 1 up to and including year.
constexpr int64_t leap_years_through(int64_t year) {
    return year / 4 - year / 100 + year / 400;
}

// The fields of a date as read, before any check.
struct date_fields {
    int day = 0;
    char month[4] = {};
    int year = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// The readers keep the leniency of scanf's conversions, which dates have always been read with:
// white space is the C locale's, a number may follow white space and one sign, and a value beyond
// int saturates and is then cut to int, as "%d" does. Each returns the position after what it
// read, or null, and passes a null on.

const char* skip_white(const char* p) {
    while (is_white_space(*p)) ++p;
    return p;
}

const char* read_int(const char* p, int* value) {
    if (p == nullptr) return nullptr;
    long long wide = 0;
    p = scan_integer(p, &wide);
    if (p != nullptr) *value = static_cast<int>(wide);
    return p;
}

// As "%3s": white space skipped, then one to three other characters.
const char* read_word(const char* p, char (&word)[4]) {
    if (p == nullptr) return nullptr;
    p = skip_white(p);
    size_t n = 0;
    while (n < 3 && p[n] != '\0' && !is_white_space(p[n])) ++n;
    if (n == 0) return nullptr;
    std::memcpy(word, p, n);
    word[n] = '\0';
    return p + n;
}

// A separator ' ' stands for any run of white space, none included, as in a scanf format.
const char* read_separator(const char* p, char separator) {
    if (p == nullptr) return nullptr;
    if (separator == ' ') return skip_white(p);
    return *p == separator ? p + 1 : nullptr;
}

// "D<sep>Mon<sep>Y hh:mm:ss", after a "Www," prefix when with_weekday; text after it is ignored.
bool read_date(const char* p, bool with_weekday, char separator, date_fields* f) {
    if (with_weekday) {
        char weekday[4];
        p = read_separator(read_word(p, weekday), ',');
    }
    p = read_int(p, &f->day);
    p = read_word(read_separator(p, separator), f->month);
    p = read_int(read_separator(p, separator), &f->year);
    p = read_int(p, &f->hour);
    p = read_int(read_separator(p, ':'), &f->minute);
    p = read_int(read_separator(p, ':'), &f->second);
    return p != nullptr;
}

}  // namespace

int64_t parse_http_date(const char* text) {
    if (text == nullptr) return 0;
    date_fields f;
    bool scanned = read_date(text, false, '/', &f) || read_date(text, false, ' ', &f) ||
                   read_date(text, true, ' ', &f) || read_date(text, false, '-', &f);
    if (!scanned || f.year <= 1970 || f.year > last_year) return 0;

    int month = -1;
    for (int i = 0; i < 12; ++i) {
        if (std::strcmp(f.month, month_names[i]) == 0) {
            month = i;
            break;
        }
    }
    if (month < 0) return 0;

    // Day, hour, minute and second are not range-checked: an out-of-range value adds its amount.
    int64_t days = 365 * (int64_t{f.year} - 1970) + leap_years_through(f.year - 1) - leap_years_through(1969) +
                   days_before_month[month] + (month > 1 && is_leap_year(f.year) ? 1 : 0) + int64_t{f.day} - 1;
    return days * 86400 + int64_t{f.hour} * 3600 + int64_t{f.minute} * 60 + int64_t{f.second};
}

void format_http_date(char* buf, size_t size, int64_t seconds) {
    if (buf == nullptr || size == 0) return;
    // Split with remainders rather than multiplying back, which could overflow near the limits.
    int64_t second_of_day = seconds % 86400;
    int64_t days = seconds / 86400;
    if (second_of_day < 0) {
        second_of_day += 86400;
        --days;
    }
    civil_date date = civil_from_days(days);
    int weekday = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
    // Every answer carries one or two: written by hand where the text has its fixed 29 characters.
    if (size >= http_date_length + 1 && date.year >= 0 && date.year <= last_year) {
        auto two = [](char* at, int value) {
            at[0] = static_cast<char>('0' + value / 10);
            at[1] = static_cast<char>('0' + value % 10);
        };
        std::memcpy(buf, weekday_names[weekday], 3);
        buf[3] = ',';
        buf[4] = ' ';
        two(buf + 5, date.day);
        buf[7] = ' ';
        std::memcpy(buf + 8, month_names[date.month - 1], 3);
        buf[11] = ' ';
        int year = static_cast<int>(date.year);
        two(buf + 12, year / 100);
        two(buf + 14, year % 100);
        buf[16] = ' ';
        int clock = static_cast<int>(second_of_day);
        two(buf + 17, clock / 3600);
        buf[19] = ':';
        two(buf + 20, clock / 60 % 60);
        buf[22] = ':';
        two(buf + 23, clock % 60);
        std::memcpy(buf + 25, " GMT", 5);
        return;
    }
    std::snprintf(buf, size, "%s, %02d %s %04lld %02d:%02d:%02d GMT", weekday_names[weekday], date.day,
                  month_names[date.month - 1], static_cast<long long>(date.year),
                  static_cast<int>(second_of_day / 3600), static_cast<int>(second_of_day / 60 % 60),
                  static_cast<int>(second_of_day % 60));
}

}  // namespace zelvio::engine
