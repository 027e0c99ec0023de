// The built-in stylesheet: when the hook hands it out, which variant, and what the text carries.
#include "launcher/stylesheet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/request/request.h"
#include "engine/server.h"
#include "platform/system.h"

using namespace zelvio;
using namespace zelvio::engine;

namespace {

constexpr const char* site_path = "/srv/site/zelviotestingserver.css";

struct request_fixture {
    std::string uri = "/zelviotestingserver.css";
    std::vector<std::pair<std::string, std::string>> headers;
    http_request request{};

    const http_request* build() {
        request = http_request{};
        request.method = "GET";
        request.uri = uri.data();
        request.header_count = static_cast<int>(headers.size());
        for (size_t i = 0; i < headers.size(); ++i) {
            request.headers[i] = {headers[i].first.c_str(), headers[i].second.c_str()};
        }
        return &request;
    }
};

std::string_view builtin() { return {builtin_stylesheet, builtin_stylesheet_length}; }

size_t count_of(std::string_view text, std::string_view what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) {
        ++count;
    }
    return count;
}

TEST(choose_stylesheet, serves_only_the_top_level_url_with_a_matching_path) {
    struct path_case {
        const char* uri;
        const char* path;
        bool served;
    };
    const path_case cases[] = {
        {"/zelviotestingserver.css", site_path, true},
        {"/zelviotestingserver.css", "/zelviotestingserver.css", true},  // 24 characters: just enough
        {"/zelviotestingserver.css", "zelviotestingserver.css", false},  // 23: nothing before the name
        {"/zelviotestingserver.css", "css", false},
        {"/zelviotestingserver.css", "", false},
        {"/zelviotestingserver.css", "/srv/site/ZelvioTestingServer.css", false},
        {"/zelviotestingserver.css", "/srv/site/zelviotestingserver.css.bak", false},
        {"/sub/zelviotestingserver.css", "/srv/site/sub/zelviotestingserver.css", false},
        {"/ZelvioTestingServer.css", "/srv/site/ZelvioTestingServer.css", false},
        {"/ZelvioTestingServer.css", site_path, false},
        {"/zelviotestingserver.css/", site_path, false},
        {"/", site_path, false},
    };
    for (const path_case& c : cases) {
        request_fixture fixture;
        fixture.uri = c.uri;
        size_t size = 12345;
        const char* text = choose_stylesheet(fixture.build(), c.path, &size);
        EXPECT_EQ(text != nullptr, c.served) << c.uri << " " << c.path;
        EXPECT_EQ(size, c.served ? builtin_stylesheet_length : 12345u) << c.uri << " " << c.path;
    }
}

TEST(choose_stylesheet, the_query_string_is_not_part_of_the_uri) {
    // The request parser has already split "?x=1" off into the query.
    request_fixture fixture;
    const http_request* request = fixture.build();
    fixture.request.query = "x=1";
    size_t size = 0;
    EXPECT_EQ(choose_stylesheet(request, site_path, &size), builtin_stylesheet);
    EXPECT_EQ(size, builtin_stylesheet_length);
}

TEST(choose_stylesheet, missing_pieces_decline_without_touching_the_size) {
    request_fixture fixture;
    size_t size = 7;
    EXPECT_EQ(choose_stylesheet(nullptr, site_path, &size), nullptr);
    EXPECT_EQ(choose_stylesheet(fixture.build(), nullptr, &size), nullptr);
    fixture.build();
    fixture.request.uri = nullptr;
    EXPECT_EQ(choose_stylesheet(&fixture.request, site_path, &size), nullptr);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(choose_stylesheet(fixture.build(), site_path, nullptr), builtin_stylesheet);
}

