// MD5 message digest (RFC 1321), for digest authentication.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelvio::engine {

struct md5_state {
    uint32_t a, b, c, d;
    uint64_t length;          // bytes hashed so far
    unsigned char block[64];
};

void md5_init(md5_state* state);
void md5_update(md5_state* state, const void* data, size_t length);
void md5_final(md5_state* state, unsigned char digest[16]);

// Digest of the concatenation of the texts up to the first null, as 32 lower-case hex digits.
// out must hold at least 33 bytes. Call as md5_hex(out, a, b, c, nullptr).
char* md5_hex(char* out, ...);

}  // namespace zelvio::engine
