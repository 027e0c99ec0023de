// The QR encoder (ISO/IEC 18004 model 2): byte mode at level M only, which is all the address
// needs, and the half-block drawing of a symbol.
#include "launcher/qr_code.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>

namespace {

// Level M, per version 1..40 (index 0 unused).
constexpr std::array<int, 41> ec_codewords_per_block = {
    0,  10, 16, 26, 18, 24, 16, 18, 22, 22, 26, 30, 22, 22, 24, 24, 28, 28, 26, 26, 26,
    26, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28};
constexpr std::array<int, 41> ec_block_count = {
    0,  1,  1,  1,  2,  2,  4,  4,  4,  5,  5,  5,  8,  9,  9,  10, 10, 11, 13, 14, 16,
    17, 17, 18, 20, 21, 23, 25, 26, 28, 29, 31, 33, 35, 37, 38, 40, 43, 45, 47, 49};

constexpr int level_m_bits = 0;  // the two bits that name level M in the format information

int side(int version) { return 17 + 4 * version; }

// Modules left for data and error correction once the function patterns are placed.
int raw_data_modules(int version) {
    int result = (16 * version + 128) * version + 64;
    if (version >= 2) {
        int aligns = version / 7 + 2;
        result -= (25 * aligns - 10) * aligns - 55;
        if (version >= 7) result -= 36;
    }
    return result;
}

// The error-correction codewords of each block, and the number of blocks, at a version (1..40).
int ec_per_block(int version) { return ec_codewords_per_block[static_cast<size_t>(version)]; }
int block_count(int version) { return ec_block_count[static_cast<size_t>(version)]; }

int data_codewords(int version) {
    return raw_data_modules(version) / 8 - ec_per_block(version) * block_count(version);
}

int count_bits(int version) { return version <= 9 ? 8 : 16; }

std::vector<int> alignment_positions(int version) {
    if (version == 1) return {};
    int aligns = version / 7 + 2;
    int step = version == 32 ? 26 : (version * 4 + aligns * 2 + 1) / (aligns * 2 - 2) * 2;
    std::vector<int> positions(static_cast<size_t>(aligns));
    positions[0] = 6;
    int pos = version * 4 + 10;
    for (int i = aligns - 1; i >= 1; --i, pos -= step) positions[static_cast<size_t>(i)] = pos;
    return positions;
}

uint8_t gf_multiply(uint8_t x, uint8_t y) {
    int z = 0;
    for (int i = 7; i >= 0; --i) {
        z = (z << 1) ^ ((z >> 7) * 0x11d);
        z ^= ((y >> i) & 1) * x;
    }
    return static_cast<uint8_t>(z);
}

std::vector<uint8_t> generator(int degree) {
    std::vector<uint8_t> result(static_cast<size_t>(degree), 0);
    result.back() = 1;
    uint8_t root = 1;
    for (int i = 0; i < degree; ++i) {
        for (size_t j = 0; j < result.size(); ++j) {
            result[j] = gf_multiply(result[j], root);
            if (j + 1 < result.size()) result[j] ^= result[j + 1];
        }
        root = gf_multiply(root, 0x02);
    }
    return result;
}

struct bit_buffer {
    std::vector<uint8_t> bits;
    void append(uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) bits.push_back(static_cast<uint8_t>((value >> i) & 1));
    }
};

// Data codewords: mode, count, bytes, terminator, padding.
std::vector<uint8_t> data_codewords_for(std::string_view bytes, int version) {
    bit_buffer buffer;
    buffer.append(0x4, 4);  // byte mode
    buffer.append(static_cast<uint32_t>(bytes.size()), count_bits(version));
    for (char c : bytes) buffer.append(static_cast<unsigned char>(c), 8);
    const size_t capacity = static_cast<size_t>(data_codewords(version)) * 8;
    size_t terminator = capacity - buffer.bits.size();
    buffer.append(0, static_cast<int>(terminator < 4 ? terminator : 4));
    buffer.append(0, static_cast<int>((8 - buffer.bits.size() % 8) % 8));
    for (uint8_t pad = 0xec; buffer.bits.size() < capacity; pad ^= 0xec ^ 0x11) buffer.append(pad, 8);
    std::vector<uint8_t> codewords(buffer.bits.size() / 8, 0);
    for (size_t i = 0; i < buffer.bits.size(); ++i) {
        codewords[i / 8] = static_cast<uint8_t>(codewords[i / 8] | (buffer.bits[i] << (7 - i % 8)));
    }
    return codewords;
}

