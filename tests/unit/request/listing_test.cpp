// The listing page's pure parts: sort-order updates, the entry order, size and type texts, the
// local folder and title, the Location breadcrumb and one table row.
#include "engine/request/hidden_names.h"
#include "engine/request/listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "engine/context.h"

using namespace zelvio;
using namespace zelvio::engine;

namespace {

listing_entry make_entry(const char* name, bool folder = false, int64_t size = 0, int64_t mtime = 0) {
    listing_entry entry{};
    entry.name = const_cast<char*>(name);
    entry.info.is_directory = folder ? 1 : 0;
    entry.info.size = size;
    entry.info.modification_time = mtime;
    return entry;
}

std::vector<std::string> sorted_names(std::vector<listing_entry> entries, const char* order) {
    sort_listing_entries(entries.data(), entries.size(), order);
    std::vector<std::string> names;
    for (const listing_entry& e : entries) names.emplace_back(e.name);
    return names;
}

std::string local_time_text(int64_t seconds) {
    struct tm local {};
    char text[64] = "";
    if (to_local_time(seconds, &local)) std::strftime(text, sizeof text, "%Y-%m-%d&nbsp;%H:%M", &local);
    return text;
}

// ---------------------------------------------------------------------------------------------

TEST(listing_sort_order, each_choice_applied_to_the_launcher_order) {
    struct order_case {
        const char* query;
        const char* result;
        int selected;
    };
    const order_case cases[] = {
        {"sort=name", "ndtdddsd", 1},
        {"sort=type", "tundddsd", 1},
        {"sort=size", "sdtdnddd", 1},
        {"sort=date", "ddtdndsd", 1},
        {"sort=names", "ndtdddsd", 1},        // only four letters count
        {"x=1&sort=date&y=2", "ddtdndsd", 1},
        {"sort=SIZE", "tdndddsd", 0},
        {"sort=", "tdndddsd", 0},
        {"sort=na", "tdndddsd", 0},
        {"order=size", "tdndddsd", 0},
        {"", "tdndddsd", 0},
        {nullptr, "tdndddsd", 0},
    };
    for (const order_case& c : cases) {
        char order[sort_order_size] = "tdndddsd";
        EXPECT_EQ(update_sort_order(order, c.query), c.selected) << (c.query ? c.query : "(none)");
        EXPECT_STREQ(order, c.result) << (c.query ? c.query : "(none)");
    }
}

TEST(listing_sort_order, the_same_column_twice_reverses_and_restores) {
    char order[sort_order_size] = "tdndddsd";
    update_sort_order(order, "sort=type");
    EXPECT_STREQ(order, "tundddsd");
    EXPECT_STREQ(sort_marker(order, 't'), " sort_up");
    update_sort_order(order, "sort=type");
    EXPECT_STREQ(order, "tdndddsd");
    EXPECT_STREQ(sort_marker(order, 't'), " sort_dn");

    // Another column becomes first and ascending; the rest keep their directions.
    update_sort_order(order, "sort=type");
    update_sort_order(order, "sort=date");
    EXPECT_STREQ(order, "ddtundsd");
    // A direction letter other than "d" flips to "d".
    char odd[sort_order_size] = "nxtdddsd";
    update_sort_order(odd, "sort=name");
    EXPECT_STREQ(odd, "ndtdddsd");
}

TEST(listing_sort_order, markers_only_for_the_leading_key) {
    const char* order = "sutdnddd";
    EXPECT_STREQ(sort_marker(order, 's'), " sort_up");
    EXPECT_STREQ(sort_marker(order, 'n'), "");
    EXPECT_STREQ(sort_marker(order, 't'), "");
    EXPECT_STREQ(sort_marker(order, 'd'), "");
}

// ---------------------------------------------------------------------------------------------

TEST(listing_compare, folders_come_first_whatever_the_order) {
    listing_entry folder = make_entry("zzz", true, 999999, 999999);
    listing_entry file = make_entry("aaa.txt", false, 1, 1);
    for (const char* order : {"tdndddsd", "sdndddtd", "nuddsdtd", "ddsutdnd"}) {
        EXPECT_LT(compare_listing_entries(folder, file, order), 0) << order;
        EXPECT_GT(compare_listing_entries(file, folder, order), 0) << order;
    }
}

TEST(listing_compare, folders_by_name_ignoring_case_and_reversed_by_nu) {
    std::vector<listing_entry> entries = {make_entry("beta", true), make_entry("Alpha", true),
                                          make_entry("gamma", true), make_entry("a.txt")};
    using names = std::vector<std::string>;
    EXPECT_EQ(sorted_names(entries, "tdndddsd"), (names{"Alpha", "beta", "gamma", "a.txt"}));
    // Descending names reverse the folders even when another key leads; no other key applies.
    EXPECT_EQ(sorted_names(entries, "sdnuddtd"), (names{"gamma", "beta", "Alpha", "a.txt"}));
    EXPECT_EQ(sorted_names(entries, "ddsutdnd"), (names{"Alpha", "beta", "gamma", "a.txt"}));
}

TEST(listing_compare, files_by_category_then_extension_then_name) {
    std::vector<listing_entry> entries = {
        make_entry("b.png"),  make_entry("page.html"), make_entry("song.mp3"), make_entry("a.png"),
        make_entry("z.zip"),  make_entry("old.htm"),   make_entry("site.css"), make_entry("Cover.JPG"),
        make_entry("a.tar"),  make_entry("notes.txt"),
    };
    using names = std::vector<std::string>;
    EXPECT_EQ(sorted_names(entries, "tdndddsd"),
              (names{"a.tar", "z.zip", "song.mp3", "site.css", "old.htm", "page.html", "Cover.JPG", "a.png",
                     "b.png", "notes.txt"}));
    // Descending type reverses categories, extensions within a category, but names stay ascending.
    EXPECT_EQ(sorted_names(entries, "tundddsd"),
              (names{"notes.txt", "a.png", "b.png", "Cover.JPG", "page.html", "old.htm", "site.css", "song.mp3",
                     "z.zip", "a.tar"}));
}

TEST(listing_compare, compressed_assets_sort_with_their_category) {
    std::vector<listing_entry> entries = {
        make_entry("b.wasm"), make_entry("backup.tar.gz"), make_entry("a.wasm.br"), make_entry("page.html.gz"),
        make_entry("c.wasm.gz"),
    };
    using names = std::vector<std::string>;
    // Within WebAssembly the extension after the last point still orders: "br" < "gz" < "wasm".
    EXPECT_EQ(sorted_names(entries, "tdndddsd"),
              (names{"backup.tar.gz", "page.html.gz", "a.wasm.br", "c.wasm.gz", "b.wasm"}));
}

TEST(listing_compare, type_key_follows_the_type_column) {
    const char* order = "tdndddsd";
    // No point: an empty type, before every typed file; two of them fall to the name.
    EXPECT_LT(compare_listing_entries(make_entry("zz"), make_entry("a.exe"), order), 0);
    EXPECT_GT(compare_listing_entries(make_entry("README"), make_entry("C# notes"), order), 0);
    // Without a row the extension is the type: "aaa" < "Audio".
    EXPECT_LT(compare_listing_entries(make_entry("b.aaa"), make_entry("a.mp3"), order), 0);
    // An extension over 12 characters with the point shows no type.
    EXPECT_LT(compare_listing_entries(make_entry("x.abcdefghijkl"), make_entry("y.css"), order), 0);
    EXPECT_LT(compare_listing_entries(make_entry("y.abcdefghijkl"), make_entry("x.abcdefghijkz"), order), 0);
    // Equal categories: extension text, then the next key.
    EXPECT_LT(compare_listing_entries(make_entry("b.gif"), make_entry("a.png"), order), 0);
    EXPECT_LT(compare_listing_entries(make_entry("a.PNG"), make_entry("b.png"), order), 0);
}

// Names with and without rows or points together: the order must be transitive, or a type's rows
// come apart (a Text file before and after an HTML file).
TEST(listing_compare, mixed_types_give_one_consistent_order) {
    std::vector<listing_entry> entries = {
        make_entry("readme.txt"), make_entry("C# notes"), make_entry("page.html"), make_entry("a&b.txt"),
        make_entry("clip.avi"),   make_entry("x.bbb"),    make_entry("site.css"),  make_entry("\"quoted\""),
    };
    using names = std::vector<std::string>;
    EXPECT_EQ(sorted_names(entries, "tdndddsd"),
              (names{"\"quoted\"", "C# notes", "x.bbb", "site.css", "page.html", "a&b.txt", "readme.txt", "clip.avi"}));
    std::reverse(entries.begin(), entries.end());
    EXPECT_EQ(sorted_names(entries, "tdndddsd"),
              (names{"\"quoted\"", "C# notes", "x.bbb", "site.css", "page.html", "a&b.txt", "readme.txt", "clip.avi"}));
}

TEST(listing_compare, size_and_date_keys_with_directions) {
    listing_entry small = make_entry("b.txt", false, 10, 2000);
    listing_entry large = make_entry("a.txt", false, 5000000000LL, 1000);
    EXPECT_LT(compare_listing_entries(small, large, "sdndtddd"), 0);
    EXPECT_GT(compare_listing_entries(small, large, "sundtddd"), 0);
    EXPECT_GT(compare_listing_entries(small, large, "ddndtdsd"), 0);
    EXPECT_LT(compare_listing_entries(small, large, "dundtdsd"), 0);
    EXPECT_EQ(compare_listing_entries(small, small, "tdndddsd"), 0);
    // An unknown key letter counts as equal and the next pair decides.
    EXPECT_GT(compare_listing_entries(small, large, "xdndddsd"), 0);
}

// Many entries of every kind: the sort keeps every entry and puts every pair in order.
TEST(listing_sort, large_mixed_inputs_keep_every_entry_in_order) {
    const char* stems[] = {"a", "B", "c", "README", "x", "Zed"};
    const char* endings[] = {"", ".zip", ".avi", ".bbb", ".css", ".PNG", ".aaa", ".very-long-extension", ".mp3"};
    std::mt19937 random(7);
    std::vector<std::string> names;
    for (int i = 0; i < 3000; ++i) {
        names.push_back(std::string(stems[random() % 6]) + std::to_string(random() % 50) + endings[random() % 9]);
    }
    std::vector<listing_entry> entries;
    for (const std::string& name : names) {
        entries.push_back(make_entry(name.c_str(), random() % 7 == 0, random() % 100, random() % 100));
    }
    std::vector<std::string> before;
    for (const listing_entry& e : entries) before.emplace_back(e.name);
    for (const char* order : {"tdndddsd", "tundddsd", "sdtdnddd", "ddsutdnd"}) {
        std::vector<std::string> after = sorted_names(entries, order);
        std::vector<std::string> a = before, b = after;
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        EXPECT_EQ(a, b) << order;
    }
    // Every pair is in order, not only neighbours: the comparison is transitive.
    entries.resize(400);
    for (const char* order : {"tdndddsd", "sdtundnd"}) {
        sort_listing_entries(entries.data(), entries.size(), order);
        for (size_t i = 0; i < entries.size(); ++i) {
            for (size_t j = i + 1; j < entries.size(); ++j) {
                ASSERT_LE(compare_listing_entries(entries[i], entries[j], order), 0)
                    << order << ": " << entries[i].name << " / " << entries[j].name;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------

TEST(listing_texts, size_texts) {
    struct size_case {
        int64_t size;
        const char* text;
    };
    const size_case cases[] = {
        {0, "0"},           {512, "512"},           {1023, "1023"},           {1024, "1.0k"},
        {1536, "1.5k"},     {1048575, "1024.0k"},   {1048576, "1.0M"},        {1073741823, "1024.0M"},
        {1073741824, "1.0G"}, {5497558138880LL, "5120.0G"},
    };
    for (const size_case& c : cases) {
        char text[listing_field_size];
        format_size_text(c.size, text, sizeof text);
        EXPECT_STREQ(text, c.text) << c.size;
    }
}

TEST(listing_texts, icons_types_and_row_classes) {
    struct kind_case {
        const char* name;
        bool folder;
        const char* type;
        const char* icon;
        const char* row_suffix;
    };
    const kind_case cases[] = {
        {"photo.PNG", false, "Image", "ico_pic", ""},
        {"photo.JPEG", false, "Image", "ico_img", ""},
        {"cover.jpg", false, "Image", "ico_img", ""},
        {"frame.jpe", false, "Image", "ico_pic", ""},
        {"data.xyz", false, "xyz", "ico_def", ""},
        {"README", false, "", "ico_def", ""},
        {"setup.exe", false, "Application", "ico_def", ""},
        {"lib.dll", false, "Binary", "ico_def", ""},
        {"index.html", false, "HTML", "ico_html", " hilight"},
        {"old.HTM", false, "HTML", "ico_html", " hilight"},
        {"site.css", false, "CSS", "ico_css", ""},
        {"feed.xml", false, "XML", "ico_xml", ""},
        {"app.js", false, "Javascript", "ico_js", ""},
        {"data.json", false, "JSON", "ico_js", ""},
        {"notes.txt", false, "Text", "ico_txt", ""},
        {"song.mp3", false, "Audio", "ico_snd", ""},
        {"paper.pdf", false, "PDF", "ico_pdf", ""},
        {"clip.mp4", false, "Video", "ico_mov", ""},
        {"letter.doc", false, "Document", "ico_doc", ""},
        {"pack.zip", false, "Archive", "ico_zip", ""},
        {"movie.swf", false, "Flash", "ico_swf", ""},
        {"x.abcdefghijk", false, "abcdefghijk", "ico_def", ""},  // 12 with the point: shown
        {"x.abcdefghijkl", false, "", "ico_def", ""},           // 13: too long
        {"x.tar.txt", false, "Text", "ico_txt", ""},
        {"docs.html", true, "", "ico_dir", ""},                 // a folder is never typed
        // Rows added after the original table, with their own icons.
        {"game.wasm", false, "WebAssembly", "ico_wasm", ""},
        {"main.mjs", false, "Javascript", "ico_js", ""},
        {"font.woff2", false, "Font", "ico_font", ""},
        {"sky.ktx2", false, "Texture", "ico_tex", ""},
        {"ship.glb", false, "3D Model", "ico_3d", ""},
        {"game.pck", false, "Data", "ico_data", ""},
        {"cover.webp", false, "Image", "ico_pic", ""},
        {"page.xhtml", false, "HTML", "ico_html", " hilight"},
        {"app.webmanifest", false, "JSON", "ico_js", ""},
        // A compressed web asset shows the category of the asset; other compressed files stay archives.
        {"game.wasm.br", false, "WebAssembly", "ico_wasm", ""},
        {"Build.Framework.JS.GZ", false, "Javascript", "ico_js", ""},
        {"game.data.unityweb", false, "Data", "ico_data", ""},
        {"logo.svg.gz", false, "Image", "ico_pic", ""},
        {"archive.tar.gz", false, "Archive", "ico_zip", ""},
        {"dump.sql.br", false, "Archive", "ico_zip", ""},
        {"odd.unityweb", false, "Data", "ico_data", ""},
    };
    for (const kind_case& c : cases) {
        listing_kind kind;
        choose_listing_kind(make_entry(c.name, c.folder), &kind);
        EXPECT_STREQ(kind.type, c.type) << c.name;
        EXPECT_STREQ(kind.icon, c.icon) << c.name;
        EXPECT_STREQ(kind.row_suffix, c.row_suffix) << c.name;
    }
}

TEST(listing_texts, local_folder_and_title) {
    struct folder_case {
        const char* path;
        const char* local;
        const char* title;
    };
    const folder_case cases[] = {
        {"/srv/www/tours/", "/srv/www/tours/", "tours"},
        {"/srv//www\\\\tours", "/srv/www/tours/", "tours"},
        {"C:/", "C:/", "C:"},
        {"/", "/", ""},
        {"", "/", ""},
        {"relative/dir", "relative/dir/", "dir"},
    };
    for (const folder_case& c : cases) {
        char local[max_path_length];
        char title[listing_title_size];
        format_local_folder(c.path, local, sizeof local, title, sizeof title, posix_names);
        EXPECT_STREQ(local, c.local) << c.path;
        EXPECT_STREQ(title, c.title) << c.path;
    }
}

TEST(listing_texts, local_folder_where_backslash_separates) {
    struct folder_case {
        const char* path;
        const char* local;
        const char* title;
    };
    const folder_case cases[] = {
        {"C:/Users/anna/tours", "C:\\Users\\anna\\tours\\", "tours"},
        {"//host/share//a\\b/", "\\host\\share\\a\\b\\", "b"},
        {"", "\\", ""},
    };
    for (const folder_case& c : cases) {
        char local[max_path_length];
        char title[listing_title_size];
        format_local_folder(c.path, local, sizeof local, title, sizeof title, windows_names);
        EXPECT_STREQ(local, c.local) << c.path;
        EXPECT_STREQ(title, c.title) << c.path;
    }
}

TEST(listing_texts, local_folder_and_title_cut_to_their_buffers) {
    std::string long_name(400, 'x');
    std::string path = "/base/" + long_name + "/";
    char local[64];
    char title[listing_title_size];
    format_local_folder(path.c_str(), local, sizeof local, title, sizeof title, posix_names);
    EXPECT_EQ(std::strlen(local), 63u);
    EXPECT_EQ(local[62], '/');
    EXPECT_EQ(std::string(title), std::string(56, 'x'));

    char big_local[max_path_length];
    format_local_folder(path.c_str(), big_local, sizeof big_local, title, sizeof title, posix_names);
    EXPECT_EQ(std::string(title), std::string(255, 'x'));

    // A cut never leaves half of a UTF-8 character behind.
    std::string accents = "/";
    for (int i = 0; i < 200; ++i) accents += "\xc3\xa9";
    accents += "/";
    format_local_folder(accents.c_str(), big_local, sizeof big_local, title, sizeof title, posix_names);
    EXPECT_EQ(std::strlen(title), 254u);
    char tiny[8];
    format_local_folder(accents.c_str(), tiny, sizeof tiny, title, sizeof title, posix_names);
    EXPECT_STREQ(tiny, "/\xc3\xa9\xc3\xa9/");
}

TEST(listing_texts, location_breadcrumb) {
    struct location_case {
        const char* uri;
        const char* html;
    };
    const location_case cases[] = {
        {"/", "/"},
        {"/docs/", "/<a href='/docs/'>docs</a>/"},
        {"/docs/img/", "/<a href='/docs/'>docs</a>/<a href='/docs/img/'>img</a>/"},
        {"/a/b", "/<a href='/a/'>a</a>/b"},
        {"/my docs/", "/<a href='/my%20docs/'>my docs</a>/"},
        {"/C# notes/<b>&'x'/",
         "/<a href='/C%23%20notes/'>C# notes</a>/<a href='/C%23%20notes/%3cb%3e%26%27x%27/'>&lt;b&gt;&amp;&#39;x&#39;</a>/"},
    };
    for (const location_case& c : cases) {
        char html[listing_location_size];
        format_location(c.uri, html, sizeof html);
        EXPECT_STREQ(html, c.html) << c.uri;
    }
}

// Strips the tags: what the reader sees of the breadcrumb.
std::string visible_text(const std::string& html) {
    std::string text;
    bool in_tag = false;
    for (char c : html) {
        if (c == '<') in_tag = true;
        else if (c == '>') in_tag = false;
        else if (!in_tag) text += c;
    }
    return text;
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(listing_texts, deep_location_keeps_the_text_and_drops_the_deepest_links) {
    std::string uri = "/";
    for (int i = 0; i < 60; ++i) uri += std::string(50, static_cast<char>('a' + i % 26)) + "/";
    char html[listing_location_size];
    format_location(uri.c_str(), html, sizeof html);
    std::string result = html;
    EXPECT_LT(result.size(), sizeof html);
    EXPECT_EQ(visible_text(result), uri);
    size_t links = count_of(result, "<a href=");
    EXPECT_GT(links, 3u);
    EXPECT_LT(links, 60u);
    EXPECT_EQ(count_of(result, "</a>"), links);
    EXPECT_EQ(result.substr(0, 64), "/<a href='/" + std::string(50, 'a') + "/'>");
    // Links come from the top: the last segment has none.
    EXPECT_EQ(result.substr(result.size() - 52), "/" + std::string(50, 'a' + 59 % 26) + "/");
}

TEST(listing_texts, location_text_longer_than_its_buffer_is_cut_cleanly) {
    std::string uri = "/" + std::string(3000, '&') + "/";
    char html[listing_location_size];
    format_location(uri.c_str(), html, sizeof html);
    std::string result = html;
    EXPECT_EQ(result.find("<a"), std::string::npos);
    EXPECT_EQ(result.size(), 1 + 5 * ((sizeof html - 2) / 5));  // whole "&amp;" pieces only
    EXPECT_EQ(result.substr(result.size() - 5), "&amp;");

    std::string accents = "/";
    for (int i = 0; i < 10; ++i) accents += "\xc3\xa9";
    char small[8];
    format_location(accents.c_str(), small, sizeof small);
    EXPECT_STREQ(small, "/\xc3\xa9\xc3\xa9\xc3\xa9");
}

// ---------------------------------------------------------------------------------------------

TEST(listing_rows, names_are_escaped_and_links_encoded) {
    listing_entry file = make_entry("a&b <c>.txt", false, 1536, 86400 * 365);
    char row[4096];
    int length = format_listing_row(row, sizeof row, "/my%20docs/", file);
    std::string expected =
        "<tr class=\"tr_item\"><td class=\"td_icon\"><div class=\"icon ico_txt\"></div></td>"
        "<td class=\"td_name\"><a href=\"/my%20docs/a%26b%20%3cc%3e.txt\">a&amp;b &lt;c&gt;.txt</a></td>"
        "<td class=\"td_type\">Text</td><td class=\"td_size\">1.5k</td><td class=\"td_date\">" +
        local_time_text(86400 * 365) + "</td></tr>\n";
    EXPECT_EQ(std::string(row), expected);
    EXPECT_EQ(length, static_cast<int>(expected.size()));

    listing_entry folder = make_entry("\"quoted\" & 'C# notes'", true, 4096, 0);
    format_listing_row(row, sizeof row, "/", folder);
    EXPECT_EQ(std::string(row),
              "<tr class=\"tr_item\"><td class=\"td_icon\"><div class=\"icon ico_dir\"></div></td>"
              "<td class=\"td_name\"><a href=\"/%22quoted%22%20%26%20%27C%23%20notes%27/\">"
              "&quot;quoted&quot; &amp; &#39;C# notes&#39;</a></td><td class=\"td_type\"></td>"
              "<td class=\"td_size\">&nbsp;</td><td class=\"td_date\">" +
                  local_time_text(0) + "</td></tr>\n");

    // An extension with markup is escaped in the Type column too.
    listing_entry odd = make_entry("x.<b>", false, 1, 0);
    format_listing_row(row, sizeof row, "/", odd);
    EXPECT_NE(std::string(row).find("<td class=\"td_type\">&lt;b&gt;</td>"), std::string::npos);
    EXPECT_EQ(std::string(row).rfind("<tr class=\"tr_item\">", 0), 0u);
}

TEST(listing_rows, html_rows_are_highlighted_and_a_short_buffer_reports_the_length) {
    listing_entry page = make_entry("index.html", false, 10, 0);
    char row[4096];
    int full = format_listing_row(row, sizeof row, "/", page);
    EXPECT_EQ(std::string(row).rfind("<tr class=\"tr_item hilight\"><td class=\"td_icon\"><div class=\"icon ico_html\">", 0),
              0u);
    char small[16];
    EXPECT_EQ(format_listing_row(small, sizeof small, "/", page), full);
    EXPECT_EQ(std::strlen(small), 15u);
}

// ---------------------------------------------------------------------------------------------

TEST(listing_array_growth, doubles_from_256_and_owns_its_names) {
    listing_array array;
    EXPECT_EQ(array.capacity, 128u);
    std::vector<std::string> names;
    for (int i = 0; i < 600; ++i) names.push_back("file" + std::to_string(i) + ".png");
    std::vector<size_t> capacities;
    for (std::string& name : names) {
        listing_entry entry = make_entry(name.c_str(), false, 7, 9);
        add_listing_entry(&entry, &array);
        if (capacities.empty() || capacities.back() != array.capacity) capacities.push_back(array.capacity);
    }
    EXPECT_EQ(capacities, (std::vector<size_t>{256, 512, 1024}));
    ASSERT_EQ(array.count, 600u);
    for (size_t i = 0; i < array.count; ++i) {
        EXPECT_STREQ(array.entries[i].name, names[i].c_str());
        EXPECT_NE(array.entries[i].name, names[i].c_str());
        EXPECT_EQ(array.entries[i].info.size, 7);
        EXPECT_GE(array.entries[i].type_row, 0);
    }
    clear_listing_array(&array);
    EXPECT_EQ(array.entries, nullptr);
    EXPECT_EQ(array.count, 0u);
    EXPECT_EQ(array.capacity, 128u);
}

}  // namespace

TEST(listing_dot_paths, a_part_that_begins_with_a_dot_but_well_known_at_the_top) {
    struct row {
        const char* uri;
        bool dot;
    };
    const row rows[] = {
        {"/", false},
        {"*", false},
        {"", false},
        {"/index.html", false},
        {"/a.b/c.", false},
        {"/.env", true},
        {"/.git/config", true},
        {"/.git/", true},
        {"/docs/.env", true},
        {"/docs/.hidden/page.html", true},
        {"/a\\.env", true},  // request paths take either separator
        {"//.env", true},
        {"/.well-known/assetlinks.json", false},
        {"/.well-known/", false},
        {"/.well-known", false},
        {"//.well-known/x", false},
        {"/.well-known/.secret", true},
        {"/docs/.well-known/x", true},
        {"/.WELL-KNOWN/x", true},
        {"/.well-knownx/y", true},
        {"/.well-know/y", true},
    };
    for (const row& r : rows) EXPECT_EQ(names_dot_part(r.uri), r.dot) << r.uri;
}

namespace {

// The size column as the C library formats it, the reference for the formatter's own arithmetic.
std::string printf_size_text(int64_t size) {
    char text[64];
    if (size < 1024) {
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(size));
    } else if (size < 1048576) {
        std::snprintf(text, sizeof text, "%.1fk", static_cast<double>(size) / 1024.0);
    } else if (size < 1073741824) {
        std::snprintf(text, sizeof text, "%.1fM", static_cast<double>(size) / 1048576.0);
    } else {
        std::snprintf(text, sizeof text, "%.1fG", static_cast<double>(size) / 1073741824.0);
    }
    return text;
}

}  // namespace

TEST(listing_texts, size_texts_round_as_the_c_library_does) {
    // Every tenth's boundary and tie of the kilobyte range, the megabyte range's edges and ties,
    // and the short buffer.
    std::vector<int64_t> sizes = {-1, -1024, 0, 9, 10, 999, 1023, 1048575, 1048576, 1073741823, 1073741824};
    for (int64_t size = 1024; size < 1048576; size += 51) sizes.push_back(size);
    for (int64_t size = 1024; size < 8 * 1024; ++size) sizes.push_back(size);
    for (int64_t tenth = 10; tenth < 10240; tenth += 7) {
        for (int64_t step = -2; step <= 2; ++step) sizes.push_back(tenth * 1048576 / 10 + 52428 + step);
    }
    for (int64_t size : sizes) {
        char text[listing_field_size];
        format_size_text(size, text, sizeof text);
        ASSERT_EQ(text, printf_size_text(size)) << size;
    }
    char short_text[4];
    format_size_text(1048575, short_text, sizeof short_text);
    EXPECT_STREQ(short_text, "102");
}
