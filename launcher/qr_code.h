// QR codes of the server address, for a phone camera: the encoder (byte mode, error-correction
// level M, the smallest version that fits, the best of the eight masks) and its text drawing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Level M holds at most this many bytes (version 40).
inline constexpr size_t qr_max_bytes = 2331;

struct qr_code {
    int version = 0;  // 1..40; 0 when the text did not fit
    int mask = -1;
    int size = 0;     // modules per side: 17 + 4 * version
    std::vector<uint8_t> modules;  // size * size, row by row; 1 = dark

    bool dark(int x, int y) const { return modules[static_cast<size_t>(y * size + x)] != 0; }
};

// Encodes the bytes; version 0 when they are more than qr_max_bytes.
qr_code encode_qr(std::string_view bytes);
// The same with a given mask (0..7), for tests.
qr_code encode_qr_with_mask(std::string_view bytes, int mask);

// Exposed for tests: the error-correction codewords of data for `degree` of them, the 15 format
// bits of level M with a mask, the 18 version bits, and a symbol's penalty score.
std::vector<uint8_t> reed_solomon_remainder(const std::vector<uint8_t>& data, int degree);
int qr_format_bits(int mask);
int qr_version_bits(int version);
int qr_penalty(const qr_code& code);

// The code drawn with half blocks, two module rows per text line, with the four-module quiet zone
// around it. With `colours`, every line sets white ink on a black field itself (and resets at its
// end), the light modules being the ink, so the code reads the same in dark and light terminals and
// the seams a terminal leaves between lines never split a dark module; without, dark modules are
// the glyphs' ink.
std::string draw_qr(const qr_code& code, bool colours);
