// Decoding a gzip body in tests.
#include "support/gzip_decode.h"

#include <zlib.h>

// Inflates one gzip member through a fixed buffer; empty, cut or damaged input ends the loop
// without Z_STREAM_END, and bytes left after the member clear *whole too.
std::string gunzip(const std::string& data, bool* whole) {
    z_stream z{};
    bool ok = inflateInit2(&z, 15 + 16) == Z_OK;
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    int result = Z_OK;
    char chunk[4096];
    while (ok && result == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        result = inflate(&z, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - z.avail_out);
    }
    *whole = ok && result == Z_STREAM_END && z.avail_in == 0;
    // Also frees the state when decoding stopped early.
    inflateEnd(&z);
    return out;
}
