// Calendar arithmetic on day counts from 1970-01-01 (proleptic Gregorian, counted in 400-year
// eras), shared by the HTTP date formatter and the local-time conversion so that neither needs
// the C library's time functions for it.
#pragma once

#include <cstdint>

namespace zelvio {

struct civil_date {
    int64_t year;
    int month;  // 1..12
    int day;    // 1..31
};

constexpr civil_date civil_from_days(int64_t days) {
    days += 719468;  // days from 0000-03-01 to 1970-01-01
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    int64_t day_of_era = days - era * 146097;
    int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    int64_t shifted_month = (5 * day_of_year + 2) / 153;  // 0 = March
    int day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
    int month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    return {year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

}  // namespace zelvio
