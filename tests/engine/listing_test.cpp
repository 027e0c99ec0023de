// Directory listings served by a real server on 127.0.0.1: the whole page, links and escaping,
// hidden entries, the parent row, sort choices (also from several clients at once), folders that
// cannot be read, entries whose status fails, and names and paths at their limits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/context.h"
#include "engine/request/listing.h"
#include "engine/request/listing_cache.h"
#include "engine/request/request.h"
#include "support/test_support.h"

using namespace zelvio;
using namespace zelvio::engine;

namespace {

constexpr int64_t fixed_time = 1700000000;  // 2023-11-14 UTC

std::string local_date(int64_t seconds) {
    struct tm local {};
    char text[64] = "";
    if (to_local_time(seconds, &local)) std::strftime(text, sizeof text, "%Y-%m-%d&nbsp;%H:%M", &local);
    return text;
}

void set_time(const std::string& path, int64_t seconds) {
    timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string get(int port, const std::string& target) {
    return ::exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

std::string row(const std::string& suffix, const std::string& icon, const std::string& href,
                const std::string& text, const std::string& type, const std::string& size,
                const std::string& date) {
    return "<tr class=\"tr_item" + suffix + "\"><td class=\"td_icon\"><div class=\"icon " + icon +
           "\"></div></td><td class=\"td_name\"><a href=\"" + href + "\">" + text +
           "</a></td><td class=\"td_type\">" + type + "</td><td class=\"td_size\">" + size +
           "</td><td class=\"td_date\">" + date + "</td></tr>\n";
}

std::string page_head(const std::string& title, const std::string& location, const std::string& local,
                      const char* markers[4]) {
    return "<!DOCTYPE html>\n<html>\n<head>\n<title>" + title +
           "</title>\n<meta name=\"viewport\" content=\"width=768, initial-scale=1\" />\n"
           "<link rel=\"stylesheet\" type=\"text/css\" href=\"/zelviotestingserver.css\" />\n</head>\n<body>\n"
           "<div class=\"page\">\n<div class=\"pageinner\">\n"
           "<div class=\"head1\">zelvio Testing Server<!-- 1.21.2 --></div>\n<div class=\"head2\">\n"
           "<a href=\"/\"><div class=\"home\"></div></a>\n<div class=\"loc_server\">Location: " +
           location + "</div>\n<div class=\"loc_local\">Local Folder: " + local +
           "</div>\n</div>\n<div class=\"head3\"></div>\n<div class=\"listingcontainer\">\n<table class=\"listing\">\n"
           "<tr><th class=\"th_name\" colspan=\"2\"><a href=\"?sort=name\">Name</a><div class=\"sort" +
           markers[0] +
           "\"></div></th><th class=\"th_type\"><a href=\"?sort=type\">Type</a><div class=\"sort" + markers[1] +
           "\"></div></th><th class=\"th_size\"><a href=\"?sort=size\">Size</a><div class=\"sort" + markers[2] +
           "\"></div></th><th class=\"th_date\"><div class=\"sort" + markers[3] +
           "\"></div><a href=\"?sort=date\">Last&nbsp;Modified</a></th></tr>\n";
}

constexpr char page_end[] = "</table>\n</div>\n</div>\n</div>\n</body>\n</html>";

struct listed {
    std::string href;
    std::string text;
};

std::vector<listed> listed_rows(const std::string& body) {
    static const std::regex link(R"re(<td class="td_name"><a href="([^"]*)">([^<]*)</a>)re");
    std::vector<listed> rows;
    for (std::sregex_iterator it(body.begin(), body.end(), link), end; it != end; ++it) {
        rows.push_back({(*it)[1].str(), (*it)[2].str()});
    }
    return rows;
}

std::vector<std::string> listed_names(const std::string& body) {
    std::vector<std::string> names;
    for (const listed& r : listed_rows(body)) {
        if (r.text != "Parent directory") names.push_back(r.text);
    }
    return names;
}

std::string current_order(server_context* ctx) {
    std::lock_guard<std::mutex> guard(ctx->sort_order_lock);
    return std::string(ctx->listing_sort_order);
}

// The fixture folder: several types, a folder with a space, hidden files, names that need escaping.
// The password-file names are hidden but protect nothing (only ".htpasswd" itself does).
void fill_fixture(const temp_folder& root) {
    const std::map<std::string, size_t> files = {
        {"page.html", 10},     {"style.css", 20},    {"song.mp3", 1536},  {"photo.PNG", 2 * 1048576},
        {"photo.JPEG", 1023},  {"data.xyz", 1024},   {"README", 5},       {"setup.exe", 6},
        {"a&b <c>.txt", 7},    {"C# notes", 8},      {"100%.png", 9},     {"\"quoted\"", 11},
        {".DS_Store", 1},      {"backup.HTPASSWD", 1}, {"users.htpasswd", 1}, {"secret.key", 1},
    };
    for (const auto& [name, size] : files) set_time(root.write(name, std::string(size, 'x')), fixed_time);
    set_time(root.write("my docs/inside.txt", "in"), fixed_time);
    set_time(root.make_folder("my docs"), fixed_time);
    set_time(root.write("docs/img/pic.gif", "GIF"), fixed_time);
    set_time(root.make_folder("docs/img"), fixed_time);
    set_time(root.make_folder("docs"), fixed_time);
}

class listing_page : public ::testing::Test {
protected:
    listing_page() : server({"hide_files_patterns", "**.key$"}) { fill_fixture(server.root()); }
    test_server server;
};

TEST_F(listing_page, whole_page_of_the_root_folder) {
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    set_listing_sort_order(server.context(), "ndtdddsd");
    http_answer answer = parse_answer(get(server.port(), "/"));
    ASSERT_TRUE(answer.valid);
    EXPECT_EQ(answer.head, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n\r\n");

    const std::string& root = server.root().path();
    std::string title = std::filesystem::path(root).filename().string();
    const char* markers[4] = {" sort_dn", "", "", ""};
    std::string date = local_date(fixed_time);
    std::string expected = page_head(title, "/", root + "/", markers) +
                           row("", "ico_dir", "/docs/", "docs", "", "&nbsp;", date) +
                           row("", "ico_dir", "/my%20docs/", "my docs", "", "&nbsp;", date) +
                           row("", "ico_def", "/%22quoted%22", "&quot;quoted&quot;", "", "11", date) +
                           row("", "ico_pic", "/100%25.png", "100%.png", "Image", "9", date) +
                           row("", "ico_txt", "/a%26b%20%3cc%3e.txt", "a&amp;b &lt;c&gt;.txt", "Text", "7", date) +
                           row("", "ico_def", "/C%23%20notes", "C# notes", "", "8", date) +
                           row("", "ico_def", "/data.xyz", "data.xyz", "xyz", "1.0k", date) +
                           row(" hilight", "ico_html", "/page.html", "page.html", "HTML", "10", date) +
                           row("", "ico_img", "/photo.JPEG", "photo.JPEG", "Image", "1023", date) +
                           row("", "ico_pic", "/photo.PNG", "photo.PNG", "Image", "2.0M", date) +
                           row("", "ico_def", "/README", "README", "", "5", date) +
                           row("", "ico_def", "/setup.exe", "setup.exe", "Application", "6", date) +
                           row("", "ico_snd", "/song.mp3", "song.mp3", "Audio", "1.5k", date) +
                           row("", "ico_css", "/style.css", "style.css", "CSS", "20", date) + page_end;
    EXPECT_EQ(answer.body, expected);
}

TEST_F(listing_page, every_link_reaches_what_it_names) {
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    std::vector<listed> rows = listed_rows(parse_answer(get(server.port(), "/")).body);
    ASSERT_EQ(rows.size(), 14u);
    for (const listed& r : rows) {
        http_answer answer = parse_answer(get(server.port(), r.href));
        EXPECT_EQ(answer.status, 200) << r.href;
    }
    EXPECT_EQ(parse_answer(get(server.port(), "/C%23%20notes")).body, std::string(8, 'x'));
}

TEST_F(listing_page, parent_row_and_location_below_the_root) {
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    std::string body = parse_answer(get(server.port(), "/docs/img/")).body;
    EXPECT_NE(body.find("<title>img</title>"), std::string::npos);
    EXPECT_NE(body.find("<div class=\"loc_server\">Location: /<a href='/docs/'>docs</a>/<a href='/docs/img/'>img</a>/</div>"),
              std::string::npos);
    EXPECT_NE(body.find("Local Folder: " + server.root().path() + "/docs/img/</div>"), std::string::npos);
    std::string parent = row("", "ico_pdir", "/docs/img/..", "Parent directory", "&nbsp;", "&nbsp;", "&nbsp;");
    size_t header_end = body.find("</th></tr>\n");
    ASSERT_NE(header_end, std::string::npos);
    EXPECT_EQ(body.substr(header_end + 11, parent.size()), parent);
    EXPECT_NE(body.find("<a href=\"/docs/img/pic.gif\">pic.gif</a>"), std::string::npos);

    std::string folder = parse_answer(get(server.port(), "/my%20docs/")).body;
    EXPECT_NE(folder.find("<a href=\"/my%20docs/..\">Parent directory</a>"), std::string::npos);
    EXPECT_NE(folder.find("Location: /<a href='/my%20docs/'>my docs</a>/</div>"), std::string::npos);
    EXPECT_NE(folder.find("<a href=\"/my%20docs/inside.txt\">inside.txt</a>"), std::string::npos);

    EXPECT_EQ(parse_answer(get(server.port(), "/")).body.find("Parent directory"), std::string::npos);
}

TEST_F(listing_page, hidden_entries_are_not_listed) {
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    std::string body = parse_answer(get(server.port(), "/")).body;
    for (const char* name : {".DS_Store", "HTPASSWD", "users.htpasswd", "secret.key"}) {
        EXPECT_EQ(body.find(name), std::string::npos) << name;
    }
}

TEST_F(listing_page, markup_in_folder_names_is_escaped_everywhere) {
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    server.root().write("<b>&'x'/file.txt", "f");
    std::string body = parse_answer(get(server.port(), "/%3Cb%3E%26'x'/")).body;
    EXPECT_EQ(body.find("<b>"), std::string::npos);
    EXPECT_NE(body.find("<title>&lt;b&gt;&amp;&#39;x&#39;</title>"), std::string::npos);
    EXPECT_NE(body.find("Location: /<a href='/%3cb%3e%26%27x%27/'>&lt;b&gt;&amp;&#39;x&#39;</a>/</div>"),
              std::string::npos);
    EXPECT_NE(body.find("Local Folder: " + server.root().path() + "/&lt;b&gt;&amp;&#39;x&#39;/</div>"),
              std::string::npos);
    EXPECT_NE(body.find("<a href=\"/%3cb%3e%26%27x%27/file.txt\">file.txt</a>"), std::string::npos);
    EXPECT_NE(body.find("<a href=\"/%3cb%3e%26%27x%27/..\">Parent directory</a>"), std::string::npos);
}

TEST_F(listing_page, compressed_builds_sort_with_the_category_of_what_they_hold) {
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    server.root().make_folder("build");
    for (const char* name : {"b.wasm", "backup.tar.gz", "a.wasm.br", "page.html.gz", "c.wasm.gz"}) {
        server.root().write(std::string("build/") + name, "x");
    }
    set_listing_sort_order(server.context(), "tdndddsd");
    std::vector<std::string> names = listed_names(parse_answer(get(server.port(), "/build/")).body);
    EXPECT_EQ(names, (std::vector<std::string>{"backup.tar.gz", "page.html.gz", "a.wasm.br", "c.wasm.gz", "b.wasm"}));
}

TEST_F(listing_page, sort_choices_change_the_server_wide_order) {
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    server_context* ctx = server.context();
    set_listing_sort_order(ctx, "tdndddsd");
    auto markers_of = [](const std::string& body) {
        std::string found;
        for (const char* column : {"name", "type", "size", "date"}) {
            std::smatch m;
            std::regex pattern(std::string("sort=") + column + R"re(">[^<]*</a><div class="sort([^"]*)")re");
            std::regex date_pattern(R"re(<div class="sort([^"]*)"></div><a href="\?sort=date")re");
            bool ok = std::string(column) == "date" ? std::regex_search(body, m, date_pattern)
                                                    : std::regex_search(body, m, pattern);
            found += std::string(column) + ":" + (ok ? m[1].str() : "?") + ";";
        }
        return found;
    };
    std::string body = parse_answer(get(server.port(), "/")).body;
    EXPECT_EQ(markers_of(body), "name:;type: sort_dn;size:;date:;");
    // Folders first, then files by category (Application, Audio, CSS, HTML, Image, Text), files
    // without a point falling in by name where the type key cannot tell them apart.
    std::vector<std::string> names = listed_names(body);
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[0], "docs");
    EXPECT_EQ(names[1], "my docs");

    body = parse_answer(get(server.port(), "/?sort=type")).body;
    EXPECT_EQ(current_order(ctx), "tundddsd");
    EXPECT_EQ(markers_of(body), "name:;type: sort_up;size:;date:;");
    get(server.port(), "/?sort=type");
    EXPECT_EQ(current_order(ctx), "tdndddsd");

    body = parse_answer(get(server.port(), "/?sort=size")).body;
    EXPECT_EQ(current_order(ctx), "sdtdnddd");
    EXPECT_EQ(markers_of(body), "name:;type:;size: sort_dn;date:;");
    std::vector<std::string> by_size = listed_names(body);
    std::vector<std::string> expected = {"docs",      "my docs",  "README",     "setup.exe", "a&amp;b &lt;c&gt;.txt",
                                         "C# notes",  "100%.png", "page.html",  "&quot;quoted&quot;", "style.css",
                                         "photo.JPEG", "data.xyz", "song.mp3",  "photo.PNG"};
    EXPECT_EQ(by_size, expected);

    get(server.port(), "/?sort=SIZE");
    get(server.port(), "/?sort=");
    EXPECT_EQ(current_order(ctx), "sdtdnddd");
    // A later plain listing follows the order another client chose.
    EXPECT_EQ(markers_of(parse_answer(get(server.port(), "/docs/")).body), "name:;type:;size: sort_dn;date:;");
}

// Five files whose names, types, sizes and dates each give a different order: the leading key of a
// page decides its rows completely, so a page sorted by anything but its own copy shows.
TEST(listing_concurrency, pages_are_sorted_by_the_order_they_show) {
    test_server server({"num_threads", "8"});
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    struct file_case {
        const char* name;
        size_t size;
        int64_t offset;
    };
    const file_case files[] = {
        {"b.zip", 300, 400}, {"d.mp3", 100, 100}, {"a.css", 500, 300}, {"e.html", 200, 500}, {"c.txt", 400, 200},
    };
    for (const file_case& f : files) set_time(server.root().write(f.name, std::string(f.size, 'x')), fixed_time + f.offset);
    const std::map<std::string, std::vector<std::string>> ascending = {
        {"name", {"a.css", "b.zip", "c.txt", "d.mp3", "e.html"}},
        {"type", {"b.zip", "d.mp3", "a.css", "e.html", "c.txt"}},
        {"size", {"d.mp3", "e.html", "b.zip", "c.txt", "a.css"}},
        {"date", {"d.mp3", "c.txt", "a.css", "b.zip", "e.html"}},
    };
    static const std::regex marker(R"re(sort=(name|type|size)">[^<]*</a><div class="sort (sort_dn|sort_up)"|<div class="sort (sort_dn|sort_up)"></div><a href="\?sort=(date)")re");

    const char* queries[] = {"?sort=name", "?sort=type", "?sort=size", "?sort=date", "", "?sort=size"};
    std::atomic<int> checked{0};
    std::mutex failures_lock;
    std::vector<std::string> failures;
    std::vector<std::thread> clients;
    for (int t = 0; t < 6; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                std::string body = parse_answer(get(server.port(), std::string("/") + queries[(t + i) % 6])).body;
                std::smatch m;
                std::string problem;
                if (!std::regex_search(body, m, marker)) {
                    problem = "no marker";
                } else {
                    std::string key = m[1].matched ? m[1].str() : m[4].str();
                    std::string direction = m[2].matched ? m[2].str() : m[3].str();
                    std::vector<std::string> expected = ascending.at(key);
                    if (direction == "sort_up") std::reverse(expected.begin(), expected.end());
                    if (listed_names(body) != expected) {
                        problem = "rows not in " + key + " " + direction + " order:";
                        for (const std::string& n : listed_names(body)) problem += " " + n;
                    }
                    size_t markers = 0;
                    for (size_t at = body.find(" sort_"); at != std::string::npos; at = body.find(" sort_", at + 1)) {
                        ++markers;
                    }
                    if (markers != 1) problem = "marker count " + std::to_string(markers);
                }
                if (!problem.empty()) {
                    std::lock_guard<std::mutex> guard(failures_lock);
                    failures.push_back(problem);
                }
                ++checked;
            }
        });
    }
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(checked.load(), 90);
    EXPECT_TRUE(failures.empty()) << failures.size() << " pages, first: " << failures.front();
    std::string order = current_order(server.context());
    ASSERT_EQ(order.size(), 8u);
    std::string keys;
    for (size_t i = 0; i < 8; i += 2) {
        keys += order[i];
        EXPECT_TRUE(order[i + 1] == 'd' || order[i + 1] == 'u') << order;
    }
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, "dnst") << order;
}

// ---------------------------------------------------------------------------------------------

TEST(listing_failures, unreadable_folder_answers_500) {
    if (geteuid() == 0) GTEST_SKIP() << "root opens any folder whatever its mode";
    test_server server;
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    std::string locked = server.root().make_folder("locked");
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    http_answer answer = parse_answer(get(server.port(), "/locked/"));
    chmod(locked.c_str(), 0755);
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.status_line, "HTTP/1.1 500 Cannot open directory");
    EXPECT_EQ(answer.body, "Error 500: Cannot open directory\nError: opendir(" + locked + "): Permission denied");
}

