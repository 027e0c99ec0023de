// Content types by name ending: the built-in table and the extra_mime_types override.
#include "engine/request/content_types.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/context.h"

using namespace zelvio;
using namespace zelvio::engine;

namespace {

// What a name is served as, and the category the listing shows for it (null: no row matches).
struct name_case {
    const char* path;
    // Compared even when category is null, since a name without a row still gets a type,
    // "text/plain" in the cases here.
    const char* mime_type;
    const char* category;
};

// The ASSERT lines return from this helper only, not from the calling test, so a caller's loop
// goes on with its next name.
void expect_served_as(const name_case& c) {
    // Starts at a value other than -1, so a lookup that finds nothing and forgets to write the row
    // is caught.
    int row = 99;
    EXPECT_STREQ(table_content_type(c.path, &row), c.mime_type) << c.path;
    // Returns here because a row of -1 must not be used as an index into the table below.
    if (c.category == nullptr) {
        EXPECT_EQ(row, -1) << c.path;
        return;
    }
    // Both bounds are checked before row is used as an index.
    ASSERT_GE(row, 0) << c.path;
    ASSERT_LT(row, content_type_count) << c.path;
    EXPECT_STREQ(content_type_table[row].category, c.category) << c.path;
}

// True for a non-empty run of ASCII letters, digits and the listed marks. "gltf+json" passes
// through its "+", while a space, a ";" or a "/" makes the text fail.
bool is_token_text(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
        if (!ok) return false;
    }
    return true;
}

// Each row's extension is a lower-case ".name" with its length beside it, and its type is a
// "type/subtype" that can stand in a Content-Type header as it is.
TEST(content_type_table, every_row_is_well_formed) {
    for (int i = 0; i < content_type_count; ++i) {
        const content_type_row& r = content_type_table[i];
        // The null checks come first because the trace, strlen and the std::string below all read
        // through these pointers.
        ASSERT_NE(r.extension, nullptr) << i;
        ASSERT_NE(r.mime_type, nullptr) << i;
        ASSERT_NE(r.category, nullptr) << i;
        SCOPED_TRACE(r.extension);
        EXPECT_EQ(r.extension_len, std::strlen(r.extension));
        // A point and at least one more character; a bare "." would otherwise pass, as the loop
        // below would have nothing to check.
        ASSERT_GE(r.extension_len, 2u);
        EXPECT_EQ(r.extension[0], '.');
        for (size_t k = 1; k < r.extension_len; ++k) {
            char c = r.extension[k];
            // A second point fails here as well, so a double ending such as ".tar.gz" cannot be a
            // row.
            EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << "character " << k;
        }
        std::string type = r.mime_type;
        size_t slash = type.find('/');
        // Must stop the test here: without a slash, slash + 1 would wrap round to 0 and the second
        // substr would take the whole text as the subtype.
        ASSERT_NE(slash, std::string::npos) << type;
        EXPECT_TRUE(is_token_text(type.substr(0, slash))) << type;
        // Only the first slash was split off, so a second one is left in this part and fails the
        // token check.
        EXPECT_TRUE(is_token_text(type.substr(slash + 1))) << type;
        EXPECT_NE(r.category[0], '\0');
    }
}

// No row is shadowed by an earlier one: a name with a row's extension reaches that row.
TEST(content_type_table, every_row_is_reached_by_its_own_extension) {
    for (int i = 0; i < content_type_count; ++i) {
        // The prefix is needed because a name that is nothing but the extension does not match its
        // row.
        std::string name = std::string("name") + content_type_table[i].extension;
        int row = -1;
        table_content_type(name.c_str(), &row);
        // If two rows shared an extension, both lookups would give the same index, so one of the
        // two would fail here.
        EXPECT_EQ(row, i) << name;
    }
}

TEST(table_content_type, matches_whole_endings_ignoring_case) {
    // Only the end of the name counts, so "archive.tar.gz" is answered by its ".gz", and the point
    // belongs to the ending, so "xhtml" is not an HTML file.
    const name_case cases[] = {
        {"photo.JPG", "image/jpeg", "Image"},
        {"archive.tar.gz", "application/x-gunzip", "Archive"},
        {"README", "text/plain", nullptr},
        {"data.xyz", "text/plain", nullptr},
        {"x.tiff", "image/tiff", "Image"},
        {"x.tif", "image/tiff", "Image"},
        {".css", "text/plain", nullptr},  // only the extension: not longer than the row
        {"a.css", "text/css", "CSS"},
        {"index.HTML", "text/html", "HTML"},
        {"xhtml", "text/plain", nullptr},
        {"/srv/site/docs/a.Json", "text/json", "JSON"},
        {"", "text/plain", nullptr},
    };
    for (const auto& c : cases) expect_served_as(c);
}