// Splits the data into blocks, adds each block's error correction and interleaves them.
std::vector<uint8_t> interleaved_codewords(const std::vector<uint8_t>& data, int version) {
    const int blocks = block_count(version);
    const int ec = ec_per_block(version);
    const int raw = raw_data_modules(version) / 8;
    const int short_blocks = blocks - raw % blocks;
    const int short_length = raw / blocks;  // data and error correction of a short block
    std::vector<std::vector<uint8_t>> all;
    const std::vector<uint8_t> divisor = generator(ec);
    size_t at = 0;
    for (int i = 0; i < blocks; ++i) {
        const size_t length = static_cast<size_t>(short_length - ec + (i < short_blocks ? 0 : 1));
        std::vector<uint8_t> block(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + length));
        at += length;
        std::vector<uint8_t> remainder = reed_solomon_remainder(block, ec);
        // Short blocks get a placeholder so that all have the same length; it is skipped below.
        if (i < short_blocks) block.push_back(0);
        block.insert(block.end(), remainder.begin(), remainder.end());
        all.push_back(std::move(block));
    }
    std::vector<uint8_t> result;
    for (size_t i = 0; i < all[0].size(); ++i) {
        for (size_t j = 0; j < all.size(); ++j) {
            if (i != static_cast<size_t>(short_length - ec) || static_cast<int>(j) >= short_blocks) {
                result.push_back(all[j][i]);
            }
        }
    }
    return result;
}

struct grid {
    int size;
    std::vector<uint8_t> dark;
    std::vector<uint8_t> reserved;  // function patterns and format areas: never data, never masked
    explicit grid(int n) : size(n), dark(static_cast<size_t>(n * n), 0), reserved(static_cast<size_t>(n * n), 0) {}
    // A module's place in the rows; x and y are inside the symbol (at most 177 per side).
    size_t at(int x, int y) const { return static_cast<size_t>(y * size + x); }
    void set_function(int x, int y, bool on) {
        dark[at(x, y)] = on ? 1 : 0;
        reserved[at(x, y)] = 1;
    }
    bool is_reserved(int x, int y) const { return reserved[at(x, y)] != 0; }
};

void draw_finder(grid& g, int cx, int cy) {
    for (int dy = -4; dy <= 4; ++dy) {
        for (int dx = -4; dx <= 4; ++dx) {
            int x = cx + dx;
            int y = cy + dy;
            if (x < 0 || y < 0 || x >= g.size || y >= g.size) continue;
            int distance = std::max(std::abs(dx), std::abs(dy));
            g.set_function(x, y, distance != 2 && distance != 4);
        }
    }
}

void draw_alignment(grid& g, int cx, int cy) {
    for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) g.set_function(cx + dx, cy + dy, std::max(std::abs(dx), std::abs(dy)) != 1);
    }
}

void draw_format(grid& g, int mask) {
    const int bits = qr_format_bits(mask);
    auto bit = [bits](int i) { return ((bits >> i) & 1) != 0; };
    const int n = g.size;
    for (int i = 0; i <= 5; ++i) g.set_function(8, i, bit(i));
    g.set_function(8, 7, bit(6));
    g.set_function(8, 8, bit(7));
    g.set_function(7, 8, bit(8));
    for (int i = 9; i < 15; ++i) g.set_function(14 - i, 8, bit(i));
    for (int i = 0; i < 8; ++i) g.set_function(n - 1 - i, 8, bit(i));
    for (int i = 8; i < 15; ++i) g.set_function(8, n - 15 + i, bit(i));
    g.set_function(8, n - 8, true);  // the module that is always dark
}

void draw_function_patterns(grid& g, int version) {
    const int n = g.size;
    for (int i = 0; i < n; ++i) {
        g.set_function(6, i, i % 2 == 0);
        g.set_function(i, 6, i % 2 == 0);
    }
    draw_finder(g, 3, 3);
    draw_finder(g, n - 4, 3);
    draw_finder(g, 3, n - 4);
    const std::vector<int> positions = alignment_positions(version);
    const size_t count = positions.size();
    for (size_t i = 0; i < count; ++i) {
        for (size_t j = 0; j < count; ++j) {
            // The three corners hold finder patterns.
            if ((i == 0 && j == 0) || (i == 0 && j == count - 1) || (i == count - 1 && j == 0)) continue;
            draw_alignment(g, positions[i], positions[j]);
        }
    }
    draw_format(g, 0);  // reserves the areas; the real bits come with the mask
    if (version >= 7) {
        const int bits = qr_version_bits(version);
        for (int i = 0; i < 18; ++i) {
            bool on = ((bits >> i) & 1) != 0;
            int a = n - 11 + i % 3;
            int b = i / 3;
            g.set_function(a, b, on);
            g.set_function(b, a, on);
        }
    }
}

