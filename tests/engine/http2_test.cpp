// HTTP/2 on the TLS port: real clients (curl, nghttp) against a server started in this process,
// every answer compared with its HTTP/1.1 form, and frame-level cases through python3's h2.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

using namespace zelvio;

namespace {

#define REQUIRE_TOOLS()                                                                           \
    ASSERT_TRUE(shared_test_certificate().ready && have_command("curl") && have_command("python3")) \
        << "curl, python3 and openssl are needed"

std::vector<std::string> h2_options(std::vector<std::string> more = {}) {
    std::vector<std::string> options = {"ssl_certificate", shared_test_certificate().certificate_path,
                                        "listening_ports", "127.0.0.1:0s",
                                        "enable_http2",    "yes",
                                        "enable_keep_alive", "yes"};
    options.insert(options.end(), more.begin(), more.end());
    return options;
}

struct answer {
    std::string protocol;  // "HTTP/1.1" or "HTTP/2"
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names; repeated ones joined by "\n"
    std::string body;
};

// curl's -i output for one request: the final head (interim ones and challenges skipped), the body.
answer parse_curl(const std::string& raw) {
    answer a;
    size_t start = 0;
    for (;;) {
        size_t end = raw.find("\r\n\r\n", start);
        if (end == std::string::npos) return a;
        std::string head = raw.substr(start, end - start);
        start = end + 4;
        std::istringstream lines(head);
        std::string line;
        std::getline(lines, line);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t space = line.find(' ');
        a.protocol = line.substr(0, space);
        a.status = std::atoi(line.c_str() + space + 1);
        if (a.status >= 100 && a.status < 200) continue;
        a.headers.clear();
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            std::string& slot = a.headers[name];
            slot += slot.empty() ? value : "\n" + value;
        }
        a.body = raw.substr(start);
        // A challenge answered by curl itself (--digest) is followed by the answer that counts.
        if (a.body.starts_with("HTTP/")) continue;
        return a;
    }
}

answer curl_answer(int port, const std::string& protocol, const std::string& path, const std::string& extra = "") {
    std::string output;
    run_command("curl -s -S -i --max-time 10 --cacert '" + shared_test_certificate().certificate_path + "' " +
                    protocol + " " + extra + " 'https://127.0.0.1:" + std::to_string(port) + path + "'",
                &output);
    return parse_curl(output);
}

// The headers that belong to one connection (and the date, which moves) are not compared.
void drop_connection_headers(answer* a) {
    for (const char* name : {"connection", "keep-alive", "date"}) a->headers.erase(name);
}

std::string python_frames(int port, const std::string& test_case, const std::string& root = "") {
    std::string output;
    run_command(python_with_h2() + " '" + source_dir() + "/tests/engine/http2_frames.py' " +
                    std::to_string(port) + " " +
                    test_case + " " + shell_quote(root) + " 2>&1",
                &output);
    return output;
}

size_t line_count(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

}  // namespace

