// HTTP dates: the parser for conditional requests and the formatter for Date and Last-Modified.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelvio::engine {

// Seconds since 1970-01-01 00:00:00 UTC, or 0 when the text is not a date understood here.
int64_t parse_http_date(const char* text);
// "Tue, 05 Mar 2024 14:07:09 GMT" into buf (64 bytes suffice).
void format_http_date(char* buf, size_t size, int64_t seconds);

}  // namespace zelvio::engine
