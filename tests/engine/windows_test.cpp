// What the Windows build answers differently, through a real server under Wine: names that Windows
// resolves to another file or to a device, password files in any letter case and under their 8.3
// short names, paths past 260 units, the access log's line and the TLS library names.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

std::wstring wide(const std::string& text) {
    wchar_t buffer[4096] = {};
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, buffer, 4095);
    return buffer;
}

std::string utf8(const wchar_t* text) {
    char buffer[4096] = {};
    WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, sizeof buffer - 1, nullptr, nullptr);
    return buffer;
}

// The last name of the file's 8.3 form, or "" when the file system gives it none.
std::string short_name_of(const std::string& path) {
    wchar_t out[MAX_PATH] = {};
    DWORD got = GetShortPathNameW(wide(path).c_str(), out, MAX_PATH);
    if (got == 0 || got >= MAX_PATH) return "";
    std::string full = utf8(out);
    std::string name = full.substr(full.find_last_of("\\/") + 1);
    return name.find('~') != std::string::npos ? name : "";
}

int status_of(int port, const std::string& target) {
    return parse_answer(::exchange(port, "GET " + target + " HTTP/1.1\r\nConnection: close\r\n\r\n")).status;
}

class windows_requests : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(server_.context(), nullptr) << server_.start_error();
        server_.root().write("a.txt", "hello");
        server_.root().write("sub/page.html", "<p>");
        // Hidden by its name, without protecting the folder it lies in.
        server_.root().write("users.htpasswd", "user:realm:0123456789abcdef0123456789abcdef\n");
        server_.root().write("secret_documents.txt", "secret");
        server_.root().write("long_public_name.html", "public");
    }
    int port() const { return server_.port(); }

    test_server server_{{"hide_files_patterns", "**secret_*"}};
};

TEST_F(windows_requests, names_that_reach_another_file_or_a_device_are_missing) {
    EXPECT_EQ(status_of(port(), "/a.txt"), 200);
    EXPECT_EQ(status_of(port(), "/A.TXT"), 200) << "the file system ignores letter case";
    const char* missing[] = {
        "/a.txt.",      "/a.txt%20",     "/a.txt~",         "/a.txt::$DATA", "/a.txt:alt",
        "/a.txt%3a%3a$DATA", "/con",     "/NUL.txt",        "/sub/aux.html", "/com1",
        "/lpt9.log",    "/sub/CON/x",    "/a.tx%29",
    };
    for (const char* target : missing) EXPECT_EQ(status_of(port(), target), 404) << target;
    // Nor a folder's name with a dot added: paths reach the system in extended-length form.
    EXPECT_EQ(status_of(port(), "/sub./page.html"), 404);
    EXPECT_EQ(status_of(port(), "/sub/page.html"), 200);
}