// Every answer kind served from the poller: the same status, header values and body over HTTP/2
// as over HTTP/1.1, and the protocol curl saw is the one asked for.
TEST(http2, every_answer_matches_its_http1_form) {
    REQUIRE_TOOLS();
    temp_folder logs;
    test_server server(h2_options({"access_log_file", logs.path() + "/access.log", "extra_headers", "X-Test: 1",
                                   "cross_origin_isolation", "yes"}));
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    std::string big(300000, 'x');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
    server.root().write("a.txt", "hello\n");
    server.root().write("big.bin", big);
    server.root().write("page.html", "<p>page</p>");
    server.root().write("style.css", "body{}");
    server.root().write("style.css.gz", "not really gzip");
    server.root().write("sub/x.txt", "x");
    server.root().write("sub/index.html", "index");
    server.root().write("empty.txt", "");
    const answer plain = curl_answer(server.port(), "--http1.1", "/a.txt");
    const std::string etag = plain.headers.count("etag") ? plain.headers.at("etag") : "";
    struct row {
        const char* name;
        std::string path;
        std::string extra;
    };
    const std::vector<row> rows = {
        {"a small file", "/a.txt", ""},
        {"a file larger than the windows", "/big.bin", ""},
        {"an empty file", "/empty.txt", ""},
        {"HEAD of a file", "/a.txt", "-I"},
        {"a range", "/big.bin", "-r 100000-100099"},
        {"two ranges", "/big.bin", "-r 0-9,200000-200009"},
        {"an unsatisfiable range", "/a.txt", "-r 500-600"},
        {"304 for a matching tag", "/a.txt", "-H 'If-None-Match: " + etag + "'"},
        {"a pre-compressed variant", "/style.css", "-H 'Accept-Encoding: gzip'"},
        {"an index file", "/sub/", ""},
        {"a folder without its slash", "/sub", ""},
        {"not found", "/missing.txt", ""},
        {"a path outside the root", "/../etc/passwd", "--path-as-is"},
        {"OPTIONS", "/", "-X OPTIONS"},
        {"a query", "/page.html?x=1", ""},
        {"an unknown method", "/a.txt", "-X BREW"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        answer one = curl_answer(server.port(), "--http1.1", r.path, r.extra);
        answer two = curl_answer(server.port(), "--http2", r.path, r.extra);
        EXPECT_EQ(one.protocol, "HTTP/1.1");
        EXPECT_EQ(two.protocol, "HTTP/2");
        ASSERT_NE(one.status, 0);
        EXPECT_EQ(two.status, one.status);
        drop_connection_headers(&one);
        drop_connection_headers(&two);
        EXPECT_EQ(two.headers, one.headers);
        EXPECT_TRUE(two.body == one.body) << two.body.size() << " bytes against " << one.body.size();
    }
    server.stop();
    std::string log = logs.read("access.log");
    EXPECT_NE(log.find("\"GET /big.bin HTTP/2\" 200 300000"), std::string::npos) << log;
    EXPECT_NE(log.find("\"GET /big.bin HTTP/1.1\" 200 300000"), std::string::npos) << log;
}

// Many streams on one connection, each answered whole: nghttp multiplexes them.
TEST(http2, streams_of_one_connection_are_answered_together) {
    REQUIRE_TOOLS();
    ASSERT_TRUE(have_command("nghttp")) << "nghttp is needed";
    temp_folder logs;
    test_server server(h2_options({"access_log_file", logs.path() + "/access.log"}));
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    std::string urls;
    for (int i = 0; i < 40; ++i) {
        std::string name = "f" + std::to_string(i) + ".txt";
        server.root().write(name, std::string(static_cast<size_t>(1000 * i + 1), static_cast<char>('a' + i % 26)));
        urls += " https://127.0.0.1:" + std::to_string(server.port()) + "/" + name;
    }
    std::string output;
    EXPECT_EQ(run_command("nghttp -ns -t 10" + urls + " 2>&1", &output), 0) << output;
    size_t answered = 0;
    for (size_t at = output.find(" 200 "); at != std::string::npos; at = output.find(" 200 ", at + 1)) ++answered;
    EXPECT_EQ(answered, 40u) << output;
    server.stop();
    std::string log = logs.read("access.log");
    EXPECT_EQ(line_count(log), 40u) << log;
    EXPECT_NE(log.find("\"GET /f39.txt HTTP/2\" 200 39001"), std::string::npos) << log;
}

#ifndef _WIN32
// Many streams for one small file, in the same reads: the statuses and bytes they share are those
// of the file as it is when they arrive, and a rewrite in place (same size, same modification time)
// is seen by the very next streams.
TEST(http2, streams_for_one_file_see_a_rewrite_at_once) {
    REQUIRE_TOOLS();
    test_server server(h2_options());
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    const timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
    std::string file = server.root().write("tile.txt", "first version");
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    // Settled, so that its bytes are kept as well as its status shared.
    std::this_thread::sleep_for(std::chrono::milliseconds(2300));
    std::string urls;
    for (int i = 0; i < 30; ++i) urls += " 'https://127.0.0.1:" + std::to_string(server.port()) + "/tile.txt'";
    auto fetch_all = [&] {
        std::string output;
        // Its progress lines go to standard error even with -s when transfers run in parallel.
        run_command("(curl -s --http2 --parallel --parallel-max 30 --max-time 10 --cacert '" +
                        shared_test_certificate().certificate_path + "'" + urls + " 2>/dev/null)",
                    &output);
        return output;
    };
    auto repeated = [](const std::string& text) {
        std::string all;
        for (int i = 0; i < 30; ++i) all += text;
        return all;
    };
    EXPECT_EQ(fetch_all(), repeated("first version"));
    server.root().write("tile.txt", "other version");
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_EQ(fetch_all(), repeated("other version"));
}
#endif

// Digest authentication over HTTP/2: the challenge, then the answer whose uri is the :path.
TEST(http2, digest_authentication_checks_the_path) {
    REQUIRE_TOOLS();
    test_server server(h2_options({"authentication_domain", "test"}));
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    // user "u", password "p", realm "test"
    server.root().write(".htpasswd", "u:test:" + digest_md5_hex("u:test:p") + "\n");
    server.root().write("a.txt", "secret");
    answer refused = curl_answer(server.port(), "--http2", "/a.txt");
    EXPECT_EQ(refused.status, 401);
    EXPECT_NE(refused.headers["www-authenticate"].find("Digest"), std::string::npos);
    answer taken = curl_answer(server.port(), "--http2", "/a.txt", "--digest -u u:p");
    EXPECT_EQ(taken.protocol, "HTTP/2");
    EXPECT_EQ(taken.status, 200);
    EXPECT_EQ(taken.body, "secret");
    answer wrong = curl_answer(server.port(), "--http2", "/a.txt", "--digest -u u:q");
    EXPECT_EQ(wrong.status, 401);
}

// Frame-level cases: the preface and SETTINGS, GOAWAY when idle, requests HTTP/2 calls malformed.
TEST(http2, frames) {
    REQUIRE_TOOLS();
    test_server server(h2_options({"request_timeout_ms", "1500"}));
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    server.root().write("a.txt", "hello");
    for (const char* test_case : {"preface", "idle_goaway", "malformed", "limits"}) {
        SCOPED_TRACE(test_case);
        std::string output = python_frames(server.port(), test_case);
        EXPECT_NE(output.find("PASS"), std::string::npos) << output;
    }
}

// A stop sends GOAWAY and lets the answer under way finish, as it does for HTTP/1.1 answers.
TEST(http2, a_stop_lets_the_streams_finish) {
    REQUIRE_TOOLS();
    test_server server(h2_options());
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    server.root().write("big.bin", std::string(300000, 'z'));
    temp_folder signals;
    const std::string marker = signals.path() + "/begun";
    std::string output;
    std::thread client([&] { output = python_frames(server.port(), "drain", marker); });
    for (int i = 0; i < 200 && !signals.exists("begun"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(signals.exists("begun"));
    server.stop();
    client.join();
    EXPECT_NE(output.find("PASS"), std::string::npos) << output;
}

// Without the option the TLS port speaks HTTP/1.1 to a client that offers h2.
TEST(http2, off_by_default) {
    REQUIRE_TOOLS();
    test_server server(
        {"ssl_certificate", shared_test_certificate().certificate_path, "listening_ports", "127.0.0.1:0s"});
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    server.root().write("a.txt", "hello");
    answer a = curl_answer(server.port(), "--http2", "/a.txt");
    EXPECT_EQ(a.protocol, "HTTP/1.1");
    EXPECT_EQ(a.body, "hello");
}

// Live reload over HTTP/2: many tabs' change streams on one connection hear of a change, while
// files are served beside them; their opening is in the access log.
TEST(http2, change_streams_share_a_connection) {
    REQUIRE_TOOLS();
    temp_folder logs;
    test_server server(h2_options({"live_reload", "yes", "access_log_file", logs.path() + "/access.log"}));
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    server.root().write("a.txt", "hello");
    std::string output = python_frames(server.port(), "events", server.root().path());
    EXPECT_NE(output.find("PASS"), std::string::npos) << output;
    server.stop();
    std::string log = logs.read("access.log");
    EXPECT_NE(log.find("\"GET /zelviotestingserver.events HTTP/2\" 200"), std::string::npos) << log;
}

// Uploads in DATA frames, collected on the poller (in memory, then a spill file) once the PUT's head
// passed its checks, then served; DELETE, PROPFIND and the listing answer as over HTTP/1.1.
TEST(http2, writes_and_folder_answers_match_http1) {
    REQUIRE_TOOLS();
    temp_folder passwords;
    const std::string ha1 = digest_md5_hex("w:dav:pw");
    const std::string file = passwords.write("write.pw", "w:dav:" + ha1 + "\n");
    test_server server(h2_options({"put_delete_auth_file", file, "authentication_domain", "dav"}));
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    std::string big(200000, 'b');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
    server.root().write("dir/one.txt", "1");
    server.root().write("dir/two.txt", "22");
    // curl's own digest over HTTP/2 asks with an empty PUT first and takes the RST_STREAM(NO_ERROR)
    // that ends that stream for an empty reply: the uploads go through python's frames instead.
    std::string output = python_frames(server.port(), "upload");
    EXPECT_NE(output.find("PASS"), std::string::npos) << output;
    EXPECT_FALSE(server.root().exists("h2-small.txt"));  // deleted at the end
    EXPECT_TRUE(server.root().read("h2-big.txt") == big);
    EXPECT_TRUE(server.root().exists("h2-empty.txt"));
    EXPECT_EQ(server.root().read("h2-empty.txt"), "");
    struct row {
        const char* name;
        std::string path;
        std::string extra;
    };
    const std::vector<row> rows = {
        {"listing", "/dir/", ""},
        {"PROPFIND of a folder", "/dir/", "-X PROPFIND -H 'Depth: 1'"},
        {"PROPFIND of a file", "/dir/one.txt", "-X PROPFIND -H 'Depth: 0'"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        answer one = curl_answer(server.port(), "--http1.1", r.path, r.extra);
        answer two = curl_answer(server.port(), "--http2", r.path, r.extra);
        EXPECT_EQ(two.protocol, "HTTP/2");
        EXPECT_EQ(two.status, one.status);
        drop_connection_headers(&one);
        drop_connection_headers(&two);
        EXPECT_EQ(two.headers, one.headers);
        EXPECT_EQ(two.body, one.body);
    }
}

namespace {

std::atomic<int> console_messages{0};

void count_console_message(const connection*, const page_console_message*) { ++console_messages; }

}  // namespace

// The page console's batches over HTTP/2: a small one that fits behind its head and one that does
// not, each message reaching the hook.
TEST(http2, console_batches_reach_the_hook) {
    REQUIRE_TOOLS();
    const server_hooks hooks{.on_page_console = count_console_message, .hooks_never_block = 1};
    test_server server(h2_options({"page_console", "yes"}), &hooks);
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    temp_folder batches;
    std::string large;
    for (int i = 0; i < 500; ++i) large += "warn /a.html /a.js " + std::to_string(i) + " 1 " + std::string(80, 'w') + "\n";
    ASSERT_GT(large.size(), 16384u);
    ASSERT_LT(large.size(), 65536u);
    batches.write("small", "error /a.html /a.js 12 5 boom\nopened /a.html  0 0 ");
    batches.write("large", large);
    struct row {
        const char* name;
        int messages;
    };
    for (const row& r : {row{"small", 2}, row{"large", 500}}) {
        SCOPED_TRACE(r.name);
        console_messages = 0;
        answer a = curl_answer(server.port(), "--http2", "/zelviotestingserver.console",
                               "-H 'Content-Type: text/plain' --data-binary @'" + batches.path() + "/" + r.name + "'");
        EXPECT_EQ(a.protocol, "HTTP/2");
        EXPECT_EQ(a.status, 204);
        EXPECT_EQ(console_messages.load(), r.messages);
    }
}

// A file compressed on the fly goes out in DATA frames bare (no HTTP/1.1 chunks), decodes to the
// file's bytes, and carries the same headers as over HTTP/1.1 but for the chunk framing.
TEST(http2, compressed_answers_are_framed_by_the_stream) {
    REQUIRE_TOOLS();
    test_server server(h2_options({"compress", "yes"}));
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    std::string script;
    for (int i = 0; script.size() < 400000; ++i) script += "console.log('line " + std::to_string(i * 7919 % 100003) + "');\n";
    server.root().write("app.js", script);
    answer one = curl_answer(server.port(), "--http1.1", "/app.js", "--compressed");
    answer two = curl_answer(server.port(), "--http2", "/app.js", "--compressed");
    EXPECT_EQ(one.protocol, "HTTP/1.1");
    EXPECT_EQ(two.protocol, "HTTP/2");
    EXPECT_EQ(two.status, 200);
    EXPECT_EQ(two.headers["content-encoding"], "gzip");
    EXPECT_EQ(two.headers.count("transfer-encoding"), 0u);
    EXPECT_EQ(one.headers["transfer-encoding"], "chunked");
    EXPECT_TRUE(two.body == script) << "decoded " << two.body.size() << " of " << script.size() << " bytes";
    for (answer* a : {&one, &two}) {
        drop_connection_headers(a);
        a->headers.erase("transfer-encoding");
    }
    EXPECT_EQ(one.headers, two.headers);
    // HEAD: the compressed answer's head, no body.
    answer head = curl_answer(server.port(), "--http2", "/app.js", "--compressed -I");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers["content-encoding"], "gzip");
    EXPECT_TRUE(head.body.empty());
}

namespace {

// Spill files open in this process: nameless files (or unlinked ones) in the temporary folder.
size_t open_spill_files() {
    const char* tmp = std::getenv("TMPDIR");
    const std::string folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    size_t n = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.starts_with(folder + "/") && target.ends_with(" (deleted)")) ++n;
    }
    return n;
}

}  // namespace

// A body the head's checks refuse is never collected: the refusal comes before it, as over
// HTTP/1.1, and no spill file is made for the megabytes the client pushes after it.
TEST(http2, refused_bodies_are_not_collected) {
    REQUIRE_TOOLS();
    temp_folder passwords;
    const std::string file = passwords.write("write.pw", "w:dav:" + digest_md5_hex("w:dav:pw") + "\n");
    struct row {
        const char* name;
        std::vector<std::string> options;
        const char* request;  // method, path, the status wanted
        bool protect_root;
    };
    const std::vector<row> rows = {
        {"a write without a login", {"put_delete_auth_file", file, "authentication_domain", "dav"}, "PUT /big.bin 401", false},
        {"writes not allowed", {}, "PUT /big.bin 401", false},
        {"a page behind a login", {"authentication_domain", "dav"}, "POST /a.txt 401", true},
        {"a console batch too large", {"page_console", "yes"}, "POST /zelviotestingserver.console 413", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        test_server server(h2_options(r.options));
        ASSERT_NE(server.context(), nullptr) << server.start_error();
        server.root().write("a.txt", "hello");
        if (r.protect_root) server.root().write(".htpasswd", "w:dav:" + digest_md5_hex("w:dav:pw") + "\n");
        const size_t before = open_spill_files();
        std::atomic<bool> done{false};
        size_t most = before;
        std::thread watch([&] {
            while (!done) {
                most = std::max(most, open_spill_files());
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        std::string output = python_frames(server.port(), "early_refusal", r.request);
        done = true;
        watch.join();
        EXPECT_NE(output.find("PASS"), std::string::npos) << output;
        EXPECT_EQ(most, before);
        EXPECT_FALSE(server.root().exists("big.bin"));
    }
}

// curl's uploads over HTTP/2. With credentials it sends the body at once, and the file is stored.
// Its own --digest first sends the PUT with a length of 0 and no END_STREAM and waits: the 401
// goes out whole, then RST_STREAM(NO_ERROR), which curl 7.88 takes for an empty reply (it drops
// an answer a reset follows; left without the reset it waits for ever). The frame-level
// early_refusal case holds that order.
TEST(http2, curl_put_with_credentials_is_stored) {
    REQUIRE_TOOLS();
    temp_folder passwords;
    const std::string file = passwords.write("write.pw", "w:dav:" + digest_md5_hex("w:dav:pw") + "\n");
    test_server server(h2_options({"put_delete_auth_file", file, "authentication_domain", "dav"}));
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    answer challenge = curl_answer(server.port(), "--http1.1", "/up.bin", "-X PUT -H 'Content-Length: 0'");
    ASSERT_EQ(challenge.status, 401);
    const std::string& offer = challenge.headers["www-authenticate"];
    size_t at = offer.find("nonce=\"");
    ASSERT_NE(at, std::string::npos) << offer;
    at += 7;
    const std::string nonce = offer.substr(at, offer.find('"', at) - at);
    const std::string response = digest_md5_hex(digest_md5_hex("w:dav:pw") + ":" + nonce + ":00000001:c0ffee:auth:" +
                                                digest_md5_hex("PUT:/up.bin"));
    const std::string authorization = "Authorization: Digest username=\"w\", realm=\"dav\", nonce=\"" + nonce +
                                      "\", uri=\"/up.bin\", qop=auth, nc=00000001, cnonce=\"c0ffee\", response=\"" +
                                      response + "\"";
    temp_folder uploads;
    std::string body(300000, 'u');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
    uploads.write("up.bin", body);
    answer stored = curl_answer(server.port(), "--http2", "/up.bin",
                                "-H '" + authorization + "' -T '" + uploads.path() + "/up.bin'");
    EXPECT_EQ(stored.protocol, "HTTP/2");
    EXPECT_EQ(stored.status, 201);
    EXPECT_TRUE(server.root().read("up.bin") == body);
}