TEST(choose_stylesheet, firefox_from_version_21_gets_the_unprefixed_variant) {
    struct agent_case {
        const char* user_agent;
        bool unprefixed;
    };
    const agent_case cases[] = {
        {"Mozilla/5.0 (X11; Linux x86_64; rv:20.0) Gecko/20100101 Firefox/20.0", false},
        {"Mozilla/5.0 (X11; Linux x86_64; rv:21.0) Gecko/20100101 Firefox/21.0", true},
        {"Mozilla/5.0 (Windows NT 10.0; rv:115.0) Gecko/20100101 Firefox/115.0", true},
        {"Mozilla/5.0 Firefox/3.6", false},
        {"Mozilla/5.0 Firefox/", false},
        {"Mozilla/5.0 Firefox/x21", false},
        {"Firefox/99999999999999999999999999", true},  // saturates instead of overflowing
        {"Mozilla/5.0 firefox/115.0", false},
        {"Mozilla/5.0 (Macintosh) AppleWebKit/605.1.15 Version/17.0 Safari/605.1.15", false},
        {"", false},
    };
    for (const agent_case& c : cases) {
        request_fixture fixture;
        fixture.headers = {{"Host", "localhost"}, {"User-Agent", c.user_agent}};
        size_t size = 0;
        const char* text = choose_stylesheet(fixture.build(), site_path, &size);
        EXPECT_EQ(text, c.unprefixed ? firefox_stylesheet() : builtin_stylesheet) << c.user_agent;
        EXPECT_EQ(size, builtin_stylesheet_length) << c.user_agent;
    }
}

TEST(choose_stylesheet, only_an_exact_user_agent_among_the_first_eight_headers_counts) {
    const std::string firefox = "Mozilla/5.0 Firefox/115.0";
    request_fixture fixture;
    for (int i = 0; i < 7; ++i) fixture.headers.push_back({"X-Filler-" + std::to_string(i), "1"});

    fixture.headers.push_back({"User-Agent", firefox});  // eighth
    EXPECT_EQ(choose_stylesheet(fixture.build(), site_path, nullptr), firefox_stylesheet());

    fixture.headers.insert(fixture.headers.begin() + 7, {"X-Filler-7", "1"});  // now ninth
    EXPECT_EQ(choose_stylesheet(fixture.build(), site_path, nullptr), builtin_stylesheet);

    for (const char* spelling : {"user-agent", "USER-AGENT", "User-agent", "User-Agent "}) {
        request_fixture lower;
        lower.headers = {{spelling, firefox}};
        EXPECT_EQ(choose_stylesheet(lower.build(), site_path, nullptr), builtin_stylesheet) << spelling;
    }

    // The first exact match decides, even when a later one would say otherwise.
    request_fixture twice;
    twice.headers = {{"User-Agent", "curl/8.0"}, {"User-Agent", firefox}};
    EXPECT_EQ(choose_stylesheet(twice.build(), site_path, nullptr), builtin_stylesheet);
}

TEST(serve_stylesheet, reads_the_request_of_the_connection) {
    size_t size = 0;
    EXPECT_EQ(serve_stylesheet(nullptr, site_path, &size), nullptr);

    auto conn = std::make_unique<connection>();
    std::string uri = "/zelviotestingserver.css";
    conn->request.uri = uri.data();
    EXPECT_EQ(serve_stylesheet(conn.get(), site_path, &size), builtin_stylesheet);
    EXPECT_EQ(size, builtin_stylesheet_length);
    conn->request.uri = nullptr;
    EXPECT_EQ(serve_stylesheet(conn.get(), site_path, &size), nullptr);
}

TEST(firefox_stylesheet, blanks_each_moz_prefix_and_nothing_else) {
    const std::string_view variant(firefox_stylesheet(), std::strlen(firefox_stylesheet()));
    ASSERT_EQ(variant.size(), builtin_stylesheet_length);
    EXPECT_EQ(count_of(builtin(), "-moz-"), 3u);
    EXPECT_EQ(count_of(variant, "-moz-"), 0u);

    std::string expected(builtin());
    for (size_t at = expected.find("-moz-"); at != std::string::npos; at = expected.find("-moz-", at)) {
        expected.replace(at, 5, "     ");
    }
    EXPECT_EQ(variant, expected);
    // The three prefixed declarations become their unprefixed forms.
    EXPECT_EQ(count_of(builtin(), "-moz-box-shadow:"), 2u);
    EXPECT_EQ(count_of(builtin(), "-moz-border-radius:"), 1u);
}

TEST(firefox_stylesheet, is_made_once_for_all_threads) {
    constexpr int thread_count = 8;
    const char* seen[thread_count] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < thread_count; ++i) {
        threads.emplace_back([&seen, i] { seen[i] = firefox_stylesheet(); });
    }
    for (std::thread& t : threads) t.join();
    for (const char* text : seen) EXPECT_EQ(text, seen[0]);
    EXPECT_EQ(firefox_stylesheet(), seen[0]);
    EXPECT_NE(seen[0], builtin_stylesheet);
}