TEST_F(windows_requests, password_files_stay_hidden_in_any_case_and_under_short_names) {
    for (const char* target : {"/users.htpasswd", "/USERS.HTPASSWD", "/users.htPasswd"}) {
        EXPECT_EQ(status_of(port(), target), 404) << target;
    }
    EXPECT_EQ(status_of(port(), "/secret_documents.txt"), 404);

    std::string password_short = short_name_of(server_.root().path() + "/users.htpasswd");
    std::string secret_short = short_name_of(server_.root().path() + "/secret_documents.txt");
    std::string public_short = short_name_of(server_.root().path() + "/long_public_name.html");
    if (password_short.empty() || secret_short.empty() || public_short.empty()) {
        GTEST_SKIP() << "this file system has no 8.3 names";
    }
    EXPECT_EQ(status_of(port(), "/" + password_short), 404) << password_short;
    EXPECT_EQ(status_of(port(), "/" + secret_short), 404) << secret_short;
    // A short name of a file that is not hidden still reaches it.
    http_answer answer = parse_answer(::exchange(port(), "GET /" + public_short + " HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(answer.status, 200) << public_short;
    EXPECT_EQ(answer.body, "public");
}

TEST(windows_paths, paths_past_260_units_are_served_up_to_the_engine_limit) {
    test_server server;
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    // Folders to a full path of about 1000 bytes, a file at the end, and no password file anywhere.
    std::string folder;
    while (server.root().path().size() + folder.size() < 1000) folder += "/" + std::string(120, 'f');
    server.root().write(folder.substr(1) + "/deep file.txt", "deep");
    EXPECT_EQ(status_of(server.port(), folder + "/deep%20file.txt"), 200);
    EXPECT_EQ(status_of(server.port(), folder + "/"), 200) << "its listing, not a login";
    EXPECT_EQ(status_of(server.port(), folder + "/missing.txt"), 404);
}

TEST(windows_logs, the_access_log_line_has_the_zone_offset_and_ends_in_cr_lf) {
    temp_folder logs;
    std::string log_file = logs.path() + "/access.log";
    test_server server({"access_log_file", log_file});
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    server.root().write("file.txt", "hello");
    ASSERT_EQ(status_of(server.port(), "/file.txt"), 200);
    std::string line = logs.read("access.log");
    size_t open = line.find('[');
    size_t close = line.find(']');
    ASSERT_NE(close, std::string::npos) << line;
    std::string time = line.substr(open + 1, close - open - 1);
    // "31/Dec/2026:06:48:24 +0000": the runtime's own %z would give the zone's name.
    ASSERT_EQ(time.size(), 26u) << time;
    EXPECT_TRUE(time[21] == '+' || time[21] == '-') << time;
    EXPECT_EQ(time.find_first_not_of("0123456789", 22), std::string::npos) << time;
    // A text file on Windows: the line ends in CR LF.
    EXPECT_TRUE(line.ends_with("200 5 - -\r\n")) << line;
}

TEST(windows_tls, a_certificate_without_the_libraries_names_the_windows_library) {
    // No OpenSSL DLLs in the test's Wine prefix: the first name of the list is reported.
    temp_folder files;
    std::string certificate = files.write("site.pem", "not really a certificate\n");
    std::string error;
    server_context* ctx = try_start({"listening_ports", "127.0.0.1:0s", "ssl_certificate", certificate,
                                     "document_root", files.path()},
                                    &error);
    if (ctx != nullptr) stop_server(ctx);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(error, "cannot load libssl-3-x64.dll");
}

TEST_F(windows_requests, dot_names_stay_missing_under_short_names_and_in_listings) {
    server_.root().write(".env", "API_KEY=1");
    server_.root().write(".git/config", "[core]");
    EXPECT_EQ(status_of(port(), "/.env"), 404);
    http_answer listing = parse_answer(::exchange(port(), "GET / HTTP/1.1\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(listing.status, 200);
    EXPECT_EQ(listing.body.find(".env"), std::string::npos) << listing.body;
    EXPECT_EQ(listing.body.find(".git"), std::string::npos) << listing.body;
    std::string env_short = short_name_of(server_.root().path() + "/.env");
    std::string git_short = short_name_of(server_.root().path() + "/.git");
    if (env_short.empty() || git_short.empty()) GTEST_SKIP() << "this file system has no 8.3 names";
    EXPECT_EQ(status_of(port(), "/" + env_short), 404) << env_short;
    EXPECT_EQ(status_of(port(), "/" + git_short + "/config"), 404) << git_short;
}

// protect_uri guards by the start of the target: an 8.3 short name of its folder ("PRIVAT~1") names
// the same files and must meet the same login.
TEST(windows_logins, a_short_name_of_a_protected_prefix_still_asks_for_the_login) {
    temp_folder passwords;
    std::string file = passwords.write("private.pw", "user:realm:0123456789abcdef0123456789abcdef\n");
    test_server server{{"protect_uri", "/private_area/=" + file}};
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    server.root().write("private_area/a.txt", "private");
    EXPECT_EQ(status_of(server.port(), "/private_area/a.txt"), 401);
    std::string short_name = short_name_of(server.root().path() + "/private_area");
    if (short_name.empty()) GTEST_SKIP() << "this file system has no 8.3 names";
    EXPECT_EQ(status_of(server.port(), "/" + short_name + "/a.txt"), 401) << short_name;
}

}  // namespace
