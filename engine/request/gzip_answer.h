// Answers compressed on the fly: which answers are, their head lines and entity tag, and the file
// body fed through the connection's gzip stream as it is sent.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/text.h"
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

// A poller's next piece of the body: up to a chunk of the file (from body_offset) compressed into
// pending, with the stream's end after the file's last byte. False when the file gave fewer bytes
// than its answer promised.
bool add_compressed_chunk(connection* conn);

// A worker's body: bytes [offset, offset + length) of the descriptor compressed and sent (or kept,
// for a poller to send) piece by piece; the bytes made, counted in bytes_sent. Ends the stream.
int64_t send_compressed_range(connection* conn, int64_t descriptor, int64_t offset, int64_t length);

}  // namespace zelvio::engine