// ------------------------------------------------------------------------------------------------
// The text itself.

TEST(builtin_stylesheet, is_one_line_of_printable_ascii_of_the_expected_size) {
    EXPECT_EQ(std::strlen(builtin_stylesheet), builtin_stylesheet_length);  // no stray terminator
    EXPECT_GE(builtin_stylesheet_length, 8000u);
    EXPECT_LE(builtin_stylesheet_length, 32000u);
    for (size_t i = 0; i < builtin_stylesheet_length; ++i) {
        const unsigned char ch = static_cast<unsigned char>(builtin_stylesheet[i]);
        ASSERT_TRUE(ch >= 0x20 && ch < 0x7F) << "byte " << static_cast<int>(ch) << " at " << i;
    }
}

bool is_name_char(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
           ch == '-';
}

// A selector for exactly this class, not merely a longer name that starts with it.
bool has_class_selector(std::string_view css, std::string_view name) {
    const std::string needle = "." + std::string(name);
    for (size_t at = css.find(needle); at != std::string_view::npos; at = css.find(needle, at + 1)) {
        const size_t end = at + needle.size();
        if (end < css.size() && !is_name_char(css[end])) return true;
    }
    return false;
}

TEST(builtin_stylesheet, styles_every_class_the_listing_page_writes) {
    const char* page_classes[] = {"page", "pageinner", "head1", "head2", "head3", "loc_server", "loc_local",
                                  "home", "listingcontainer", "listing", "th_name", "th_type", "th_size",
                                  "th_date", "tr_item", "td_icon", "td_name", "td_type", "td_size", "td_date",
                                  "icon", "hilight", "sort", "sort_dn", "sort_up", "notes"};
    const char* icon_classes[] = {"ico_dir", "ico_pdir", "ico_def", "ico_html", "ico_css", "ico_xml",
                                  "ico_js", "ico_img", "ico_pic", "ico_txt", "ico_snd", "ico_pdf",
                                  "ico_mov", "ico_doc", "ico_zip", "ico_swf", "ico_wasm", "ico_font",
                                  "ico_tex", "ico_3d", "ico_data"};
    for (const char* name : page_classes) EXPECT_TRUE(has_class_selector(builtin(), name)) << name;
    for (const char* name : icon_classes) EXPECT_TRUE(has_class_selector(builtin(), name)) << name;
}

// The icon column is the one difference between the builds' stylesheets.
TEST(builtin_stylesheet, icon_column_width_is_the_builds_own) {
    const char* expected = zelvio::windows_build ? ".td_icon{width:0.1%;" : ".td_icon{width:2.5%;";
    EXPECT_NE(builtin().find(expected), std::string::npos);
}

TEST(builtin_stylesheet, keeps_its_rules_in_order) {
    // The later rules rely on overriding the earlier ones (".icon" then ".ico_*", ".sort" then
    // ".sort_dn"), so their order matters.
    const char* selectors[] = {"body{", ".page{", ".pageinner{", ".head1{", ".notes{", ".head2{", ".head3{",
                               ".loc_server,.loc_server a{", ".loc_local{", ".home{", ".listingcontainer{",
                               ".listing{", "table.listing th,table.listing td{",
                               "table th a,table th a:hover{", "table td a,table td a:hover{",
                               ".th_name,.th_type,.th_size,.th_date{", ".td_icon{",
                               ".td_name,.td_type,.td_size,.td_date{", ".icon{", ".ico_dir{", ".ico_pdir{",
                               ".hilight,.hilight td{", ".hilight td a,.hilight td a:hover{",
                               "table tr.tr_item:hover{", ".ico_def{", ".ico_swf{", ".ico_css{", ".ico_xml{",
                               ".ico_txt{", ".ico_js{", ".ico_zip{", ".ico_img{", ".ico_pic{", ".ico_mov{",
                               ".ico_snd{", ".ico_pdf{", ".ico_doc{", ".ico_wasm{", ".ico_font{", ".ico_tex{",
                               ".ico_3d{", ".ico_data{", ".ico_html{", ".sort{", ".sort_dn{",
                               ".sort_up{"};
    size_t previous = 0;
    for (const char* selector : selectors) {
        const size_t at = builtin().find(selector);
        ASSERT_NE(at, std::string_view::npos) << selector;
        EXPECT_GE(at, previous) << selector;
        previous = at;
    }
}

