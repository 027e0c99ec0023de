// Headers added to every answer: the cross-origin isolation trio and the embedding program's own
// lines, checked once at start and kept as one ready text in the server context.
#pragma once

#include <cstddef>

namespace zelvio::engine {

struct server_context;

// The three lines that make a page cross-origin isolated (SharedArrayBuffer, threaded WebAssembly).
inline constexpr char isolation_headers[] =
    "Cross-Origin-Opener-Policy: same-origin\r\nCross-Origin-Embedder-Policy: require-corp\r\n"
    "Cross-Origin-Resource-Policy: cross-origin\r\n";

// Whether a header name (its first `length` bytes) is one of the three isolation headers.
bool is_isolation_header(const char* name, size_t length);

// Start step: fills ctx->extra_headers from cross_origin_isolation and extra_headers. False, after
// logging why, when a value is refused.
bool set_up_response_headers(server_context* ctx);

}  // namespace zelvio::engine