// Every added row: its type, its category, and that the name reaches it (no earlier row matches).
TEST(table_content_type, added_rows) {
    struct added_case {
        const char* path;
        const char* mime_type;
        const char* category;
    };
    const added_case cases[] = {
        {"main.mjs", "text/javascript", "Javascript"},
        {"lib.CJS", "text/javascript", "Javascript"},
        {"game.wasm", "application/wasm", "WebAssembly"},
        {"a.woff", "font/woff", "Font"},
        {"a.woff2", "font/woff2", "Font"},
        {"a.ttf", "font/ttf", "Font"},
        {"a.otf", "font/otf", "Font"},
        {"p.webp", "image/webp", "Image"},
        {"p.avif", "image/avif", "Image"},
        {"p.jxl", "image/jxl", "Image"},
        {"p.apng", "image/apng", "Image"},
        {"p.heic", "image/heic", "Image"},
        {"t.ktx", "image/ktx", "Texture"},
        {"t.KTX2", "image/ktx2", "Texture"},
        {"t.basis", "application/octet-stream", "Texture"},
        {"t.dds", "image/vnd-ms.dds", "Texture"},
        {"t.hdr", "image/vnd.radiance", "Texture"},
        {"t.exr", "image/aces", "Texture"},
        {"m.glb", "model/gltf-binary", "3D Model"},
        {"m.gltf", "model/gltf+json", "3D Model"},
        {"m.obj", "model/obj", "3D Model"},
        {"m.usdz", "model/vnd.usdz+zip", "3D Model"},
        {"v.m3u8", "application/vnd.apple.mpegurl", "Video"},
        {"v.mpd", "application/dash+xml", "Video"},
        {"v.m4s", "video/iso.segment", "Video"},
        {"v.ts", "video/mp2t", "Video"},
        {"v.mkv", "video/matroska", "Video"},
        {"s.opus", "audio/ogg", "Audio"},
        {"s.aac", "audio/aac", "Audio"},
        {"s.weba", "audio/webm", "Audio"},
        {"c.vtt", "text/vtt", "Text"},
        {"c.srt", "text/plain", "Text"},
        {"c.csv", "text/csv", "Text"},
        {"README.md", "text/markdown", "Text"},
        {"app.webmanifest", "application/manifest+json", "JSON"},
        {"app.js.map", "application/json", "JSON"},
        {"page.xhtml", "application/xhtml+xml", "HTML"},
        {"game.pck", "application/octet-stream", "Data"},
        {"game.data", "application/octet-stream", "Data"},
        {"game.mem", "application/octet-stream", "Data"},
        {"game.bundle", "application/octet-stream", "Data"},
        {"game.unityweb", "application/octet-stream", "Data"},
        {"x.br", "application/octet-stream", "Archive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        expect_served_as({c.path, c.mime_type, c.category});
        // Looked up again because expect_served_as keeps the row it found to itself.
        int row = -1;
        table_content_type(c.path, &row);
        // Rows from index original_content_type_count upwards count as added, so a new row has to
        // go behind the original ones. Inserting it among them would shift the boundary and fail
        // this check or its counterpart in the next test.
        EXPECT_GE(row, original_content_type_count) << "an added name must come from an added row";
    }
}

// The original rows keep their answers, odd ones included, and names that resemble added ones
// but end in an original row's extension keep that row's answer.
TEST(table_content_type, original_rows_keep_their_answers) {
    // Several names differ from an added one only slightly: ".m3u" beside ".m3u8", ".webm" beside
    // ".weba". In "module.mjs.js" and "game.wasm.gz" the added ending stands in the middle, where
    // it must not count.
    const name_case cases[] = {
        {"page.html", "text/html", "HTML"},
        {"app.js", "application/x-javascript", "Javascript"},
        {"data.json", "text/json", "JSON"},
        {"song.mp3", "audio/x-mp3", "Audio"},
        {"x.rar", "application/x-arj-compressed", "Archive"},
        {"clip.ogx", "application/ogg", "Video"},
        {"lib.dll", "application/octet-stream", "Binary"},
        {"game.wasm.gz", "application/x-gunzip", "Archive"},
        {"archive.tar.gz", "application/x-gunzip", "Archive"},
        {"module.mjs.js", "application/x-javascript", "Javascript"},
        {"playlist.m3u", "audio/x-mpegurl", "Audio"},
        {"clip.webm", "video/webm", "Video"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        expect_served_as(c);
        int row = -1;
        table_content_type(c.path, &row);
        // A row of -1 would pass this comparison, but expect_served_as has already reported it, as
        // every case here names a category.
        EXPECT_LT(row, original_content_type_count) << "an original name must come from an original row";
    }
}

// A null row pointer must be accepted both when a row matches and when none does.
TEST(table_content_type, row_output_is_optional) {
    EXPECT_STREQ(table_content_type("a.png", nullptr), "image/png");
    EXPECT_STREQ(table_content_type("a.unknown", nullptr), "text/plain");
}

struct extra_case {
    const char* option;  // null: option not set
    const char* path;
    const char* expected;
};

TEST(find_content_type, extra_mime_types_before_table) {
    // The first entry whose extension ends the path wins, ignoring case. For "index.html" the
    // entry ".htm" is passed over, as the path ends in "html", and ".html" gives "text/x-a". An
    // entry with nothing after "=" still wins and yields an empty type; the table is asked only
    // when no entry matches.
    const extra_case cases[] = {
        {nullptr, "app.js", "application/x-javascript"},
        {"", "app.js", "application/x-javascript"},
        {".js=text/javascript", "app.js", "text/javascript"},
        {".js=text/javascript", "APP.JS", "text/javascript"},
        {".htm=text/plain,.html=text/x-a", "index.html", "text/x-a"},
        {".tour=application/xml,.data=application/octet-stream", "x.tour", "application/xml"},
        {".tour=application/xml,.data=application/octet-stream", "x.data", "application/octet-stream"},
        {".tour=application/xml,.data=application/octet-stream", "x.png", "image/png"},
        // Entries need not start with a point nor be shorter than the path.
        {"html=text/plain", "x.html", "text/plain"},
        {"html=text/plain", "xhtml", "text/plain"},
        {".css=text/x-css", ".css", "text/x-css"},
        {".longer=text/x", "a.x", "text/plain"},
        // An empty extension matches every path.
        {"=application/x-any", "whatever.png", "application/x-any"},
        {".a=text/a,.a=text/b", "x.a", "text/a"},
        {".a=", "x.a", ""},
        // Items without "=" name no type and are passed over.
        {",,.a,.a=text/a", "x.a", "text/a"},
        {".png", "x.png", "image/png"},
    };
    for (const auto& c : cases) {
        server_context ctx;
        // A writable copy, as the context receives a non-const pointer. It has to live until type
        // has been compared, because the result can point into it.
        std::string option = c.option != nullptr ? c.option : "";
        // Keeps the unset option (null) apart from one set to an empty text; both must fall
        // through to the table.
        ctx.option_values[EXTRA_MIME_TYPES] = c.option != nullptr ? option.data() : nullptr;
        text_span type = find_content_type(&ctx, c.path);
        // Copied by the span's own length, since a type taken from the middle of the option is
        // followed by a comma and not by a terminator.
        EXPECT_EQ(std::string(type), c.expected) << (c.option ? c.option : "(unset)") << " " << c.path;
    }
}

TEST(find_content_type, result_is_a_slice_of_the_option) {
    char option[] = ".js=text/javascript,.css=text/x-css";
    server_context ctx;
    ctx.option_values[EXTRA_MIME_TYPES] = option;
    text_span type = find_content_type(&ctx, "app.js");
    // ".js=" takes four characters, so the type starts at offset 4. Equal pointers prove that
    // nothing was copied, which means the result is good only as long as the option's text.
    EXPECT_EQ(type.data(), option + 4);
    // The span stops before the comma, at 15 characters; read as a C string it would run on into
    // the ".css" entry.
    EXPECT_EQ(type.size(), std::strlen("text/javascript"));

    // The listing category still comes from the table.
    int row = -1;
    // The override changes the type alone: the table lookup takes no context, so it cannot see the
    // option.
    table_content_type("app.js", &row);
    ASSERT_GE(row, 0);
    EXPECT_STREQ(content_type_table[row].category, "Javascript");
}

}  // namespace