// --- the embedded images ---

std::vector<uint8_t> decode_base64(std::string_view text, bool* ok) {
    auto value = [](char ch) -> int {
        if (ch >= 'A' && ch <= 'Z') return ch - 'A';
        if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
        if (ch >= '0' && ch <= '9') return ch - '0' + 52;
        if (ch == '+') return 62;
        if (ch == '/') return 63;
        return -1;
    };
    std::vector<uint8_t> out;
    *ok = text.size() % 4 == 0;
    uint32_t bits = 0;
    int count = 0;
    for (size_t i = 0; i < text.size() && *ok; ++i) {
        if (text[i] == '=') {
            *ok = i + 2 >= text.size();  // padding only at the end
            continue;
        }
        const int v = value(text[i]);
        if (v < 0) *ok = false;
        bits = (bits << 6) | static_cast<uint32_t>(v < 0 ? 0 : v);
        if (++count == 4) {
            out.push_back(static_cast<uint8_t>(bits >> 16));
            out.push_back(static_cast<uint8_t>(bits >> 8));
            out.push_back(static_cast<uint8_t>(bits));
            bits = 0;
            count = 0;
        }
    }
    if (count == 2) out.push_back(static_cast<uint8_t>(bits >> 4));
    if (count == 3) {
        out.push_back(static_cast<uint8_t>(bits >> 10));
        out.push_back(static_cast<uint8_t>(bits >> 2));
    }
    return out;
}

uint32_t big_endian(const std::vector<uint8_t>& bytes, size_t at) {
    return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) | (uint32_t{bytes[at + 2]} << 8) |
           uint32_t{bytes[at + 3]};
}

TEST(builtin_stylesheet, each_image_is_a_png_of_its_size) {
    const std::string_view css = builtin();
    const std::string_view marker = "url(data:image/png;base64,";
    std::set<std::string> selectors_seen;
    int images = 0;
    for (size_t at = css.find(marker); at != std::string_view::npos; at = css.find(marker, at + 1)) {
        ++images;
        const size_t rule_start = css.rfind('}', at) == std::string_view::npos ? 0 : css.rfind('}', at) + 1;
        const std::string selector(css.substr(rule_start, css.find('{', rule_start) - rule_start));
        EXPECT_TRUE(selectors_seen.insert(selector).second) << "two images for " << selector;

        const size_t data_start = at + marker.size();
        const size_t data_end = css.find(')', data_start);
        ASSERT_NE(data_end, std::string_view::npos) << selector;
        bool ok = false;
        const std::vector<uint8_t> png = decode_base64(css.substr(data_start, data_end - data_start), &ok);
        ASSERT_TRUE(ok) << selector;
        ASSERT_GE(png.size(), 8u + 25u + 12u) << selector;
        static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        EXPECT_EQ(std::memcmp(png.data(), signature, 8), 0) << selector;
        EXPECT_EQ(big_endian(png, 8), 13u) << selector;
        EXPECT_EQ(std::memcmp(png.data() + 12, "IHDR", 4), 0) << selector;
        EXPECT_EQ(std::memcmp(png.data() + png.size() - 8, "IEND", 4), 0) << selector;

        uint32_t width = 16, height = 16;
        if (selector == ".home") width = height = 24;
        if (selector == ".sort_dn" || selector == ".sort_up") width = 10, height = 6;
        EXPECT_EQ(big_endian(png, 16), width) << selector;
        EXPECT_EQ(big_endian(png, 20), height) << selector;
    }
    // home, the default file, folder, parent folder, eighteen file types and two arrows
    EXPECT_EQ(images, 24);
    for (const char* selector : {".home", ".icon", ".ico_dir", ".ico_pdir", ".ico_html", ".ico_swf",
                                 ".sort_dn", ".sort_up"}) {
        EXPECT_EQ(selectors_seen.count(selector), 1u) << selector;
    }
}

}  // namespace
