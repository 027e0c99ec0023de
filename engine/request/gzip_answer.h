// Answers compressed on the fly: which answers are, their head lines and entity tag, and the coder
// that the file body passes through as it is sent.
#pragma once

#include <cstddef>
#include <memory>

#include "engine/request/gzip_body.h"
#include "engine/text.h"
#include "engine/transport.h"
#include "platform/platform.h"

namespace zelvio::engine {

struct connection;

inline constexpr char gzip_coding_part[] = "Content-Encoding: gzip\r\nVary: Accept-Encoding\r\n";

// Whether the answer for the open file at path is compressed: compress is on, the request takes
// gzip and asks for no range, the type compresses, the file is over 1 KiB, and it goes out as its
// own bytes (coding_part empty) with no stored ".gz" or ".br" variant beside it.
bool compresses_on_the_fly(const connection* conn, const char* path, const file_info* info, text_span type,
                           const char* coding_part);

// "\"x.y\"" becomes "\"x.y.gz\"": a cache never takes one representation for the other.
void mark_compressed_tag(char* tag, size_t size);

// How the compressed bytes are framed. An HTTP/1.1 answer of unknown length comes in chunks, so the
// client sees its end and the connection may go on; bare bytes are for a reader that learns the end
// otherwise (the close, or a stream of a multiplexed connection, which frames them itself).
enum class gzip_framing : unsigned char { bare, chunked };

// A coder that feeds the file body to the gzip stream as it is sent.
std::unique_ptr<body_coder> make_gzip_coder(std::unique_ptr<gzip_body> body, gzip_framing framing);

}  // namespace zelvio::engine
