// Content types by name ending: the built-in table and the extra_mime_types override.
#include "engine/request/content_types.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/context.h"

namespace {

struct table_case {
    const char* path;
    const char* mime_type;
    int row;  // position in the table, -1 for none
};

TEST(content_type_table, rows_are_complete_and_lengths_match) {
    EXPECT_EQ(sizeof(content_type_table) / sizeof(content_type_table[0]), static_cast<size_t>(content_type_count));
    EXPECT_GT(content_type_count, original_content_type_count);
    for (int i = 0; i < content_type_count; ++i) {
        const content_type_row& r = content_type_table[i];
        ASSERT_NE(r.extension, nullptr) << i;
        ASSERT_NE(r.mime_type, nullptr) << i;
        ASSERT_NE(r.category, nullptr) << i;
        EXPECT_EQ(r.extension_len, std::strlen(r.extension)) << r.extension;
        EXPECT_EQ(r.extension[0], '.') << r.extension;
    }
    EXPECT_STREQ(content_type_table[0].extension, ".html");
    EXPECT_STREQ(content_type_table[72].extension, ".dll");
}

TEST(content_type_table, unusual_rows) {
    struct row_case {
        int row;
        const char* extension;
        const char* mime_type;
        const char* category;
    };
    const row_case cases[] = {
        {56, ".rar", "application/x-arj-compressed", "Archive"},
        {59, ".ogx", "application/ogg", "Video"},
        {31, ".mp3", "audio/x-mp3", "Audio"},
        {43, ".json", "text/json", "JSON"},
        {5, ".js", "application/x-javascript", "Javascript"},
    };
    for (const auto& c : cases) {
        const content_type_row& r = content_type_table[c.row];
        EXPECT_STREQ(r.extension, c.extension);
        EXPECT_STREQ(r.mime_type, c.mime_type) << c.extension;
        EXPECT_STREQ(r.category, c.category) << c.extension;
    }
}

TEST(table_content_type, matches_whole_endings_ignoring_case) {
    const table_case cases[] = {
        {"photo.JPG", "image/jpeg", 9},
        {"archive.tar.gz", "application/x-gunzip", 54},
        {"README", "text/plain", -1},
        {"data.xyz", "text/plain", -1},
        {"x.tiff", "image/tiff", 13},
        {"x.tif", "image/tiff", 12},
        {".css", "text/plain", -1},  // only the extension: not longer than the row
        {"a.css", "text/css", 4},
        {"index.HTML", "text/html", 0},
        {"xhtml", "text/plain", -1},
        {"/srv/site/docs/a.Json", "text/json", 43},
        {"song.mp3", "audio/x-mp3", 31},
        {"x.rar", "application/x-arj-compressed", 56},
        {"clip.ogx", "application/ogg", 59},
        {"lib.dll", "application/octet-stream", 72},
        {"", "text/plain", -1},
    };
    for (const auto& c : cases) {
        int row = 99;
        EXPECT_STREQ(table_content_type(c.path, &row), c.mime_type) << c.path;
        EXPECT_EQ(row, c.row) << c.path;
    }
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
        int row = -1;
        EXPECT_STREQ(table_content_type(c.path, &row), c.mime_type) << c.path;
        ASSERT_GE(row, original_content_type_count) << c.path;
        EXPECT_STREQ(content_type_table[row].category, c.category) << c.path;
    }
    // Each added row is reached by a name of its own extension.
    for (int i = original_content_type_count; i < content_type_count; ++i) {
        std::string name = std::string("name") + content_type_table[i].extension;
        int row = -1;
        table_content_type(name.c_str(), &row);
        EXPECT_EQ(row, i) << name;
    }
}

// Names that resemble added ones but end in an original row keep that row's answer.
TEST(table_content_type, original_rows_keep_their_names) {
    const table_case cases[] = {
        {"game.wasm.gz", "application/x-gunzip", 54},
        {"archive.tar.gz", "application/x-gunzip", 54},
        {"module.mjs.js", "application/x-javascript", 5},
        {"playlist.m3u", "audio/x-mpegurl", 33},
        {"clip.webm", "video/webm", 62},
        {"page.html", "text/html", 0},
        {"data.json", "text/json", 43},
    };
    for (const auto& c : cases) {
        int row = 99;
        EXPECT_STREQ(table_content_type(c.path, &row), c.mime_type) << c.path;
        EXPECT_EQ(row, c.row) << c.path;
    }
}

TEST(table_content_type, categories_through_row_position) {
    int row = -1;
    table_content_type("photo.JPG", &row);
    ASSERT_GE(row, 0);
    EXPECT_STREQ(content_type_table[row].category, "Image");
    table_content_type("archive.tar.gz", &row);
    ASSERT_GE(row, 0);
    EXPECT_STREQ(content_type_table[row].category, "Archive");
}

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
        std::string option = c.option != nullptr ? c.option : "";
        ctx.option_values[EXTRA_MIME_TYPES] = c.option != nullptr ? option.data() : nullptr;
        text_span type = find_content_type(&ctx, c.path);
        EXPECT_EQ(std::string(type), c.expected) << (c.option ? c.option : "(unset)") << " " << c.path;
    }
}

TEST(find_content_type, result_is_a_slice_of_the_option) {
    char option[] = ".js=text/javascript,.css=text/x-css";
    server_context ctx;
    ctx.option_values[EXTRA_MIME_TYPES] = option;
    text_span type = find_content_type(&ctx, "app.js");
    EXPECT_EQ(type.data(), option + 4);
    EXPECT_EQ(type.size(), std::strlen("text/javascript"));

    // The listing category still comes from the table.
    int row = -1;
    table_content_type("app.js", &row);
    ASSERT_GE(row, 0);
    EXPECT_STREQ(content_type_table[row].category, "Javascript");
}

}  // namespace
