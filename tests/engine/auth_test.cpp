// Digest authentication through a running server: the challenge, which password file protects a
// request, how its lines are read, and the credentials that must and must not get through.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

constexpr const char* realm = "vault.example";

std::string ha1_line(const std::string& user, const std::string& password, const std::string& in_realm = realm) {
    return user + ":" + in_realm + ":" + digest_md5_hex(user + ":" + in_realm + ":" + password) + "\n";
}

// What a client puts into one Authorization header; every part can be bent by a test.
struct digest_login {
    std::string scheme = "Digest";
    std::string user = "alice";
    std::string password = "secret";
    std::string method = "GET";
    std::string uri;    // the uri parameter
    std::string nonce;
    std::string nc = "00000001";
    std::string cnonce = "0a4f113b";
    std::string qop = "auth";
    std::string response_realm = realm;                    // the realm the response is computed with
    std::function<void(std::string&)> bend_response;       // changes the computed response
};

std::string response_of(const digest_login& login) {
    std::string ha1 = digest_md5_hex(login.user + ":" + login.response_realm + ":" + login.password);
    std::string ha2 = digest_md5_hex(login.method + ":" + login.uri);
    std::string response =
        digest_md5_hex(ha1 + ":" + login.nonce + ":" + login.nc + ":" + login.cnonce + ":" + login.qop + ":" + ha2);
    if (login.bend_response) login.bend_response(response);
    return response;
}

std::string authorization(const digest_login& login) {
    return login.scheme + " username=\"" + login.user + "\", realm=\"" + realm + "\", nonce=\"" + login.nonce +
           "\", uri=\"" + login.uri + "\", qop=" + login.qop + ", nc=" + login.nc + ", cnonce=\"" + login.cnonce +
           "\", response=\"" + response_of(login) + "\"";
}

std::string request_text(const std::string& method, const std::string& target, const std::string& auth = "",
                         const std::string& extra = "") {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!auth.empty()) text += "Authorization: " + auth + "\r\n";
    return text + extra + "\r\n";
}

struct challenge {
    bool valid = false;
    std::string realm;
    std::string nonce;
    bool stale = false;
};

// Reads `Digest qop="auth", realm="R", nonce="N"` (then `, stale=true` when the credentials were
// right but their nonce was used up) exactly as the server writes it.
challenge parse_challenge(const http_answer& answer) {
    challenge result;
    std::string value = answer.header("WWW-Authenticate");
    const std::string stale = ", stale=true";
    if (value.size() > stale.size() && value.compare(value.size() - stale.size(), stale.size(), stale) == 0) {
        result.stale = true;
        value.resize(value.size() - stale.size());
    }
    const std::string start = "Digest qop=\"auth\", realm=\"";
    if (value.rfind(start, 0) != 0) return result;
    size_t realm_end = value.find('"', start.size());
    if (realm_end == std::string::npos) return result;
    result.realm = value.substr(start.size(), realm_end - start.size());
    const std::string middle = "\", nonce=\"";
    if (value.compare(realm_end, middle.size(), middle) != 0) return result;
    size_t nonce_start = realm_end + middle.size();
    size_t nonce_end = value.find('"', nonce_start);
    if (nonce_end == std::string::npos || nonce_end + 1 != value.size()) return result;
    result.nonce = value.substr(nonce_start, nonce_end - nonce_start);
    result.valid = !result.nonce.empty() &&
                   result.nonce.find_first_not_of("0123456789") == std::string::npos;
    return result;
}

// A server whose document root holds a protected folder; the logs live outside the root.
class auth : public ::testing::Test {
protected:
    temp_folder outside;

    std::unique_ptr<test_server> server;

    void start(std::vector<std::string> options = {}, const server_hooks* hooks = nullptr) {
        options.insert(options.end(), {"authentication_domain", realm, "access_log_file", access_log(),
                                       "error_log_file", error_log()});
        server = std::make_unique<test_server>(options, hooks);
        ASSERT_NE(server->context(), nullptr) << server->start_error();
    }
    std::string access_log() const { return outside.path() + "/access.log"; }
    std::string error_log() const { return outside.path() + "/error.log"; }
    const temp_folder& root() const { return server->root(); }

    http_answer send(const std::string& text) { return parse_answer(exchange(server->port(), text)); }

