// HTTP dates in 64-bit seconds: the lenient parser used for If-Modified-Since and the formatter
// for Date and Last-Modified. Both do their own calendar arithmetic, so neither depends on the
// locale, the time zone or a shared static buffer.
#include "engine/request/http_date.h"

#include "platform/civil_date.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* weekday_names[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr int days_before_month[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

constexpr int64_t last_year = 9999;

constexpr bool is_leap_year(int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Leap years from 1 up to and including year.
constexpr int64_t leap_years_through(int64_t year) {
    return year / 4 - year / 100 + year / 400;
}

}  // namespace

int64_t parse_http_date(const char* text) {
    if (text == nullptr) return 0;
    char month_text[4] = {};
    int day = 0;
    int year = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    bool scanned =
        std::sscanf(text, "%d/%3s/%d %d:%d:%d", &day, month_text, &year, &hour, &minute, &second) == 6 ||
        std::sscanf(text, "%d %3s %d %d:%d:%d", &day, month_text, &year, &hour, &minute, &second) == 6 ||
        std::sscanf(text, "%*3s, %d %3s %d %d:%d:%d", &day, month_text, &year, &hour, &minute, &second) == 6 ||
        std::sscanf(text, "%d-%3s-%d %d:%d:%d", &day, month_text, &year, &hour, &minute, &second) == 6;
    if (!scanned || year <= 1970 || year > last_year) return 0;

    int month = -1;
    for (int i = 0; i < 12; ++i) {
        if (std::strcmp(month_text, month_names[i]) == 0) {
            month = i;
            break;
        }
    }
    if (month < 0) return 0;

    // Day, hour, minute and second are not range-checked: an out-of-range value adds its amount.
    int64_t days = 365 * (int64_t{year} - 1970) + leap_years_through(year - 1) - leap_years_through(1969) +
                   days_before_month[month] + (month > 1 && is_leap_year(year) ? 1 : 0) + int64_t{day} - 1;
    return days * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + int64_t{second};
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
    std::snprintf(buf, size, "%s, %02d %s %04lld %02d:%02d:%02d GMT", weekday_names[weekday], date.day,
                  month_names[date.month - 1], static_cast<long long>(date.year),
                  static_cast<int>(second_of_day / 3600), static_cast<int>(second_of_day / 60 % 60),
                  static_cast<int>(second_of_day % 60));
}
