// File responses: the header block, single byte ranges, HEAD, the cache and cross-origin headers,
// the streamed body; the conditional-request test and HTTP dates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace zelvio::engine {

struct connection;

void serve_file(connection* conn, const char* path, const file_info* found);
int64_t send_file_body(connection* conn, file_info* info, int64_t offset, int64_t length);
bool check_not_modified(const connection* conn, const file_info* info);
// "\"%lx.%lld\"" into buf.
void format_entity_tag(char* buf, size_t size, const file_info* info);

// A parsed Range value.
enum class range_kind { none, satisfiable, unsatisfiable };
struct byte_range {
    range_kind kind;
    int64_t first;
    int64_t length;
};
byte_range parse_range(const char* header_value, int64_t size);

}  // namespace zelvio::engine
