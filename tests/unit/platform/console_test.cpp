// An older Windows console's rules, run on every system: colour sequences as text attributes, the
// text between them, and line ends as the C runtime writes them.
#include "platform/console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zelvio;

namespace {

// The attribute bits as the console defines them.
constexpr uint16_t blue = 0x01, green = 0x02, red = 0x04, intensity = 0x08;
constexpr uint16_t on_blue = 0x10, on_green = 0x20, on_red = 0x40;

TEST(console, colour_sequences_as_attributes_of_an_older_console) {
    // The console's own attributes: light grey on blue.
    const uint16_t own = red | green | blue | on_blue;
    struct row {
        const wchar_t* parameters;
        uint16_t expected;
    };
    const row rows[] = {
        {L"32", green | on_blue},
        {L"36", green | blue | on_blue},
        {L"33", red | green | on_blue},
        {L"31", red | on_blue},
        {L"1;31", red | intensity | on_blue},
        {L"30;47", on_red | on_green | on_blue},
        {L"0", own},
        {L"", own},
        {L"99", own},
        {L"99999999999", own},  // a long number stops growing instead of overflowing
    };
    for (const row& r : rows) {
        EXPECT_EQ(legacy_console_attributes(r.parameters, own, own), r.expected) << std::wstring(r.parameters).size();
    }
    EXPECT_EQ(legacy_console_attributes(L"0", own, green), own) << "0 restores the console's own";
    EXPECT_EQ(legacy_console_attributes(L"1", own, green), green | intensity) << "bright keeps the colour in force";
    EXPECT_EQ(console_black_on_bright_white, 0x80 | on_red | on_green | on_blue);
}

TEST(console, runs_of_text_and_colour_sequences) {
    struct row {
        const wchar_t* text;
        std::vector<console_run> expected;
    };
    const row rows[] = {
        {L"plain", {{false, L"plain"}}},
        {L"", {}},
        {L"\x1b[33mGET\x1b[0m /\n", {{true, L"33"}, {false, L"GET"}, {true, L"0"}, {false, L" /\n"}}},
        {L"a\x1b[1;31mb", {{false, L"a"}, {true, L"1;31"}, {false, L"b"}}},
        {L"\x1b[m", {{true, L""}}},
        // An escape that starts no colour sequence is left out; what follows it stays text.
        {L"a\x1b[2Jb", {{false, L"a"}, {false, L"[2Jb"}}},
        {L"a\x1bxb", {{false, L"a"}, {false, L"xb"}}},
        {L"a\x1b[33", {{false, L"a"}, {false, L"[33"}}},
        {L"a\x1b", {{false, L"a"}}},
        {L"\x1b\x1b[0m", {{true, L"0"}}},
    };
    for (const row& r : rows) {
        const std::vector<console_run> runs = console_runs(r.text);
        ASSERT_EQ(runs.size(), r.expected.size()) << "row " << (&r - rows);
        for (size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].is_colour, r.expected[i].is_colour) << "row " << (&r - rows) << " run " << i;
            EXPECT_EQ(runs[i].text, r.expected[i].text) << "row " << (&r - rows) << " run " << i;
        }
    }
}

TEST(console, line_feeds_as_cr_lf) {
    EXPECT_EQ(with_cr_lf(L"a\nb\n"), L"a\r\nb\r\n");
    EXPECT_EQ(with_cr_lf(L"\n\n"), L"\r\n\r\n");
    EXPECT_EQ(with_cr_lf(L"a\r\nb"), L"a\r\nb") << "a CR LF stays one";
    EXPECT_EQ(with_cr_lf(L"a\rb"), L"a\rb");
    EXPECT_EQ(with_cr_lf(L""), L"");
}

}  // namespace
