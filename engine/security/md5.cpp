// MD5 message digest (RFC 1321). Kept in the engine because the TLS library is loaded only when
// TLS is configured, and digest authentication must work without it.
#include "engine/security/md5.h"

#include <cstdarg>
#include <cstring>

namespace zelvio::engine {

namespace {

// Per-round shift amounts and the sine-derived constants of RFC 1321, in step order.
constexpr unsigned shifts[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};

constexpr uint32_t constants[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

inline uint32_t rotate_left(uint32_t x, unsigned n) {
    return (x << n) | (x >> (32 - n));
}

// The message words are little-endian whatever the host's byte order.
void transform(md5_state* state, const unsigned char block[64]) {
    uint32_t words[16];
    for (int i = 0; i < 16; ++i) {
        words[i] = static_cast<uint32_t>(block[i * 4]) |
                   (static_cast<uint32_t>(block[i * 4 + 1]) << 8) |
                   (static_cast<uint32_t>(block[i * 4 + 2]) << 16) |
                   (static_cast<uint32_t>(block[i * 4 + 3]) << 24);
    }
    uint32_t a = state->a, b = state->b, c = state->c, d = state->d;
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        uint32_t next = b + rotate_left(a + f + constants[i] + words[g], shifts[i]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    state->a += a;
    state->b += b;
    state->c += c;
    state->d += d;
}

}  // namespace

void md5_init(md5_state* state) {
    state->a = 0x67452301;
    state->b = 0xefcdab89;
    state->c = 0x98badcfe;
    state->d = 0x10325476;
    state->length = 0;
}

void md5_update(md5_state* state, const void* data, size_t length) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    size_t used = static_cast<size_t>(state->length % 64);
    state->length += length;
    if (used > 0) {
        size_t take = 64 - used < length ? 64 - used : length;
        std::memcpy(state->block + used, bytes, take);
        bytes += take;
        length -= take;
        if (used + take < 64) return;
        transform(state, state->block);
    }
    for (; length >= 64; bytes += 64, length -= 64) transform(state, bytes);
    if (length > 0) std::memcpy(state->block, bytes, length);
}

void md5_final(md5_state* state, unsigned char digest[16]) {
    uint64_t bit_length = state->length * 8;
    static constexpr unsigned char padding[64] = {0x80};
    size_t used = static_cast<size_t>(state->length % 64);
    // Pad to 56 bytes modulo 64, leaving room for the 8-byte length.
    md5_update(state, padding, used < 56 ? 56 - used : 120 - used);
    unsigned char length_bytes[8];
    for (int i = 0; i < 8; ++i) length_bytes[i] = static_cast<unsigned char>(bit_length >> (8 * i));
    md5_update(state, length_bytes, 8);
    const uint32_t words[4] = {state->a, state->b, state->c, state->d};
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) digest[i * 4 + j] = static_cast<unsigned char>(words[i] >> (8 * j));
    }
}

char* md5_hex(char* out, ...) {
    static constexpr char hex[] = "0123456789abcdef";
    md5_state state;
    md5_init(&state);
    va_list args;
    va_start(args, out);
    for (const char* text = va_arg(args, const char*); text != nullptr; text = va_arg(args, const char*)) {
        md5_update(&state, text, std::strlen(text));
    }
    va_end(args);
    unsigned char digest[16];
    md5_final(&state, digest);
    for (int i = 0; i < 16; ++i) {
        out[i * 2] = hex[digest[i] >> 4];
        out[i * 2 + 1] = hex[digest[i] & 15];
    }
    out[32] = '\0';
    return out;
}

}  // namespace zelvio::engine
