// A stream's request header fields turned into the HTTP/1.1 head that the request parser reads, so
// that the head checks and the dispatch of every request run unchanged. The fields are checked on
// the way: a request that HTTP/2 calls malformed never becomes a head.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace zelvio::engine::http2 {

struct request_field {
    std::string_view name;
    std::string_view value;
};

struct request_head {
    bool ok = false;
    const char* refusal = nullptr;  // when not ok: what made the request malformed
    bool head_method = false;       // HEAD: the answer carries no DATA
    std::string text;               // when ok: "METHOD TARGET HTTP/1.1\r\n...\r\n\r\n"
};

// fields in the order they arrived; ends_stream: the HEADERS frame ended the stream (no body). The
// head's version is always HTTP/1.1: the parser admits no other, and the log's protocol is set
// after the checks. A request without a body that states no length gets "Content-Length: 0" for
// POST and PUT, where the parser would otherwise take the length as unknown.
request_head translate_request_head(std::span<const request_field> fields, bool ends_stream);

}  // namespace zelvio::engine::http2