void place_data(grid& g, const std::vector<uint8_t>& codewords) {
    const int n = g.size;
    size_t i = 0;
    const size_t total = codewords.size() * 8;
    for (int right = n - 1; right >= 1; right -= 2) {
        if (right == 6) right = 5;  // the vertical timing pattern
        for (int vertical = 0; vertical < n; ++vertical) {
            for (int j = 0; j < 2; ++j) {
                int x = right - j;
                bool upward = ((right + 1) & 2) == 0;
                int y = upward ? n - 1 - vertical : vertical;
                if (g.is_reserved(x, y) || i >= total) continue;
                g.dark[g.at(x, y)] = (codewords[i >> 3] >> (7 - (i & 7))) & 1;
                ++i;
            }
        }
    }
}

bool mask_applies(int mask, int x, int y) {
    switch (mask) {
        case 0: return (x + y) % 2 == 0;
        case 1: return y % 2 == 0;
        case 2: return x % 3 == 0;
        case 3: return (x + y) % 3 == 0;
        case 4: return (x / 3 + y / 2) % 2 == 0;
        case 5: return x * y % 2 + x * y % 3 == 0;
        case 6: return (x * y % 2 + x * y % 3) % 2 == 0;
        default: return ((x + y) % 2 + x * y % 3) % 2 == 0;
    }
}

qr_code finish(const grid& base, int version, int mask) {
    grid g = base;
    for (int y = 0; y < g.size; ++y) {
        for (int x = 0; x < g.size; ++x) {
            if (!g.is_reserved(x, y) && mask_applies(mask, x, y)) g.dark[g.at(x, y)] ^= 1;
        }
    }
    draw_format(g, mask);
    qr_code code;
    code.version = version;
    code.mask = mask;
    code.size = g.size;
    code.modules = std::move(g.dark);
    return code;
}

int smallest_version(size_t length) {
    for (int version = 1; version <= 40; ++version) {
        const size_t needed = 4 + static_cast<size_t>(count_bits(version)) + 8 * length;
        if (needed <= static_cast<size_t>(data_codewords(version)) * 8) return version;
    }
    return 0;
}

// The symbol before masking, or an empty grid when the bytes do not fit.
grid unmasked(std::string_view bytes, int* version_out) {
    const int version = smallest_version(bytes.size());
    *version_out = version;
    if (version == 0) return grid(0);
    grid g(side(version));
    draw_function_patterns(g, version);
    place_data(g, interleaved_codewords(data_codewords_for(bytes, version), version));
    return g;
}

// Runs of five or more in a line: 3, plus 1 for each module beyond five.
int run_penalty(const qr_code& code, bool rows) {
    int penalty = 0;
    for (int a = 0; a < code.size; ++a) {
        int run = 0;
        bool colour = false;
        for (int b = 0; b < code.size; ++b) {
            bool here = rows ? code.dark(b, a) : code.dark(a, b);
            if (b > 0 && here == colour) {
                ++run;
            } else {
                if (run >= 5) penalty += run - 2;
                colour = here;
                run = 1;
            }
        }
        if (run >= 5) penalty += run - 2;
    }
    return penalty;
}

// Lines that look like a finder pattern (1:1:3:1:1 with four light modules on one side): 40 each.
// Outside the symbol counts as light, as the quiet zone is.
int finder_like_penalty(const qr_code& code, bool rows) {
    static constexpr uint8_t pattern[] = {1, 0, 1, 1, 1, 0, 1};
    int penalty = 0;
    auto at = [&](int line, int i) {
        if (i < 0 || i >= code.size) return false;
        return rows ? code.dark(i, line) : code.dark(line, i);
    };
    for (int line = 0; line < code.size; ++line) {
        for (int start = 0; start + 7 <= code.size; ++start) {
            bool match = true;
            for (int k = 0; k < 7 && match; ++k) match = at(line, start + k) == (pattern[k] != 0);
            if (!match) continue;
            bool light_before = true;
            bool light_after = true;
            for (int k = 1; k <= 4; ++k) {
                light_before = light_before && !at(line, start - k);
                light_after = light_after && !at(line, start + 6 + k);
            }
            if (light_before) penalty += 40;
            if (light_after) penalty += 40;
        }
    }
    return penalty;
}

}  // namespace

