// Content types and listing categories by file-name ending.
#pragma once

#include <cstddef>

#include "engine/text.h"

namespace zelvio::engine {

struct server_context;

struct content_type_row {
    const char* extension;
    size_t extension_len;
    const char* mime_type;
    const char* category;
};

// The first original_content_type_count rows are the original table; later rows only add names.
inline constexpr int original_content_type_count = 73;
inline constexpr int content_type_count = 116;
extern const content_type_row content_type_table[content_type_count];

// The mime type of the first matching row, or "text/plain"; row receives its position or -1.
const char* table_content_type(const char* path, int* row);
text_span find_content_type(const server_context* ctx, const char* path);

}  // namespace zelvio::engine