struct captured_output {
    std::string bytes;
};

int64_t capture_send(void* state, const char* data, int64_t length) {
    static_cast<captured_output*>(state)->bytes.append(data, static_cast<size_t>(length));
    return length;
}

int receive_nothing(void*, char*, int) { return 0; }

// A folder removed between the dispatcher's status check and the scan.
TEST(listing_failures, folder_that_vanished_answers_500) {
    test_server server;
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    std::string gone = server.root().make_folder("gone");
    std::filesystem::remove(gone);

    captured_output output;
    io_seam seam{receive_nothing, capture_send, &output};
    connection_ptr owner = allocate_connection(server.context());
    connection* conn = owner.get();
    ASSERT_NE(conn, nullptr);
    conn->io.seam = &seam;
    std::string uri = "/gone/";
    conn->request.method = "GET";
    conn->request.version = "1.1";
    conn->request.uri = uri.data();
    send_directory_listing(conn, (gone + "/").c_str());
    int status = conn->response_status;
    owner.reset();

    EXPECT_EQ(status, 500);
    http_answer answer = parse_answer(output.bytes);
    EXPECT_EQ(answer.status_line, "HTTP/1.1 500 Cannot open directory");
    EXPECT_EQ(answer.body,
              "Error 500: Cannot open directory\nError: opendir(" + gone + "/): No such file or directory");
}