std::vector<uint8_t> reed_solomon_remainder(const std::vector<uint8_t>& data, int degree) {
    const std::vector<uint8_t> divisor = generator(degree);
    std::vector<uint8_t> result(static_cast<size_t>(degree), 0);
    for (uint8_t b : data) {
        uint8_t factor = b ^ result[0];
        result.erase(result.begin());
        result.push_back(0);
        for (size_t i = 0; i < result.size(); ++i) result[i] ^= gf_multiply(divisor[i], factor);
    }
    return result;
}

int qr_format_bits(int mask) {
    const int data = level_m_bits << 3 | mask;
    int remainder = data;
    for (int i = 0; i < 10; ++i) remainder = (remainder << 1) ^ ((remainder >> 9) * 0x537);
    return ((data << 10) | remainder) ^ 0x5412;
}

int qr_version_bits(int version) {
    int remainder = version;
    for (int i = 0; i < 12; ++i) remainder = (remainder << 1) ^ ((remainder >> 11) * 0x1f25);
    return version << 12 | remainder;
}

int qr_penalty(const qr_code& code) {
    int penalty = run_penalty(code, true) + run_penalty(code, false);
    for (int y = 0; y + 1 < code.size; ++y) {
        for (int x = 0; x + 1 < code.size; ++x) {
            bool c = code.dark(x, y);
            if (c == code.dark(x + 1, y) && c == code.dark(x, y + 1) && c == code.dark(x + 1, y + 1)) penalty += 3;
        }
    }
    penalty += finder_like_penalty(code, true) + finder_like_penalty(code, false);
    int dark = 0;
    for (uint8_t m : code.modules) dark += m;
    const int total = code.size * code.size;
    // 10 for every full 5 % by which the dark share strays from one half.
    const int k = (std::abs(dark * 20 - total * 10) + total - 1) / total - 1;
    penalty += k * 10;
    return penalty;
}

qr_code encode_qr_with_mask(std::string_view bytes, int mask) {
    int version = 0;
    grid g = unmasked(bytes, &version);
    if (version == 0) return {};
    return finish(g, version, mask);
}

qr_code encode_qr(std::string_view bytes) {
    int version = 0;
    grid g = unmasked(bytes, &version);
    if (version == 0) return {};
    qr_code best;
    int best_penalty = INT_MAX;
    for (int mask = 0; mask < 8; ++mask) {
        qr_code candidate = finish(g, version, mask);
        int penalty = qr_penalty(candidate);
        if (penalty < best_penalty) {
            best_penalty = penalty;
            best = std::move(candidate);
        }
    }
    return best;
}

std::string draw_qr(const qr_code& code, bool colours) {
    constexpr int quiet = 4;
    const int total = code.size + 2 * quiet;
    auto dark = [&](int x, int y) {
        x -= quiet;
        y -= quiet;
        return x >= 0 && y >= 0 && x < code.size && y < code.size && code.dark(x, y);
    };
    // With colours the light modules are the ink, white on a black field, each given both as a
    // basic colour and as the fixed entries of the 256-colour cube, which themes do not change.
    // A terminal leaves thin seams of the field between its lines where the block glyphs do not
    // reach: they must cross light modules only, as a split dark module keeps a camera from
    // reading the code. Without colours the dark modules are the glyphs' ink.
    const char* begin = "\x1b[97;40m\x1b[38;5;231m\x1b[48;5;16m";
    const char* end = "\x1b[0m";
    std::string out;
    for (int y = 0; y < total; y += 2) {
        if (colours) out += begin;
        for (int x = 0; x < total; ++x) {
            const bool top = dark(x, y) != colours;
            const bool bottom = dark(x, y + 1) != colours;
            out += top ? (bottom ? "\u2588" : "\u2580") : (bottom ? "\u2584" : " ");
        }
        if (colours) out += end;
        out += '\n';
    }
    return out;
}
