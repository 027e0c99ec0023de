// The QR encoder's parts against published values, the choice of version, and the drawing. That
// a real decoder reads the printed codes is checked end to end (tests/e2e/phone_test.cpp).
#include "launcher/qr_code.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(qr_code, reed_solomon_matches_the_worked_example) {
    // "HELLO WORLD" at 1-M: its 16 data codewords and the 10 error-correction codewords.
    const std::vector<uint8_t> data = {32, 91, 11, 120, 209, 114, 220, 77, 67, 64, 236, 17, 236, 17, 236, 17};
    const std::vector<uint8_t> expected = {196, 35, 39, 119, 235, 215, 231, 226, 93, 23};
    EXPECT_EQ(reed_solomon_remainder(data, 10), expected);
}

TEST(qr_code, format_and_version_bits) {
    // Level M, masks 0..7, as the standard's table lists them.
    const int format[8] = {0b101010000010010, 0b101000100100101, 0b101111001111100, 0b101101101001011,
                           0b100010111111001, 0b100000011001110, 0b100111110010111, 0b100101010100000};
    for (int mask = 0; mask < 8; ++mask) EXPECT_EQ(qr_format_bits(mask), format[mask]) << mask;
    EXPECT_EQ(qr_version_bits(7), 0b000111110010010100);
    EXPECT_EQ(qr_version_bits(40), 0b101000110001101001);
}

TEST(qr_code, the_smallest_version_that_holds_the_bytes) {
    // Byte-mode capacities at level M on both sides of a few limits, the count field's growth from
    // 8 to 16 bits at version 10 among them.
    const std::vector<std::pair<size_t, int>> cases = {
        {0, 1}, {14, 1}, {15, 2}, {26, 2}, {27, 3}, {180, 9}, {181, 10}, {213, 10}, {214, 11}, {2331, 40},
    };
    for (const auto& [length, version] : cases) {
        const qr_code code = encode_qr(std::string(length, 'a'));
        EXPECT_EQ(code.version, version) << length;
        EXPECT_EQ(code.size, 17 + 4 * version) << length;
        EXPECT_EQ(code.modules.size(), static_cast<size_t>(code.size * code.size)) << length;
    }
    const qr_code too_long = encode_qr(std::string(qr_max_bytes + 1, 'a'));
    EXPECT_EQ(too_long.version, 0);
    EXPECT_TRUE(too_long.modules.empty());
}

TEST(qr_code, the_chosen_mask_scores_lowest_and_patterns_stay_put) {
    const std::string text = "https://192.168.1.20:52814/tour.html";
    const qr_code best = encode_qr(text);
    ASSERT_GE(best.mask, 0);
    for (int mask = 0; mask < 8; ++mask) {
        const qr_code other = encode_qr_with_mask(text, mask);
        EXPECT_LE(qr_penalty(best), qr_penalty(other)) << mask;
        // Finder patterns in three corners (a dark ring around a light ring around a dark core),
        // the timing pattern and the dark module are the same under every mask.
        for (const auto& [cx, cy] : {std::pair{3, 3}, {other.size - 4, 3}, {3, other.size - 4}}) {
            EXPECT_TRUE(other.dark(cx, cy) && other.dark(cx - 3, cy) && !other.dark(cx - 2, cy)) << mask;
        }
        for (int i = 8; i < other.size - 8; ++i) EXPECT_EQ(other.dark(i, 6), i % 2 == 0) << mask << " " << i;
        EXPECT_TRUE(other.dark(8, other.size - 8)) << mask;
    }
}

TEST(qr_code, drawing_with_and_without_colours) {
    const qr_code code = encode_qr("x");
    ASSERT_EQ(code.size, 21);
    for (bool colours : {false, true}) {
        const std::string drawn = draw_qr(code, colours);
        // 21 modules and a quiet zone of 4 on each side: 29 rows, two per line.
        std::vector<std::string> lines;
        for (size_t at = 0; at < drawn.size();) {
            size_t end = drawn.find('\n', at);
            lines.push_back(drawn.substr(at, end - at));
            at = end + 1;
        }
        ASSERT_EQ(lines.size(), 15u) << colours;
        for (const std::string& line : lines) {
            std::string cells = line;
            if (colours) {
                // Each line sets its colours (white ink on black) and resets them before its end.
                const std::string begin = "\x1b[97;40m\x1b[38;5;231m\x1b[48;5;16m";
                ASSERT_TRUE(cells.starts_with(begin) && cells.ends_with("\x1b[0m")) << line;
                cells = cells.substr(begin.size(), cells.size() - begin.size() - 4);
            }
            size_t width = 0;
            for (size_t i = 0; i < cells.size(); ++i) width += (static_cast<unsigned char>(cells[i]) & 0xc0) != 0x80;
            EXPECT_EQ(width, 29u) << line;
        }
        // The top two lines are the light quiet zone: no ink without colours, all ink with them (the
        // light modules are the ink, so the seams between lines only ever cross light modules).
        const std::string full_block = "\u2588";
        std::string light_line;
        for (int i = 0; i < 29; ++i) light_line += colours ? full_block : " ";
        EXPECT_NE(lines[0].find(light_line), std::string::npos) << colours;
        // Rows 4 and 5 (line 2) begin the finder pattern after the quiet zone: dark from column 4
        // to 10, then dark at 4 and 10 only.
        const std::string finder = colours ? "\u2588\u2588\u2588\u2588 \u2584\u2584\u2584\u2584\u2584 "
                                           : "    \u2588\u2580\u2580\u2580\u2580\u2580\u2588";
        EXPECT_NE(lines[2].find(finder), std::string::npos) << colours << " " << lines[2];
    }
}