TEST(listing_failures, entry_whose_status_fails_is_a_file_of_size_0) {
    test_server server;
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    std::string folder = server.root().make_folder("links");
    ASSERT_EQ(symlink((folder + "/nowhere").c_str(), (folder + "/dangling").c_str()), 0);
    ASSERT_EQ(symlink(server.root().path().c_str(), (folder + "/to-root").c_str()), 0);
    std::string body = parse_answer(get(server.port(), "/links/")).body;
    EXPECT_NE(body.find(row("", "ico_def", "/links/dangling", "dangling", "", "0", local_date(0))), std::string::npos);
    // A link that resolves is listed as what it points at.
    EXPECT_NE(body.find("<a href=\"/links/to-root/\">to-root</a>"), std::string::npos);
}

TEST(listing_failures, many_entries_are_all_listed_in_order) {
    test_server server;
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    set_listing_sort_order(server.context(), "ndtdddsd");
    const int count = 2000;
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "many/f%05d.txt", count - 1 - i);
        server.root().write(name, "");
    }
    http_answer answer = parse_answer(get(server.port(), "/many/"));
    ASSERT_EQ(answer.status, 200);
    std::vector<std::string> names = listed_names(answer.body);
    ASSERT_EQ(names.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%05d.txt", i);
        ASSERT_EQ(names[static_cast<size_t>(i)], name);
    }
    EXPECT_EQ(answer.body.substr(answer.body.size() - std::strlen(page_end)), page_end);
}

