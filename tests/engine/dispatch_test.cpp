// Request dispatch on a real server: query split and decoding, paths that try to leave the document
// root, folder redirects, index files, hidden files, OPTIONS, the write methods, rewrites and the
// script-name split.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "engine/request/request.h"
#include "support/test_support.h"

using namespace zelvio;
using namespace zelvio::engine;

namespace {

// Guards the three values below, which the hook writes while the server handles a request and the
// tests read. Each request overwrites them, so they describe the latest one.
std::mutex seen_lock;
std::string seen_uri;
std::string seen_query;
// Kept apart from seen_query because "/a.txt" and "/a.txt?" both leave that string empty; only the
// pointer's being null or not tells them apart.
bool seen_has_query = false;

// Records the target as the dispatcher left it, then lets the engine go on.
int record_target(connection* conn) {
    const http_request* request = connection_request(conn);
    std::lock_guard<std::mutex> guard(seen_lock);
    seen_uri = request->uri;
    seen_has_query = request->query != nullptr;
    // Building a std::string from a null pointer is undefined, so a missing query is stored as
    // empty text.
    seen_query = request->query != nullptr ? request->query : "";
    return 0;
}

// Every server started by the fixture gets this object's address; at namespace scope it outlives
// them all.
const server_hooks recording_hooks{.on_request = record_target};

// Compared byte for byte. It carries no Content-Length, so a client can find its end only by the
// connection closing.
const std::string options_answer =
    "HTTP/1.1 200 OK\r\nAllow: GET, POST, HEAD, CONNECT, PUT, DELETE, OPTIONS\r\nDAV: 1\r\n\r\n";

// A document root inside a folder that also holds files the server must never hand out.
class dispatch : public ::testing::Test {
protected:
    // Options are a flat list of names and values in turn. The folders are filled first, then
    // document_root is added to the caller's pairs and the server is started.
    void start(std::vector<std::string> options = {}) {
        root_ = outer_.make_folder("root");
        // Shares its name with root/secret.txt but not its text, so a body shows which of the two
        // was served. The tests search answers for the word CANARY.
        outer_.write("secret.txt", "CANARY outside the root");
        // The target "*" has no leading slash: joined straight to the root's path it would name
        // this file.
        outer_.write("root*", "CANARY beside the root");
        outer_.write("data/images/a.jpg", "rewritten picture");
        outer_.write("other/a.jpg", "second rewrite");
        outer_.write("root/secret.txt", "inside");
        // This pair shows that a plus in a path stays a plus: decoded as a blank, "/a+b.html"
        // would answer "a blank".
        outer_.write("root/a b.html", "a blank");
        outer_.write("root/a+b.html", "a plus");
        outer_.write("root/a.txt", "plain");
        outer_.write("root/x.php", "script");
        // A password file at the top would protect the whole root; this one guards its own folder only.
        outer_.write("root/guarded/.htpasswd", "user:realm:0123456789abcdef0123456789abcdef");
        outer_.write("root/users.htpasswd", "user:realm:0123456789abcdef0123456789abcdef");
        outer_.write("root/hidden/.HTPASSWD", "user:realm:CASE");
        outer_.write("root/private.key", "KEY");
        outer_.write("root/docs/index.htm", "index htm");
        outer_.write("root/both/index.html", "index html");
        outer_.write("root/both/index.htm", "not this one");
        outer_.make_folder("root/empty");
        outer_.make_folder("root/a b");
        outer_.make_folder("root/C# x");
        // Sent back undecoded in a Location header, this name would start a header line of its
        // own.
        outer_.make_folder("root/x\r\nSet-Cookie: a=b");
        options.insert(options.end(), {"document_root", root_});
        server_ = std::make_unique<test_server>(std::move(options), &recording_hooks);
        ASSERT_NE(server_->context(), nullptr) << server_->start_error();
    }
    // The target goes on the request line exactly as given, so escapes, backslashes and dots reach
    // the server unchanged.
    std::string request(const std::string& method, const std::string& target) {
        return exchange(server_->port(), method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    }
    std::string get(const std::string& target) { return request("GET", target); }

    // Members are destroyed in reverse order, so the server goes before the folder it serves from.
    temp_folder outer_;
    std::string root_;
    std::unique_ptr<test_server> server_;
};

TEST_F(dispatch, query_is_split_off_and_the_path_decoded) {
    start();
    EXPECT_EQ(parse_answer(get("/a%20b.html?x=1")).body, "a blank");
    {
        // The inner scope frees the lock before the next get(); held across it, the lock would
        // block the hook and the request with it.
        std::lock_guard<std::mutex> guard(seen_lock);
        EXPECT_EQ(seen_uri, "/a b.html");
        EXPECT_TRUE(seen_has_query);
        EXPECT_EQ(seen_query, "x=1");
    }
    EXPECT_EQ(parse_answer(get("/a+b.html")).body, "a plus");
    EXPECT_EQ(parse_answer(get("/a.txt?")).body, "plain");
    {
        std::lock_guard<std::mutex> guard(seen_lock);
        EXPECT_TRUE(seen_has_query);
        EXPECT_EQ(seen_query, "");
    }
    // Only the first question mark splits; the second belongs to the query.
    EXPECT_EQ(parse_answer(get("/a.txt?a=%20?b")).body, "plain");
    {
        std::lock_guard<std::mutex> guard(seen_lock);
        EXPECT_EQ(seen_query, "a=%20?b");  // the query is left as sent
    }
    EXPECT_EQ(parse_answer(get("/a.txt")).body, "plain");
    std::lock_guard<std::mutex> guard(seen_lock);
    EXPECT_FALSE(seen_has_query);
}

TEST_F(dispatch, paths_never_leave_the_document_root) {
    start();
    const std::string not_found = error_response_bytes(404, "Not Found", "File not found");
    struct traversal_case {
        const char* target;
        const char* body;  // the file served, or null for anything but the secret
    };
    // Climbing parts are dropped rather than resolved, so "/../secret.txt" becomes "/secret.txt"
    // and finds the inner file. A decoded zero byte ends the path: "/secret.txt%00.png" is also
    // "/secret.txt".
    const std::vector<traversal_case> cases = {
        {"/../secret.txt", "inside"},
        {"/%2e%2e/secret.txt", "inside"},
        {"/.%2e/secret.txt", "inside"},
        {"/%2E%2E%2Fsecret.txt", "inside"},
        {"/%2e%2e%2fsecret.txt", "inside"},
        {"/..\\secret.txt", "inside"},
        {"/..%5csecret.txt", "inside"},
        {"/\\..\\secret.txt", "inside"},
        {"/../../../../secret.txt", "inside"},
        {"//..//..//secret.txt", "inside"},
        {"/....//secret.txt", "inside"},
        {"/docs/../../secret.txt", nullptr},  // "/docs/secret.txt"
        {"/secret.txt%00.png", "inside"},
        {"/%00/../secret.txt", nullptr},      // "/": the root folder
        {"/%252e%252e/secret.txt", nullptr},  // decoded once only
        {"/..", nullptr},
        {"*", nullptr},
    };
    for (const traversal_case& c : cases) {
        std::string raw = get(c.target);
        // Searches the raw answer, so a leak in the head counts as well as one in the body.
        EXPECT_EQ(raw.find("CANARY"), std::string::npos) << c.target;
        if (c.body != nullptr) {
            EXPECT_EQ(parse_answer(raw).body, c.body) << c.target;
        } else {
            EXPECT_NE(parse_answer(raw).body, "inside") << c.target;
        }
    }
    EXPECT_EQ(get("*"), not_found);
    EXPECT_EQ(request("HEAD", "*").find("CANARY"), std::string::npos);
}

TEST_F(dispatch, folder_without_slash_is_redirected) {
    // With keep-alive on, an answer to the second request would show up if the redirect left the
    // connection open.
    start({"enable_keep_alive", "yes"});
    // The location is the decoded path encoded again with a slash added: the query is dropped, and
    // CR, LF, ":" and "=" come back as escapes.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/docs", "/docs/"},
        {"/docs?x=1", "/docs/"},
        {"/docs//", ""},  // has its slash: served
        {"/a%20b", "/a%20b/"},
        {"/C%23%20x", "/C%23%20x/"},
        {"/x%0d%0aSet-Cookie:%20a=b", "/x%0d%0aSet-Cookie%3a%20a%3db/"},
    };
    for (const auto& [target, location] : cases) {
        raw_client client(server_->port());
        ASSERT_TRUE(client.send("GET " + target + " HTTP/1.1\r\n\r\nGET /a.txt HTTP/1.1\r\n\r\n"));
        if (location.empty()) {
            EXPECT_EQ(parse_answer(client.receive_response()).body, "index htm") << target;
            continue;
        }
        // The redirect has no length: it ends with the connection, so the second request is not read.
        EXPECT_EQ(client.receive_all(), "HTTP/1.1 301 Moved Permanently\r\nLocation: " + location + "\r\n\r\n")
            << target;
    }
    EXPECT_EQ(request("PROPFIND", "/docs"), "HTTP/1.1 301 Moved Permanently\r\nLocation: /docs/\r\n\r\n");
}

TEST_F(dispatch, index_files_and_listing) {
    // With listings off, a folder without an index file must answer 403, which makes a missed
    // index visible.
    start({"enable_directory_listing", "no"});
    EXPECT_EQ(parse_answer(get("/docs/")).body, "index htm");
    EXPECT_EQ(parse_answer(get("/both/")).body, "index html");
    EXPECT_EQ(parse_answer(get("/docs/?sort=x")).body, "index htm");
    EXPECT_EQ(get("/empty/"), error_response_bytes(403, "Directory Listing Denied", "Directory listing denied"));
    EXPECT_EQ(get("/"), error_response_bytes(403, "Directory Listing Denied", "Directory listing denied"));
}

TEST_F(dispatch, index_file_list_is_the_option) {
    // An empty item and a folder of an index name are passed over: only a file is an index.
    outer_.make_folder("root/both/folder.html");
    // The list replaces the default names: /both/ also holds index.html, but since it is not
    // listed the search goes on to index.htm.
    start({"index_files", "missing.html,,folder.html,index.htm", "enable_directory_listing", "no"});
    EXPECT_EQ(parse_answer(get("/both/")).body, "not this one");
    EXPECT_EQ(get("/empty/"), error_response_bytes(403, "Directory Listing Denied", "Directory listing denied"));
}

TEST_F(dispatch, hidden_files_are_missing) {
    start({"hide_files_patterns", "**.key$"});
    const std::string not_found = error_response_bytes(404, "Not Found", "File not found");
    // The file exists, yet the answer equals that for a missing one, so a client cannot tell them
    // apart.
    EXPECT_EQ(get("/private.key"), not_found);
    // Password files: never their content (a protected folder may answer 401 before the 404).
    for (const char* target : {"/users.htpasswd", "/USERS.HTPASSWD", "/users%2ehtpasswd", "/guarded/.htpasswd",
                               "/guarded/.HTPASSWD", "/guarded/%2ehtpasswd", "/hidden/.HTPASSWD", "/hidden/.htpasswd"}) {
        http_answer answer = parse_answer(get(target));
        EXPECT_TRUE(answer.status == 404 || answer.status == 401) << target << ": " << answer.status_line;
        // Each password file written by start() begins with this text, so one search covers them
        // all.
        EXPECT_EQ(answer.body.find("user:realm"), std::string::npos) << target;
    }
}

TEST_F(dispatch, options_and_write_methods) {
    start();
    EXPECT_EQ(request("OPTIONS", "/nothing-here"), options_answer);
    EXPECT_EQ(request("OPTIONS", "/a.txt"), options_answer);
    // Realm and nonce vary, so they are matched by pattern; regex_match still requires the whole
    // answer to fit.
    std::regex challenge(
        "HTTP/1\\.1 401 Unauthorized\r\nContent-Length: 0\r\n"
        "WWW-Authenticate: Digest qop=\"auth\", realm=\"[^\"]+\", nonce=\"[0-9]+\"\r\n\r\n");
    for (const char* method : {"PUT", "DELETE"}) {
        // An existing and a missing target must get the same challenge.
        for (const char* target : {"/a.txt", "/does-not-exist"}) {
            std::string raw = exchange(server_->port(), std::string(method) + " " + target +
                                                            " HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
            EXPECT_TRUE(std::regex_match(raw, challenge)) << method << " " << target << ": " << raw;
        }
    }
    // An accepted PUT would have left the file empty and an accepted DELETE would have removed it.
    EXPECT_EQ(outer_.read("root/a.txt"), "plain");
    EXPECT_EQ(parse_answer(request("POST", "/a.txt")).body, "plain");
    EXPECT_EQ(parse_answer(request("CONNECT", "/a.txt")).body, "plain");
}

TEST_F(dispatch, options_answer_ends_a_kept_alive_connection) {
    start({"enable_keep_alive", "yes"});
    raw_client client(server_->port());
    // Both requests go out together; receiving only the OPTIONS answer proves that the second was
    // not served.
    ASSERT_TRUE(client.send("OPTIONS * HTTP/1.1\r\n\r\nGET /a.txt HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(client.receive_all(), options_answer);
}

TEST_F(dispatch, rewrite_patterns_map_outside_the_root) {
    std::string images = outer_.path() + "/data/images/";
    std::string other = outer_.path() + "/other/";
    // Rules are pattern=folder pairs, and the first match wins: /pics/ is listed twice and the
    // data/images one is used. The folder replaces the matched part, so "/x/anything/a.jpg"
    // becomes other/a.jpg; hence the closing slash on each folder.
    start({"url_rewrite_patterns", "/pics/=" + images + ",/pics/=" + other + ",/x/*/=" + other});
    EXPECT_EQ(parse_answer(get("/pics/a.jpg")).body, "rewritten picture");
    EXPECT_EQ(parse_answer(get("/x/anything/a.jpg")).body, "second rewrite");
    EXPECT_EQ(parse_answer(get("/a.txt")).body, "plain");  // no pattern matches
    EXPECT_EQ(parse_answer(get("/pics/../../secret.txt")).status, 404);  // cleaned before the rewrite
}

TEST_F(dispatch, script_name_split_follows_cgi_pattern) {
    start();
    // No such file exists under that path; the split cuts it back to /x.php, and the rest is not
    // part of the file name.
    EXPECT_EQ(parse_answer(get("/x.php/extra")).body, "script");
    EXPECT_EQ(parse_answer(get("/x.php/extra/more")).body, "script");
    EXPECT_EQ(parse_answer(get("/a.txt/extra")).status, 404);  // not a script name
}

TEST_F(dispatch, empty_cgi_pattern_makes_no_split) {
    // The same target as in the test above now stays whole and is missing, while /x.php itself is
    // still served.
    start({"cgi_pattern", ""});
    EXPECT_EQ(get("/x.php/extra"), error_response_bytes(404, "Not Found", "File not found"));
    EXPECT_EQ(parse_answer(get("/x.php")).body, "script");
}

TEST_F(dispatch, rewrite_to_an_empty_path_is_missing) {
    // The pattern takes in the whole path and puts nothing in its place. As a.txt does exist, the
    // 404 can come only from the rewrite.
    start({"url_rewrite_patterns", "/**="});
    EXPECT_EQ(get("/a.txt"), error_response_bytes(404, "Not Found", "File not found"));
}

}  // namespace
