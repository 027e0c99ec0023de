// Pre-compressed files: "NAME.EXT.br" and "NAME.EXT.gz" builds of web assets, and ".unityweb" files
// whose first bytes tell their coding, answered with a Content-Encoding the client accepts.
#pragma once

#include <cstddef>

#include "engine/text.h"
#include "platform/platform.h"

namespace zelvio::engine {

struct connection;

// The coding a name announces: "br" or "gzip" for a web asset ending in ".br" or ".gz", else null.
// inner_length receives the length of "NAME.EXT" (the name without the coding's ending).
const char* coding_of_name(const char* name, size_t* inner_length);

// Whether the name (its first `length` bytes) ends in the extension of a web asset that builds ship
// compressed: scripts, WebAssembly, data, JSON, CSS, HTML, SVG, text, XML and engine packs.
bool is_web_asset_name(const char* name, size_t length);

// Whether one Accept-Encoding value accepts the coding: named with a weight above 0 (x-gzip counts
// as gzip), or covered by "*" with a weight above 0 when it is not named.
bool accept_encoding_allows(const char* value, const char* coding);

// The same over every Accept-Encoding line of the request, as one list; no line accepts nothing.
bool request_accepts_coding(const connection* conn, const char* coding);

// "gzip" or "br" when the first bytes of a file show that coding (gzip's magic number, or the marker
// text that game exports write into a brotli stream), else null.
const char* coding_of_content(const unsigned char* bytes, size_t count);

// The content-type row the listing shows for a name: that of "NAME.EXT" for a compressed web asset.
int listing_type_row(const char* name);

// For the open file at `path`: the Content-Encoding and Vary lines to send ("" when the file goes
// out as stored bytes of its own type). When a coding applies, *type becomes the type of the
// uncompressed asset.
const char* content_coding_part(const connection* conn, const char* path, const file_info* info, text_span* type);

}  // namespace zelvio::engine