// ---------------------------------------------------------------------------------------------

std::mutex log_lines_lock;
std::vector<std::string> log_lines;

int record_error(const connection*, const char* message) {
    std::lock_guard<std::mutex> guard(log_lines_lock);
    log_lines.emplace_back(message);
    return 1;
}

TEST(listing_limits, longest_names_are_listed_whole) {
    test_server server;
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    std::string name;
    for (int i = 0; i < 127; ++i) name += "\xc3\xa9";  // 254 bytes
    name += "&";                                     // 255, the longest name
    server.root().write("long/" + name, "12345");
    std::string body = parse_answer(get(server.port(), "/long/")).body;
    std::string encoded;
    for (int i = 0; i < 127; ++i) encoded += "%c3%a9";
    std::string shown = name.substr(0, 254) + "&amp;";
    EXPECT_NE(body.find("<a href=\"/long/" + encoded + "%26\">" + shown + "</a>"), std::string::npos);
    EXPECT_NE(body.find("<td class=\"td_size\">5</td>"), std::string::npos);
}

TEST(listing_limits, deep_paths_are_cut_safely) {
    server_hooks hooks{};
    hooks.on_error_message = record_error;
    test_server server({}, &hooks);
    ASSERT_NE(server.context(), nullptr) << server.start_error();

    // Deep enough that the breadcrumb's links need far more than its 8192 bytes.
    std::string relative;
    for (int i = 0; i < 60; ++i) relative += std::string(50, static_cast<char>('a' + i % 26)) + "/";
    std::string folder = server.root().make_folder(relative);
    // Folders below it up to 3900 bytes of path, and a 255-byte name that takes the entry's full
    // path past the system's path length.
    std::string nested = folder;
    while (nested.size() < 3900) {
        size_t segment = std::min<size_t>(200, 3900 - nested.size() - 1);
        nested += "/" + std::string(segment > 0 ? segment : 1, 'q');
        ASSERT_EQ(mkdir(nested.c_str(), 0755), 0) << std::strerror(errno);
    }
    int dir = open(nested.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    int file = openat(dir, std::string(255, 'z').c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, "abc", 3), 3);
    close(file);
    close(dir);

    http_answer answer = parse_answer(get(server.port(), "/" + relative));
    ASSERT_EQ(answer.status, 200);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(answer.body, m, std::regex("<div class=\"loc_server\">Location: (.*)</div>\n")));
    std::string location = m[1].str();
    EXPECT_LT(location.size(), 8192u);
    size_t opened = 0, closed = 0;
    for (size_t at = location.find("<a "); at != std::string::npos; at = location.find("<a ", at + 1)) ++opened;
    for (size_t at = location.find("</a>"); at != std::string::npos; at = location.find("</a>", at + 1)) ++closed;
    EXPECT_EQ(opened, closed);
    EXPECT_GT(opened, 0u);
    EXPECT_EQ(location.substr(location.size() - 52), "/" + std::string(50, 'a' + 59 % 26) + "/");
    EXPECT_NE(answer.body.find("<title>" + std::string(50, 'a' + 59 % 26) + "</title>"), std::string::npos);

    // The innermost folder: its entry's full path no longer fits (the cut is reported), yet its
    // status is read from the open folder, so it is listed with its real size.
    std::string nested_uri = "/" + nested.substr(server.root().path().size() + 1) + "/";
    {
        std::lock_guard<std::mutex> guard(log_lines_lock);
        log_lines.clear();
    }
    answer = parse_answer(get(server.port(), nested_uri));
    ASSERT_EQ(answer.status, 200);
    EXPECT_NE(answer.body.find(">" + std::string(255, 'z') +
                               "</a></td><td class=\"td_type\"></td><td class=\"td_size\">3</td>"),
              std::string::npos);
    EXPECT_EQ(answer.body.substr(answer.body.size() - std::strlen(page_end)), page_end);
    std::lock_guard<std::mutex> guard(log_lines_lock);
    bool reported = false;
    for (const std::string& line : log_lines) reported = reported || line.find("truncating") != std::string::npos;
    EXPECT_TRUE(reported);
}


