// The pure parts of the phone's console: reading a batch, and where a page takes the script.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/reload/page_console.h"

using namespace zelvio::engine;

namespace {

TEST(console_batch, records_are_decoded_and_broken_lines_skipped) {
    const std::string batch =
        "error /tour.html /js/app.js 12 5 Uncaught%20TypeError%3A%20x%0A%20at%20f\n"
        "opened /a%20b.html  0 0 \n"
        "warn /p.html http%3A%2F%2Fcdn%2Fx.js 99999999 -1 100%25%20%zz%2\n"
        "shout /p.html x 1 1 unknown level\n"
        "log /p.html x 1 1 too many fields\n"
        "info /p.html x 1\n"
        "\n"
        "info /p.html x 1 1 last%20line";
    const std::vector<console_record> records = parse_console_batch(batch);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].level, "error");
    EXPECT_EQ(records[0].page, "/tour.html");
    EXPECT_EQ(records[0].file, "/js/app.js");
    EXPECT_EQ(records[0].line, 12);
    EXPECT_EQ(records[0].column, 5);
    EXPECT_EQ(records[0].text, "Uncaught TypeError: x\n at f");
    EXPECT_EQ(records[1].level, "opened");
    EXPECT_EQ(records[1].page, "/a b.html");
    EXPECT_EQ(records[1].file, "");
    EXPECT_EQ(records[1].text, "");
    // Positions out of range are unknown; a stray "%" stays as it came.
    EXPECT_EQ(records[2].file, "http://cdn/x.js");
    EXPECT_EQ(records[2].line, 0);
    EXPECT_EQ(records[2].column, 0);
    EXPECT_EQ(records[2].text, "100% %zz%2");
    EXPECT_EQ(records[3].text, "last line");
}

TEST(console_batch, a_long_text_is_cut_at_a_character_start) {
    std::string text(most_console_text - 1, 'a');
    text += "\xC3\xA9\xC3\xA9";  // "é" across the bound
    std::string encoded;
    for (char c : text) {
        char part[4];
        std::snprintf(part, sizeof part, "%%%02X", static_cast<unsigned char>(c));
        encoded += part;
    }
    const std::vector<console_record> records = parse_console_batch("log /p x 1 1 " + encoded);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, std::string(most_console_text - 1, 'a') + "\xE2\x80\xA6");
}

TEST(console_script, goes_after_the_charset_or_the_head_and_never_before_a_doctype) {
    const std::string s = "<script>S</script>";
    struct row {
        std::string page;
        std::string expected;
    };
    const std::vector<row> rows = {
        {"<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>t</title></head><body></body></html>",
         "<!DOCTYPE html><html><head><meta charset=\"utf-8\">" + s + "<title>t</title></head><body></body></html>"},
        {"<!doctype html><HTML lang=en><HEAD><title>t</title>", "<!doctype html><HTML lang=en><HEAD>" + s + "<title>t</title>"},
        {"<!doctype html><html><header>x</header>", "<!doctype html><html>" + s + "<header>x</header>"},
        {"<!DOCTYPE html><p>x", "<!DOCTYPE html>" + s + "<p>x"},
        {"<p>x", s + "<p>x"},
        {"\xEF\xBB\xBF<p>x", "\xEF\xBB\xBF" + s + "<p>x"},
        {"", s},
        {"<html><head><META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=utf-8\">",
         "<html><head><META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=utf-8\">" + s},
    };
    for (const row& r : rows) {
        std::string page = r.page;
        insert_console_script(&page, s);
        EXPECT_EQ(page, r.expected) << r.page;
    }
}

TEST(console_script, sends_every_call_only_when_asked) {
    EXPECT_NE(console_script(false).find("var all=false,"), std::string::npos);
    EXPECT_NE(console_script(true).find("var all=true,"), std::string::npos);
    EXPECT_TRUE(console_script(true).starts_with("<script>"));
    EXPECT_TRUE(console_script(true).ends_with("</script>"));
}

}  // namespace