    // Asks without credentials and returns the nonce of the challenge.
    std::string fresh_nonce(const std::string& target, const std::string& method = "GET",
                            const std::string& extra = "") {
        http_answer answer = send(request_text(method, target, "", extra));
        challenge c = parse_challenge(answer);
        EXPECT_TRUE(c.valid) << answer.head;
        return c.nonce;
    }

    // Sends `method target` with credentials for `login` (uri and nonce filled in when empty).
    http_answer send_with(digest_login login, const std::string& target, const std::string& method = "GET",
                          const std::string& body_headers = "") {
        if (login.uri.empty()) login.uri = target;
        if (login.nonce.empty()) login.nonce = fresh_nonce(target, method, body_headers);
        login.method = method;
        return send(request_text(method, target, authorization(login), body_headers));
    }
    int status_with(const digest_login& login, const std::string& target, const std::string& method = "GET") {
        return send_with(login, target, method).status;
    }
};

TEST_F(auth, challenge_then_credentials_from_its_nonce) {
    start();
    root().write("private/.htpasswd", ha1_line("alice", "secret"));
    root().write("private/file.txt", "the secret text");

    http_answer refused = send(request_text("GET", "/private/file.txt"));
    EXPECT_EQ(refused.status_line, "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(refused.header("Content-Length"), "0");
    EXPECT_EQ(refused.body, "");
    challenge c = parse_challenge(refused);
    ASSERT_TRUE(c.valid) << refused.head;
    EXPECT_EQ(c.realm, realm);
    EXPECT_FALSE(c.stale);
    // The second it was issued in, and its place among that second's challenges.
    long long issued = std::stoll(c.nonce) / 1000000;
    long long now = static_cast<long long>(std::time(nullptr));
    EXPECT_LE(issued, now);
    EXPECT_GT(issued, now - 3600);
    EXPECT_NE(fresh_nonce("/private/file.txt"), c.nonce);

    digest_login login;
    login.uri = "/private/file.txt";
    login.nonce = c.nonce;
    http_answer granted = send(request_text("GET", "/private/file.txt", authorization(login)));
    EXPECT_EQ(granted.status, 200) << granted.head;
    EXPECT_EQ(granted.body, "the secret text");

    // Without any password file nothing is asked.
    root().write("open.txt", "open");
    EXPECT_EQ(send(request_text("GET", "/open.txt")).status, 200);
}

TEST_F(auth, credentials_that_must_or_must_not_pass) {
    start();
    root().write("private/.htpasswd", ha1_line("alice", "secret") + ha1_line("bob", "builder", "other.realm"));
    root().write("private/file.txt", "x");
    root().write("private/other.txt", "y");
    root().write("private/a b.txt", "z");
    const std::string target = "/private/file.txt";

    struct case_row {
        const char* name;
        std::function<void(digest_login&)> bend;
        int status;
        std::string request_target = "/private/file.txt";
    };
    std::vector<case_row> rows = {
        {"as computed", [](digest_login&) {}, 200},
        {"wrong password", [](digest_login& l) { l.password = "guess"; }, 401},
        {"unknown user", [](digest_login& l) { l.user = "mallory"; }, 401},
        {"user of another realm", [](digest_login& l) {
             l.user = "bob";
             l.password = "builder";
             l.response_realm = "other.realm";
         }, 401},
        {"response for another uri", [](digest_login& l) { l.uri = "/private/other.txt"; }, 401},
        {"uri differs from the target only by decoding", [](digest_login& l) { l.uri = "/private/a b.txt"; }, 401,
         "/private/a%20b.txt"},
        {"uri exactly as the target was sent", [](digest_login& l) { l.uri = "/private/a%20b.txt"; }, 200,
         "/private/a%20b.txt"},
        {"uri with the query as sent", [](digest_login& l) { l.uri = "/private/file.txt?v=1"; }, 200,
         "/private/file.txt?v=1"},
        {"uri without the query that was sent", [](digest_login& l) { l.uri = "/private/file.txt"; }, 401,
         "/private/file.txt?v=1"},
        {"nonce from before the server started",
         [](digest_login& l) { l.nonce = std::to_string(std::time(nullptr) - 600); }, 401},
        {"nonce that is no number", [](digest_login& l) { l.nonce = "dcd98b7102dd2f0e"; }, 401},
        {"nonce from the future", [](digest_login& l) { l.nonce = std::to_string(std::time(nullptr) + 600); }, 401},
        {"upper-case response", [](digest_login& l) {
             l.bend_response = [](std::string& r) {
                 for (char& ch : r) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             };
         }, 200},
        {"31 digits", [](digest_login& l) { l.bend_response = [](std::string& r) { r.pop_back(); }; }, 401},
        {"33 digits", [](digest_login& l) { l.bend_response = [](std::string& r) { r += "0"; }; }, 401},
        {"lower-case scheme", [](digest_login& l) { l.scheme = "digest"; }, 200},
        {"scheme without its blank", [](digest_login& l) { l.scheme = "Digest,"; }, 401},
        {"another method than the response was made for", [](digest_login& l) { l.method = "HEAD"; }, 401},
    };
    for (const case_row& row : rows) {
        digest_login login;
        login.uri = row.request_target;
        login.nonce = fresh_nonce(target);
        row.bend(login);
        // The method is part of the response: GET is sent whatever the response was made for.
        http_answer answer = send(request_text("GET", row.request_target, authorization(login)));
        EXPECT_EQ(answer.status, row.status) << row.name << "\n" << answer.head;
    }

    // Other schemes and broken headers are challenged.
    for (const std::string& header : {std::string("Basic YWxpY2U6c2VjcmV0"), std::string("Digest"),
                                      std::string("Digest realm=\"vault.example\""), std::string("Digest =")}) {
        http_answer answer = send(request_text("GET", target, header));
        EXPECT_EQ(answer.status, 401) << header;
        EXPECT_TRUE(parse_challenge(answer).valid) << header;
    }
}

TEST_F(auth, the_access_log_names_the_user_even_when_refused) {
    start();
    root().write("private/.htpasswd", ha1_line("alice", "secret"));
    root().write("private/file.txt", "x");
    digest_login login;
    login.password = "wrong";
    ASSERT_EQ(status_with(login, "/private/file.txt"), 401);
    std::string log = read_file(access_log());
    EXPECT_NE(log.find(" - - ["), std::string::npos) << log;  // the challenge without credentials
    EXPECT_NE(log.find(" - alice [") , std::string::npos) << log;
    EXPECT_NE(log.find("\"GET /private/file.txt HTTP/1.1\" 401 "), std::string::npos) << log;
    // The password never reaches the logs.
    EXPECT_EQ(log.find("wrong"), std::string::npos);
    EXPECT_EQ(read_file(error_log()).find("wrong"), std::string::npos);
}

TEST_F(auth, nearest_password_file_up_to_the_document_root) {
    start();
    root().write("private/.htpasswd", ha1_line("alice", "secret"));
    root().write("private/file.txt", "x");
    root().write("private/sub/deeper/file.txt", "inherited");
    root().write("private/nearer/.htpasswd", ha1_line("bob", "builder"));
    root().write("private/nearer/file.txt", "nearer");
    root().write("private/nearer/index.html", "nearer index");
    root().write("private/index.html", "private index");
    root().write("private/nearer/inner/file.txt", "nearer inner");
    root().write("public/file.txt", "public");

    digest_login alice;
    digest_login bob;
    bob.user = "bob";
    bob.password = "builder";

    // A sub-folder without its own file inherits its parent's.
    EXPECT_EQ(send(request_text("GET", "/private/sub/deeper/file.txt")).status, 401);
    http_answer inherited = send_with(alice, "/private/sub/deeper/file.txt");
    EXPECT_EQ(inherited.status, 200);
    EXPECT_EQ(inherited.body, "inherited");
    // A missing file below a protected folder is challenged before anyone learns it is missing.
    EXPECT_EQ(send(request_text("GET", "/private/sub/none.txt")).status, 401);

    // The nearer file wins over the parent's.
    EXPECT_EQ(status_with(bob, "/private/nearer/file.txt"), 200);
    EXPECT_EQ(status_with(alice, "/private/nearer/file.txt"), 401);
    EXPECT_EQ(status_with(bob, "/private/nearer/inner/file.txt"), 200);
    EXPECT_EQ(status_with(alice, "/private/nearer/inner/file.txt"), 401);
    EXPECT_EQ(status_with(bob, "/private/file.txt"), 401);

    // A request for a folder uses the file inside that folder.
    http_answer folder = send_with(bob, "/private/nearer/");
    EXPECT_EQ(folder.status, 200);
    EXPECT_EQ(folder.body, "nearer index");
    EXPECT_EQ(status_with(alice, "/private/nearer/"), 401);
    EXPECT_EQ(status_with(alice, "/private/"), 200);
    // The redirect to the folder's slash is protected like the folder.
    EXPECT_EQ(send(request_text("GET", "/private/nearer")).status, 401);

    // Repeated and trailing slashes cannot step past a folder's file.
    EXPECT_EQ(send(request_text("GET", "/private//sub///deeper/file.txt")).status, 401);
    EXPECT_EQ(send(request_text("GET", "/private/sub/../file.txt")).status, 401);

    EXPECT_EQ(send(request_text("GET", "/public/file.txt")).status, 200);
    // The password file itself is never served, even to its users.
    EXPECT_EQ(status_with(alice, "/private/.htpasswd"), 404);
}

TEST_F(auth, files_above_the_document_root_do_not_count) {
    temp_folder site;
    site.write(".htpasswd", ha1_line("alice", "secret"));
    site.write("www/page.txt", "page");
    site.write("www/index.html", "index");
    start({"document_root", site.path() + "/www/"});
    EXPECT_EQ(send(request_text("GET", "/page.txt")).status, 200);
    EXPECT_EQ(send(request_text("GET", "/")).status, 200);

    // The root's own file protects everything, also with the trailing slash in the option.
    site.write("www/.htpasswd", ha1_line("alice", "secret"));
    EXPECT_EQ(send(request_text("GET", "/page.txt")).status, 401);
    EXPECT_EQ(send(request_text("GET", "/")).status, 401);
    digest_login alice;
    EXPECT_EQ(status_with(alice, "/page.txt"), 200);
}

TEST_F(auth, password_file_lines) {
    start();
    std::string long_line(300, 'x');
    std::string file = "\n"
                       "no colons at all\n"
                       "alice:" + std::string(realm) + "\n"
                       ":" + std::string(realm) + ":" + digest_md5_hex(":" + std::string(realm) + ":secret") + "\n" +
                       long_line + "\n" +
                       ha1_line("alice", "secret", "other.realm") +
                       ha1_line("alice", "secret") +
                       ha1_line("alice", "second") +
                       // From a file, the bytes after the first 255 of a line come back as a line.
                       std::string(255, 'y') + ha1_line("carol", "tail") +
                       ha1_line("dave", "last").substr(0, ha1_line("dave", "last").size() - 1);
    root().write("private/.htpasswd", file);
    root().write("private/file.txt", "x");

    digest_login alice;
    EXPECT_EQ(status_with(alice, "/private/file.txt"), 200);
    digest_login second = alice;
    second.password = "second";
    EXPECT_EQ(status_with(second, "/private/file.txt"), 401) << "only the first line of a user counts";
    digest_login carol;
    carol.user = "carol";
    carol.password = "tail";
    EXPECT_EQ(status_with(carol, "/private/file.txt"), 200);
    digest_login dave;
    dave.user = "dave";
    dave.password = "last";
    EXPECT_EQ(status_with(dave, "/private/file.txt"), 200) << "a last line without a line feed";
    digest_login empty_user;
    empty_user.user = "";
    empty_user.password = "secret";
    EXPECT_EQ(status_with(empty_user, "/private/file.txt"), 401);
}

// Password content from memory, as an embedding program supplies it.
const std::string& memory_password_file() {
    static const std::string content = ha1_line("alice", "secret") +
                                       // From memory, the rest of a longer line is skipped.
                                       std::string(255, 'y') + ha1_line("carol", "tail") +
                                       ha1_line("dave", "last").substr(0, ha1_line("dave", "last").size() - 1);
    return content;
}

const char* password_from_memory(const connection*, const char* path, size_t* size) {
    size_t length = std::strlen(path);
    const char* name = "/memory/.htpasswd";
    if (length < std::strlen(name) || std::strcmp(path + length - std::strlen(name), name) != 0) return nullptr;
    *size = memory_password_file().size();
    return memory_password_file().data();
}

TEST_F(auth, password_content_from_memory) {
    server_hooks hooks{};
    hooks.on_open_file = password_from_memory;
    start({}, &hooks);
    root().write("memory/file.txt", "from disk");

    EXPECT_EQ(send(request_text("GET", "/memory/file.txt")).status, 401);
    digest_login alice;
    http_answer granted = send_with(alice, "/memory/file.txt");
    EXPECT_EQ(granted.status, 200);
    EXPECT_EQ(granted.body, "from disk");
    digest_login carol;
    carol.user = "carol";
    carol.password = "tail";
    EXPECT_EQ(status_with(carol, "/memory/file.txt"), 401);
    digest_login dave;
    dave.user = "dave";
    dave.password = "last";
    EXPECT_EQ(status_with(dave, "/memory/file.txt"), 200);
}

TEST_F(auth, protect_uri_is_a_plain_prefix_and_the_first_match_decides) {
    std::string site_file = outside.write("site.pw", ha1_line("alice", "secret"));
    std::string other_file = outside.write("other.pw", ha1_line("bob", "builder"));
    start({"protect_uri", "/private=" + site_file + ",/private/x=" + other_file});
    root().write("private/x", "x");
    root().write("privateer", "arr");
    root().write("public.txt", "open");

    for (const char* target : {"/private", "/private/x", "/privateer", "/private/missing"}) {
        EXPECT_EQ(send(request_text("GET", target)).status, 401) << target;
    }
    digest_login alice;
    EXPECT_EQ(status_with(alice, "/private/x"), 200);
    EXPECT_EQ(status_with(alice, "/privateer"), 200);
    digest_login bob;
    bob.user = "bob";
    bob.password = "builder";
    EXPECT_EQ(status_with(bob, "/private/x"), 401) << "a later item never counts";
    EXPECT_EQ(send(request_text("GET", "/public.txt")).status, 200);
    // The prefix is compared with the decoded, cleaned URI.
    EXPECT_EQ(send(request_text("GET", "/%70rivate/x")).status, 401);
    EXPECT_EQ(send(request_text("GET", "//private/x")).status, 401);
}

TEST_F(auth, protect_uri_with_an_empty_prefix_protects_everything) {
    std::string site_file = outside.write("site.pw", ha1_line("alice", "secret"));
    start({"protect_uri", "=" + site_file});
    root().write("file.txt", "x");
    EXPECT_EQ(send(request_text("GET", "/")).status, 401);
    EXPECT_EQ(send(request_text("GET", "/file.txt")).status, 401);
    EXPECT_EQ(send(request_text("GET", "/no/such/thing")).status, 401);
    digest_login alice;
    EXPECT_EQ(status_with(alice, "/file.txt"), 200);
}

TEST_F(auth, a_protect_uri_file_that_is_gone_refuses_and_is_logged) {
    std::string site_file = outside.write("site.pw", ha1_line("alice", "secret"));
    start({"protect_uri", "/p=" + site_file + ",/q"});
    root().write("p/file.txt", "x");
    digest_login alice;
    EXPECT_EQ(status_with(alice, "/p/file.txt"), 200);

    std::remove(site_file.c_str());
    EXPECT_EQ(send(request_text("GET", "/p/file.txt")).status, 401);
    EXPECT_EQ(status_with(alice, "/p/file.txt"), 401);
    std::string log = read_file(error_log());
    EXPECT_NE(log.find("Can't open " + site_file + ": No such file or directory"), std::string::npos) << log;

    // An item without a file name cannot be opened either.
    EXPECT_EQ(send(request_text("GET", "/q")).status, 401);
    EXPECT_NE(read_file(error_log()).find("Can't open : "), std::string::npos);
}

TEST_F(auth, options_is_challenged_like_get) {
    start();
    root().write("private/.htpasswd", ha1_line("alice", "secret"));
    EXPECT_EQ(send(request_text("OPTIONS", "/private/")).status, 401);
    digest_login alice;
    EXPECT_EQ(status_with(alice, "/private/", "OPTIONS"), 200);
}

TEST_F(auth, writes_need_the_put_delete_file) {
    start();
    root().write("private/.htpasswd", ha1_line("alice", "secret"));
    root().write("private/file.txt", "x");
    digest_login alice;
    const std::string body = "Content-Length: 0\r\n";
    for (const char* method : {"PUT", "DELETE"}) {
        // Valid for the folder's own file, yet no write is allowed without put_delete_auth_file.
        EXPECT_EQ(send_with(alice, "/private/file.txt", method, body).status, 401) << method;
        EXPECT_EQ(send_with(alice, "/elsewhere.txt", method, body).status, 401) << method;
    }
    EXPECT_EQ(root().read("private/file.txt"), "x");
}

TEST_F(auth, writes_with_the_put_delete_file) {
    std::string writers = outside.write("writers.pw", ha1_line("wendy", "pen"));
    start({"put_delete_auth_file", writers});
    digest_login wendy;
    wendy.user = "wendy";
    wendy.password = "pen";
    digest_login alice;
    const std::string body = "Content-Length: 0\r\n";
    for (const char* method : {"PUT", "DELETE"}) {
        EXPECT_EQ(send(request_text(method, "/new.txt", "", body)).status, 401) << method;
        EXPECT_EQ(send_with(alice, "/new.txt", method, body).status, 401) << method;
        EXPECT_NE(send_with(wendy, "/new.txt", method, body).status, 401) << method;
    }
    std::remove(writers.c_str());
    EXPECT_EQ(send_with(wendy, "/new.txt", "PUT", body).status, 401);
}

TEST_F(auth, oversized_authorization_headers) {
    start();
    root().write("private/.htpasswd", ha1_line("alice", "secret"));
    root().write("private/file.txt", "x");
    const std::string target = "/private/file.txt";

    // A long user name, and valid credentials pushed beyond the 8 KiB the header copy keeps.
    std::string long_user = "Digest username=\"" + std::string(8300, 'u') + "\"";
    http_answer answer = send(request_text("GET", target, long_user));
    EXPECT_EQ(answer.status, 401);
    digest_login alice;
    alice.uri = target;
    alice.nonce = fresh_nonce(target);
    std::string padded = authorization(alice);
    padded.insert(7, "opaque=\"" + std::string(8200, 'o') + "\", ");
    EXPECT_EQ(send(request_text("GET", target, padded)).status, 401);
    // The same credentials without the padding still pass: the server is fine.
    EXPECT_EQ(send(request_text("GET", target, authorization(alice))).status, 200);
    // An unterminated quote and a lone backslash at the end.
    EXPECT_EQ(send(request_text("GET", target, "Digest username=\"alice")).status, 401);
    EXPECT_EQ(send(request_text("GET", target, "Digest username=\"al\\")).status, 401);
}

TEST_F(auth, global_auth_file_protects_every_request) {
    std::string global = outside.write("global.pw", ha1_line("gina", "globe"));
    start({"global_auth_file", global});
    root().write("file.txt", "x");
    root().write("private/.htpasswd", ha1_line("alice", "secret"));
    root().write("private/file.txt", "y");

    digest_login gina;
    gina.user = "gina";
    gina.password = "globe";
    digest_login alice;
    EXPECT_EQ(send(request_text("GET", "/file.txt")).status, 401);
    EXPECT_EQ(status_with(gina, "/file.txt"), 200);
    // It takes the place of the folders' own files.
    EXPECT_EQ(status_with(gina, "/private/file.txt"), 200);
    EXPECT_EQ(status_with(alice, "/private/file.txt"), 401);

    std::remove(global.c_str());
    EXPECT_EQ(status_with(gina, "/file.txt"), 401);
    std::string log = read_file(error_log());
    EXPECT_NE(log.find("fopen(" + global + "): No such file or directory"), std::string::npos) << log;
}

TEST_F(auth, a_missing_global_auth_file_stops_the_start) {
    std::string error;
    std::string missing = outside.path() + "/none.pw";
    server_context* ctx = try_start({"document_root", outside.path(), "listening_ports", "127.0.0.1:0",
                                     "global_auth_file", missing},
                                    &error);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(error, "Cannot open " + missing + ": No such file or directory");
}

TEST_F(auth, right_password_with_a_used_up_nonce_is_asked_for_a_fresh_one) {
    start();
    root().write("private/.htpasswd", ha1_line("alice", "secret"));
    root().write("private/file.txt", "the secret text");
    const std::string target = "/private/file.txt";

    // A nonce of an earlier run of the server, forgotten since (a restart, or an hour gone by).
    digest_login login;
    login.uri = target;
    login.nonce = std::to_string(static_cast<long long>(std::time(nullptr)) * 1000000 - 1);
    http_answer refused = send(request_text("GET", target, authorization(login)));
    EXPECT_EQ(refused.status, 401);
    challenge c = parse_challenge(refused);
    ASSERT_TRUE(c.valid) << refused.head;
    EXPECT_TRUE(c.stale) << refused.head;
    // A browser takes the fresh nonce without asking its user.
    login.nonce = c.nonce;
    http_answer granted = send(request_text("GET", target, authorization(login)));
    EXPECT_EQ(granted.status, 200) << granted.head;
    EXPECT_EQ(granted.body, "the secret text");

    // A wrong password gets the plain challenge, byte for byte as ever, whatever its nonce.
    for (const std::string& nonce : {std::string("1700000000"), fresh_nonce(target)}) {
        digest_login guess = login;
        guess.password = "guess";
        guess.nonce = nonce;
        std::string raw = exchange(server->port(), request_text("GET", target, authorization(guess)));
        challenge plain = parse_challenge(parse_answer(raw));
        ASSERT_TRUE(plain.valid) << raw;
        EXPECT_EQ(raw, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nWWW-Authenticate: Digest qop=\"auth\", "
                       "realm=\"vault.example\", nonce=\"" + plain.nonce + "\"\r\n\r\n");
    }
}

TEST_F(auth, a_request_sent_again_is_refused_and_each_count_passes_once) {
    start();
    root().write("private/.htpasswd", ha1_line("alice", "secret"));
    root().write("private/file.txt", "x");
    const std::string target = "/private/file.txt";

    digest_login login;
    login.uri = target;
    login.nonce = fresh_nonce(target);
    const std::string captured = request_text("GET", target, authorization(login));
    EXPECT_EQ(send(captured).status, 200);
    http_answer replayed = send(captured);
    EXPECT_EQ(replayed.status, 401);
    EXPECT_TRUE(parse_challenge(replayed).stale) << replayed.head;

    // The same nonce with the counts a browser sends next, some overtaking others; one that lags
    // far behind the highest cannot be told from a replay.
    struct count_row {
        const char* nc;
        int status;
    };
    const count_row rows[] = {{"00000003", 200}, {"00000002", 200}, {"00000003", 401},
                              {"00000001", 401}, {"00000050", 200}, {"0000000e", 401},
                              {"0000004F", 200}, {"00000000", 401}, {"1", 401}};
    for (const count_row& row : rows) {
        login.nc = row.nc;
        http_answer answer = send(request_text("GET", target, authorization(login)));
        EXPECT_EQ(answer.status, row.status) << row.nc << "\n" << answer.head;
    }
    // "1" is 1 and "00000000" no count at all: the first is a replay, the second a broken request.
    login.nc = "1";
    EXPECT_TRUE(parse_challenge(send(request_text("GET", target, authorization(login)))).stale);
    login.nc = "00000000";
    EXPECT_FALSE(parse_challenge(send(request_text("GET", target, authorization(login)))).stale);

    // A replay with a wrong password learns nothing: the plain challenge.
    digest_login guess = login;
    guess.password = "guess";
    guess.nc = "00000002";
    EXPECT_FALSE(parse_challenge(send(request_text("GET", target, authorization(guess)))).stale);
}

TEST_F(auth, a_challenge_keeps_a_kept_alive_connection) {
    start({"enable_keep_alive", "yes"});
    root().write("private/.htpasswd", ha1_line("alice", "secret"));
    root().write("private/file.txt", "the secret text");
    const std::string target = "/private/file.txt";

    raw_client client(server->port());
    ASSERT_TRUE(client.send(request_text("GET", target)));
    http_answer refused = parse_answer(client.receive_response());
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.header("Connection"), "keep-alive") << refused.head;
    challenge c = parse_challenge(refused);
    ASSERT_TRUE(c.valid) << refused.head;

    // The browser sends the request again, with credentials, on the same connection.
    digest_login login;
    login.uri = target;
    login.nonce = c.nonce;
    ASSERT_TRUE(client.send(request_text("GET", target, authorization(login))));
    http_answer granted = parse_answer(client.receive_response());
    EXPECT_EQ(granted.status, 200) << granted.head;
    EXPECT_EQ(granted.body, "the secret text");

    // A body still on its way cannot be skipped: that answer says it closes, and does.
    raw_client upload(server->port());
    ASSERT_TRUE(upload.send("PUT /private/new.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nabc"));
    http_answer cut = parse_answer(upload.receive_response());
    EXPECT_EQ(cut.status, 401);
    EXPECT_EQ(cut.header("Connection"), "close") << cut.head;
    EXPECT_TRUE(upload.wait_closed());
    // A request that asked for the end of the connection gets it said too.
    raw_client closing(server->port());
    ASSERT_TRUE(closing.send(request_text("GET", target, "", "Connection: close\r\n")));
    EXPECT_EQ(parse_answer(closing.receive_response()).header("Connection"), "close");
    EXPECT_TRUE(closing.wait_closed());
}

}  // namespace
