// An answer head as the engine writes it for HTTP/1.1, turned into what an HTTP/2 HEADERS frame
// carries: the status and the header fields, names in lower case, values and order unchanged,
// without the fields that belong to one HTTP/1.1 connection.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelvio::engine::http2 {

struct answer_field {
    std::string_view name;   // lower case
    std::string_view value;
};

struct answer_head {
    bool ok = false;
    int status = 0;
    std::vector<answer_field> fields;  // without :status
};

// Where the head that starts `bytes` ends, its empty line included; 0 while it has not all arrived.
size_t answer_head_length(std::string_view bytes);

// head: the status line and header lines up to and including the empty line. The names are made
// lower case where they stand and the fields point into head, so it must outlive them; *out's
// vector is reused. False when the status line is not "HTTP/1.x NNN ..." or a header line has no
// name.
bool translate_answer_head(std::string& head, answer_head* out);

// 1xx, 204 and 304 answers carry no content; neither does any answer to HEAD.
bool answer_has_no_content(int status, bool head_method);

}  // namespace zelvio::engine::http2