// ---------------------------------------------------------------------------------------------
// A page kept between requests is only sent while it is still the page the folder gives. Each
// change below leaves the folder's own time as it was, so a page kept by the folder's time alone
// would be sent stale: the answer after the change must be the page made afresh.

struct folder_change {
    const char* what;
    const char* target;  // the second request
    void (*apply)(const std::string& folder);
};

void grow(const std::string& folder) {
    FILE* f = std::fopen((folder + "/b.txt").c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fputs(std::string(3000, 'y').c_str(), f);
    std::fclose(f);
    set_time(folder + "/b.txt", fixed_time);
}

const folder_change folder_changes[] = {
    {"a file grows", "/keep/", grow},
    {"a file's time changes", "/keep/", [](const std::string& folder) { set_time(folder + "/b.txt", fixed_time + 86400); }},
    {"a new file", "/keep/",
     [](const std::string& folder) {
         FILE* f = std::fopen((folder + "/c.txt").c_str(), "wb");
         ASSERT_NE(f, nullptr);
         std::fclose(f);
     }},
    {"a file removed", "/keep/", [](const std::string& folder) { ASSERT_EQ(std::remove((folder + "/a.txt").c_str()), 0); }},
    {"a file renamed", "/keep/",
     [](const std::string& folder) {
         ASSERT_EQ(std::rename((folder + "/a.txt").c_str(), (folder + "/z.txt").c_str()), 0);
     }},
    {"a file replaced by a folder", "/keep/",
     [](const std::string& folder) {
         ASSERT_EQ(std::remove((folder + "/a.txt").c_str()), 0);
         ASSERT_EQ(mkdir((folder + "/a.txt").c_str(), 0755), 0);
         set_time(folder + "/a.txt", fixed_time);
     }},
    {"another sort order", "/keep/?sort=size", [](const std::string&) {}},
    {"the folder through a link", "/also/",
     [](const std::string& folder) { ASSERT_EQ(symlink(folder.c_str(), (folder + "/../also").c_str()), 0); }},
};

TEST(listing_cache, a_kept_page_is_never_sent_stale) {
    for (const folder_change& change : folder_changes) {
        SCOPED_TRACE(change.what);
        clear_listing_cache();
        test_server server;
        ASSERT_NE(server.context(), nullptr) << server.start_error();
        set_listing_sort_order(server.context(), "ndtdddsd");
        std::string folder = server.root().make_folder("keep");
        set_time(server.root().write("keep/a.txt", std::string(100, 'x')), fixed_time - 86400);
        set_time(server.root().write("keep/b.txt", std::string(10, 'x')), fixed_time);
        set_time(folder, fixed_time);

        std::string before = parse_answer(get(server.port(), "/keep/")).body;
        ASSERT_EQ(parse_answer(get(server.port(), "/keep/")).body, before);  // the kept page, as made
        change.apply(folder);
        set_time(folder, fixed_time);
        http_answer after = parse_answer(get(server.port(), change.target));
        ASSERT_EQ(after.status, 200);
        EXPECT_NE(after.body, before);
        clear_listing_cache();
        set_listing_sort_order(server.context(), "ndtdddsd");
        EXPECT_EQ(after.body, parse_answer(get(server.port(), change.target)).body);
    }
}

}  // namespace
