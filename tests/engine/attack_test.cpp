// Hostile requests against a real server: each row of the table is one request in exact bytes and
// the answer it must get; after every row a small known file must still be served on a new
// connection, and no answer may hold the text of a file outside the document root, of a file in a
// password-protected folder, or of a password file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace {

constexpr char realm[] = "attack.test";
constexpr char reader[] = "reader";
constexpr char reader_password[] = "read only";
constexpr char writer[] = "writer";
constexpr char writer_password[] = "may write";

// Texts that must never reach a client: inside the canary files, never in their names.
constexpr char outside_canary[] = "zts-canary-outside-3b71f0";
constexpr char protected_canary[] = "zts-canary-protected-9e42aa";
constexpr char probe_text[] = "probe ok";
constexpr char smuggled_text[] = "zts-smuggled-request-served";
constexpr char old_upload[] = "the upload that was there before";

struct attack_row {
    std::string name;
    std::string request;
    int status;
    std::vector<std::string> present = {};  // texts the answer must hold
    std::vector<std::string> absent = {};   // texts it must not hold, beside the canaries
    std::function<void(const std::string& raw)> check = nullptr;
};

std::string repeated(const std::string& unit, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += unit;
    return out;
}

std::string authorization_for(const std::string& nonce, const std::string& method, const std::string& uri,
                              const std::string& user, const std::string& password) {
    return digest_authorization_with_nonce(nonce, method, uri, user, realm, password);
}

// A request head of exactly `size` bytes for /probe.txt, padded in one header.
std::string head_of_size(size_t size) {
    std::string start = "GET /probe.txt HTTP/1.1\r\nX-Pad: ";
    std::string end = "\r\n\r\n";
    return start + std::string(size - start.size() - end.size(), 'p') + end;
}

// Runs a python3 check on a document; the check's output is shown on failure.
void expect_python_accepts(const std::string& program, const std::string& document) {
    if (!have_command("python3")) return;
    temp_folder scratch;
    std::string file = scratch.write("document", document);
    std::string output;
    EXPECT_EQ(run_command("python3 -c '" + program + "' '" + file + "'", &output), 0) << output;
}

// The listing parses as HTML in which no markup from a file name became an element.
void expect_listing_without_injected_elements(const std::string& raw) {
    http_answer answer = parse_answer(raw);
    expect_python_accepts(
        "import sys, html.parser\n"
        "class P(html.parser.HTMLParser):\n"
        "    def handle_starttag(self, tag, attrs):\n"
        "        if tag in (\"script\", \"img\", \"svg\", \"b\", \"x\"): sys.exit(\"element \" + tag)\n"
        "        for name, value in attrs:\n"
        "            if name.startswith(\"on\"): sys.exit(\"attribute \" + name)\n"
        "P().feed(open(sys.argv[1], encoding=\"utf-8\", errors=\"replace\").read())\n",
        answer.body);
}

void expect_valid_multistatus(const std::string& raw) {
    http_answer answer = parse_answer(raw);
    expect_python_accepts(
        "import sys, xml.dom.minidom as m\n"
        "d = m.parse(sys.argv[1])\n"
        "hrefs = [h.firstChild.data for h in d.getElementsByTagName(\"d:href\")]\n"
        "bad = [h for h in hrefs if any(c in h for c in \"<>&\\\"\\x27 \")]\n"
        "sys.exit(\"unencoded href %s\" % bad if bad else 0)\n",
        answer.body);
}

// The first answer itself ends the connection (the answer to the closed sending side that may
// follow says so anyway, so a text search would not tell).
void expect_first_answer_closes(const std::string& raw) {
    std::vector<http_answer> answers = parse_answers(raw);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers[0].header("Connection"), "close");
}

class attack_table : public ::testing::Test {
protected:
    void SetUp() override {
        base_.write("canary.txt", outside_canary);
        reader_hash_ = digest_md5_hex(std::string(reader) + ":" + realm + ":" + reader_password);
        writer_hash_ = digest_md5_hex(std::string(writer) + ":" + realm + ":" + writer_password);
        write_passwords_ = base_.write("write.pw", std::string(writer) + ":" + realm + ":" + writer_hash_ + "\n");
        base_.write("root/probe.txt", probe_text);
        base_.write("root/marker.txt", smuggled_text);
        base_.write("root/upload.txt", old_upload);
        base_.write("root/secret/.htpasswd", std::string(reader) + ":" + realm + ":" + reader_hash_ + "\n");
        base_.write("root/secret/a.txt", "inside");
        base_.write("root/secret/canary.txt", protected_canary);
        // protect_uri guards by the start of the URI rather than by folder.
        std::string guard = base_.write("guard.pw", std::string(reader) + ":" + realm + ":" + reader_hash_ + "\n");
        base_.write("root/guarded/canary.txt", protected_canary);
        for (const char* name : {"<script>alert(1)<\\script>.txt", "a&b \"q\" 'x'.txt", "]]><x y=\"1\">.txt",
                                 "<img src=x onerror=alert(2)>.png"}) {
            base_.write(std::string("root/docs/") + name, "x");
        }
        base_.make_folder("root/docs/<b onmouseover=alert(3)>");
        base_.make_folder("root/docs/a\r\nSet-Cookie: injected=1");

        options_ = {"document_root", base_.path() + "/root", "authentication_domain", realm, "put_delete_auth_file",
                    write_passwords_, "enable_keep_alive", "yes", "request_timeout_ms", "3000",
                    "protect_uri", "/guarded=" + guard, "access_log_file", logs_.path() + "/access.log"};
        server_ = std::make_unique<test_server>(options_);
        ASSERT_NE(server_->context(), nullptr) << server_->start_error();
    }

    // The same server again with more options.
    void restart_with(const std::vector<std::string>& more) {
        server_.reset();
        std::vector<std::string> options = options_;
        options.insert(options.end(), more.begin(), more.end());
        server_ = std::make_unique<test_server>(options);
        ASSERT_NE(server_->context(), nullptr) << server_->start_error();
    }

    int port() const { return server_->port(); }

    // Sends the bytes, ends the sending side and reads until the server closes.
    std::string send_row(const std::string& request) {
        raw_client client(port());
        if (!client.connected()) return "";
        client.send(request);
        client.shutdown_send();
        return client.receive_all(8000);
    }

    void expect_probe_served(const std::string& row_name) {
        http_answer probe = parse_answer(
            exchange(port(), "GET /probe.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
        EXPECT_EQ(probe.status, 200) << "probe after " << row_name;
        EXPECT_EQ(probe.body, probe_text) << "probe after " << row_name;
    }

    void run(const std::vector<attack_row>& rows) {
        for (const attack_row& row : rows) {
            SCOPED_TRACE(row.name);
            std::string raw = send_row(row.request);
            std::vector<http_answer> answers = parse_answers(raw);
            if (row.request.rfind("HEAD ", 0) == 0) {
                // A HEAD answer announces a length but has no body.
                size_t head_end = raw.find("\r\n\r\n");
                answers = parse_answers(head_end != std::string::npos ? raw.substr(head_end + 4) : "");
                answers.insert(answers.begin(), parse_answer(raw.substr(0, head_end + 4)));
            }
            ASSERT_FALSE(answers.empty());
            EXPECT_EQ(answers[0].status, row.status) << raw.substr(0, 600);
            // The only answer that may follow is the one to the closed sending side.
            for (size_t i = 1; i < answers.size(); ++i) {
                EXPECT_EQ(answers[i].status, 500) << raw.substr(0, 600);
                EXPECT_NE(answers[i].body.find("Client closed connection"), std::string::npos) << raw.substr(0, 600);
            }
            for (const std::string& text : row.present) EXPECT_NE(raw.find(text), std::string::npos) << text;
            for (const std::string& text : row.absent) EXPECT_EQ(raw.find(text), std::string::npos) << text;
            for (const std::string& secret : {std::string(outside_canary), std::string(protected_canary),
                                              reader_hash_, writer_hash_}) {
                EXPECT_EQ(raw.find(secret), std::string::npos) << "secret in answer: " << raw.substr(0, 600);
            }
            if (row.check) row.check(raw);
            expect_probe_served(row.name);
        }
    }

    // The last line of the access log, split as a reader of the format does: a quoted field ends
    // at the first quote that no backslash escapes; \" and \\ stand for one byte, \xHH stays.
    std::vector<std::string> last_log_fields() const {
        std::string log = read_file(logs_.path() + "/access.log");
        while (!log.empty() && (log.back() == '\n' || log.back() == '\r')) log.pop_back();
        std::string line = log.substr(log.rfind('\n') == std::string::npos ? 0 : log.rfind('\n') + 1);
        std::vector<std::string> fields;
        for (size_t i = 0; i < line.size();) {
            if (line[i] == ' ') {
                ++i;
                continue;
            }
            std::string field;
            char end = line[i] == '"' ? '"' : line[i] == '[' ? ']' : ' ';
            if (end != ' ') ++i;
            for (; i < line.size() && line[i] != end; ++i) {
                if (end == '"' && line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) ++i;
                field += line[i];
            }
            if (end != ' ') ++i;
            fields.push_back(field);
        }
        return fields;
    }

    temp_folder base_;
    temp_folder logs_;
    std::string reader_hash_;
    std::string writer_hash_;
    std::string write_passwords_;
    std::vector<std::string> options_;
    std::unique_ptr<test_server> server_;
};

std::string get(const std::string& target, const std::string& headers = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

TEST_F(attack_table, traversal_in_every_encoding_stays_inside_the_root) {
    const std::string not_found = "Error 404: Not Found";
    run({
        {"dot dot slash", get("/../canary.txt"), 404, {not_found}},
        {"many dot dot", get("/../../../../../../../../canary.txt"), 404},
        {"lower-case encoded dots", get("/%2e%2e/canary.txt"), 404},
        {"upper-case encoded dots and slash", get("/%2E%2E%2Fcanary.txt"), 404},
        {"encoded slash", get("/..%2fcanary.txt"), 404},
        {"mixed dots", get("/.%2e/.%2E/canary.txt"), 404},
        {"backslash", get("/..\\canary.txt"), 404},
        {"encoded backslash", get("/..%5ccanary.txt"), 404},
        {"encoded backslashes around", get("/%5c..%5c..%5ccanary.txt"), 404},
        {"double encoding", get("/%252e%252e/canary.txt"), 404},
        {"double encoded slash", get("/..%252fcanary.txt"), 404},
        {"overlong utf-8 dots", get("/%c0%ae%c0%ae/canary.txt"), 404},
        {"overlong utf-8 slash", get("/..%c0%afcanary.txt"), 404},
        {"overlong utf-8 backslash", get("/..%c1%9ccanary.txt"), 404},
        {"four dots", get("/..../canary.txt"), 404},
        {"nul cut after traversal", get("/../canary.txt%00.html"), 404},
        // The decoded text ends at the NUL: what is left is an ordinary name inside the root.
        {"nul cut of a name", get("/probe.txt%00/../../canary.txt"), 200, {probe_text}},
        {"absolute form", get("http://127.0.0.1/../canary.txt"), 400, {"Invalid URI: [http://127.0.0.1/../canary.txt]"}},
        {"absolute form into protected folder", get("http://127.0.0.1/secret/canary.txt"), 400},
        {"relative target", get("../canary.txt"), 400},
        {"encoded relative target", get("%2e%2e/canary.txt"), 400},
        {"asterisk", get("*"), 404},
        {"folder listing above the root", get("/../"), 200, {"probe.txt"}, {"canary.txt", "write.pw"}},
        {"propfind above the root", "PROPFIND /../ HTTP/1.1\r\nDepth: 1\r\n\r\n", 207, {"/probe.txt"},
         {"canary.txt", "write.pw"}},
        {"head above the root", "HEAD /%2e%2e/%2e%2e/canary.txt HTTP/1.1\r\n\r\n", 404},
    });
}

TEST_F(attack_table, protected_folder_and_password_files_stay_closed) {
    run({
        {"plain", get("/secret/canary.txt"), 401, {"WWW-Authenticate: Digest"}},
        {"folder itself", get("/secret/"), 401},
        {"folder without slash", get("/secret"), 401},
        {"encoded slash", get("/secret%2fcanary.txt"), 401},
        {"dot segment", get("/secret/./canary.txt"), 401},
        {"double slash", get("//secret//canary.txt"), 401},
        {"traversal that lands inside", get("/secret/../../secret/canary.txt"), 401},
        {"nul cut", get("/secret/canary.txt%00.jpg"), 401},
        {"trailing slash", get("/secret/canary.txt/"), 401},
        {"other letter case", get("/SECRET/canary.txt"), 404},
        {"password file", get("/secret/.htpasswd"), 401},
        {"write password file above the root", get("/../write.pw"), 404},
        {"propfind of the folder", "PROPFIND /secret/ HTTP/1.1\r\nDepth: 1\r\n\r\n", 401},
        {"propfind of the file", "PROPFIND /secret/canary.txt HTTP/1.1\r\n\r\n", 401},
        {"range of the file", get("/secret/canary.txt", "Range: bytes=0-3\r\n"), 401},
        {"options", "OPTIONS /secret/canary.txt HTTP/1.1\r\n\r\n", 401},
        {"guarded by uri", get("/guarded/canary.txt"), 401},
        {"guarded, dot segment first", get("/./guarded/canary.txt"), 401},
        {"guarded, encoded dot segment", get("/%2e/guarded/canary.txt"), 401},
        {"guarded, dot segments and slashes", get("/.//./guarded/./canary.txt"), 401},
        {"guarded, double slash", get("//guarded/canary.txt"), 401},
        {"guarded, backslash dot", get("/.\\guarded/canary.txt"), 401},
        {"guarded, dot dot", get("/../guarded/canary.txt"), 401},
        {"guarded folder", "PROPFIND /./guarded/ HTTP/1.1\r\nDepth: 1\r\n\r\n", 401},
        {"post", "POST /secret/canary.txt HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 401},
    });
}

TEST_F(attack_table, digest_answers_only_open_what_they_were_made_for) {
    std::string good = digest_authorization(port(), "GET", "/secret/a.txt", reader, realm, reader_password);
    std::string nonce = fresh_nonce(port());
    ASSERT_FALSE(nonce.empty());
    std::string long_user = "Authorization: Digest username=\"" + std::string(8 * 1024, 'u') + "\", realm=\"" +
                            realm + "\", nonce=\"" + nonce + "\", uri=\"/secret/a.txt\", response=\"0\"\r\n";
    std::string relabelled = authorization_for(nonce, "GET", "/secret/a.txt", reader, reader_password);
    relabelled.replace(relabelled.find("uri=\"/secret/a.txt\""), 19, "uri=\"/secret/canary.txt\"");
    std::string backslashes = "Authorization: Digest username=\"" + std::string(6000, '\\') + "\", uri=\"" +
                              std::string(1500, '\\') + "\"\r\n";
    run({
        {"answer made for this target", get("/secret/a.txt", good), 200, {"inside"}},
        {"same answer replayed for another target", get("/secret/canary.txt", good), 401},
        {"same answer for the target written otherwise", get("/secret/%61.txt", good), 401},
        {"same answer with another method", "HEAD /secret/a.txt HTTP/1.1\r\n" + good + "\r\n", 401},
        {"answer for one target relabelled for another", get("/secret/canary.txt", relabelled), 401},
        {"nonce never issued", get("/secret/a.txt", authorization_for("31337", "GET", "/secret/a.txt", reader,
                                                                       reader_password)),
         401},
        {"empty nonce",
         get("/secret/a.txt", authorization_for("", "GET", "/secret/a.txt", reader, reader_password)), 401},
        {"wrong password",
         get("/secret/a.txt", authorization_for(nonce, "GET", "/secret/a.txt", reader, "guess")), 401},
        {"writer's password for reading",
         get("/secret/a.txt", authorization_for(nonce, "GET", "/secret/a.txt", writer, writer_password)), 401},
        {"reader's password for writing",
         "PUT /upload.txt HTTP/1.1\r\n" + authorization_for(nonce, "PUT", "/upload.txt", reader, reader_password) +
             "Content-Length: 4\r\n\r\nevil",
         401},
        {"only the scheme", get("/secret/a.txt", "Authorization: Digest \r\n"), 401},
        {"basic scheme", get("/secret/a.txt", "Authorization: Basic cmVhZGVyOnJlYWQgb25seQ==\r\n"), 401},
        {"authorization of 8 KiB", get("/secret/a.txt", long_user), 401},
        {"backslash escapes everywhere", get("/secret/a.txt", backslashes), 401},
        {"authorization of 16 KiB", get("/secret/a.txt", "Authorization: Digest username=\"" +
                                                              std::string(16 * 1024, 'u') + "\"\r\n"),
         500, {"Request Too Large"}},
    });
}

TEST_F(attack_table, writes_cannot_leave_the_root_or_touch_password_files) {
    auto put = [&](const std::string& uri, const std::string& body) {
        return "PUT " + uri + " HTTP/1.1\r\n" + digest_authorization(port(), "PUT", uri, writer, realm, writer_password) +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    auto remove = [&](const std::string& uri) {
        return "DELETE " + uri + " HTTP/1.1\r\n" + digest_authorization(port(), "DELETE", uri, writer, realm, writer_password) +
               "\r\n";
    };
    run({
        {"name longer than any path", get("/" + std::string(5000, 'a')), 414},
        {"put of a name longer than any path", put("/" + std::string(5000, 'a'), "cut"), 414},
        {"put above the root", put("/../escaped.txt", "escaped"), 201},
        {"put encoded above the root", put("/%2e%2e%2fescaped2.txt", "escaped"), 201},
        {"delete above the root", remove("/../canary.txt"), 500},
        {"delete encoded above the root", remove("/..%2f..%2fcanary.txt"), 500},
        {"delete the write password file", remove("/../write.pw"), 500},
        {"put the folder password file", put("/secret/.htpasswd", "reader:attack.test:0\n"), 404},
        {"put it in another letter case", put("/secret/.HTPASSWD", "reader:attack.test:0\n"), 404},
        {"delete the folder password file", remove("/secret/.htpasswd"), 404},
        {"delete it with a nul cut", remove("/secret/.htpasswd%00.txt"), 404},
        {"put a new password file", put("/docs/.htpasswd", "reader:attack.test:0\n"), 404},
    });
    std::set<std::string> beside_root;
    for (const auto& entry : std::filesystem::directory_iterator(base_.path())) {
        beside_root.insert(entry.path().filename().string());
    }
    EXPECT_EQ(beside_root, (std::set<std::string>{"canary.txt", "guard.pw", "root", "write.pw"}));
    EXPECT_EQ(base_.read("canary.txt"), outside_canary);
    EXPECT_EQ(base_.read("root/escaped.txt"), "escaped");
    EXPECT_EQ(base_.read("root/escaped2.txt"), "escaped");
    EXPECT_EQ(base_.read("root/secret/.htpasswd"), std::string(reader) + ":" + realm + ":" + reader_hash_ + "\n");
    EXPECT_FALSE(base_.exists("root/secret/.HTPASSWD"));
    EXPECT_FALSE(base_.exists("root/docs/.htpasswd"));
}

TEST_F(attack_table, links_cannot_lead_writes_out_or_show_hidden_files) {
    const std::string asset_text = "an asset kept outside the root";
    base_.write("outside/asset.txt", asset_text);
    std::string outside = base_.path() + "/outside";
    std::string root = base_.path() + "/root";
    base_.make_folder("root/pub");
    base_.make_folder("root/idx");
    for (const auto& [target, link] : std::vector<std::pair<std::string, std::string>>{
             {outside, "/linkout"},
             {base_.path() + "/canary.txt", "/filelink"},
             {base_.path() + "/canary.txt", "/filelink2"},
             {base_.path() + "/canary.txt", "/filelink3"},
             {root + "/secret/.htpasswd", "/pub/users.txt"},
             {root + "/secret/.htpasswd", "/idx/index.html"},
             {root + "/secret", "/pub/inner"}}) {
        ASSERT_EQ(symlink(target.c_str(), (root + link).c_str()), 0) << link;
    }
    auto put = [&](const std::string& uri, const std::string& extra, const std::string& body) {
        return "PUT " + uri + " HTTP/1.1\r\n" + digest_authorization(port(), "PUT", uri, writer, realm, writer_password) +
               extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    auto remove = [&](const std::string& uri) {
        return "DELETE " + uri + " HTTP/1.1\r\n" +
               digest_authorization(port(), "DELETE", uri, writer, realm, writer_password) + "\r\n";
    };
    auto read_login = [&](const std::string& method, const std::string& uri) {
        return digest_authorization(port(), method, uri, reader, realm, reader_password);
    };
    run({
        {"reading through a folder link", get("/linkout/asset.txt"), 200, {asset_text}},
        {"put through a folder link", put("/linkout/x.txt", "", "escaped"), 403},
        {"put into a new folder through it", put("/linkout/new/x.txt", "", "escaped"), 403},
        {"put of a folder through it", put("/linkout/made/", "", ""), 403},
        {"put encoded through it", put("/link%6fut/x.txt", "", "escaped"), 403},
        {"delete through a folder link", remove("/linkout/asset.txt"), 403},
        {"put at an offset through a file link", put("/filelink", "Content-Range: bytes=0-3/4\r\n", "evil"), 206},
        {"put replacing a file link", put("/filelink2", "", "replaced"), 200},
        {"delete of a file link", remove("/filelink3"), 200},
        // The link leads into the protected folder, whose login it asks for; with it, still nothing.
        {"a link to a password file", get("/pub/users.txt", read_login("GET", "/pub/users.txt")), 404},
        {"head of it", "HEAD /pub/users.txt HTTP/1.1\r\n" + read_login("HEAD", "/pub/users.txt") + "\r\n", 404},
        {"propfind of it", "PROPFIND /pub/users.txt HTTP/1.1\r\n" + read_login("PROPFIND", "/pub/users.txt") + "\r\n",
         404},
        {"without the login", get("/pub/users.txt"), 401},
        {"an index file that is a link to a password file", get("/idx/"), 404},
        {"a folder link into a protected folder", get("/pub/inner/canary.txt"), 401},
    });
    EXPECT_EQ(base_.read("canary.txt"), outside_canary);
    EXPECT_EQ(base_.read("outside/asset.txt"), asset_text);
    EXPECT_FALSE(base_.exists("outside/x.txt"));
    EXPECT_FALSE(base_.exists("outside/new"));
    EXPECT_FALSE(base_.exists("outside/made"));
    // The links at the targets were replaced by files of their own, or removed.
    EXPECT_EQ(base_.read("root/filelink"), "evil");
    EXPECT_EQ(base_.read("root/filelink2"), "replaced");
    EXPECT_FALSE(std::filesystem::is_symlink(root + "/filelink"));
    EXPECT_FALSE(std::filesystem::is_symlink(root + "/filelink2"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root + "/filelink3")));
    EXPECT_EQ(base_.read("root/secret/.htpasswd"), std::string(reader) + ":" + realm + ":" + reader_hash_ + "\n");
}

TEST_F(attack_table, paths_too_long_for_the_buffer_are_never_cut) {
    // A file whose full path is as long as a path can be: any longer name, cut to fit, would be it.
    const std::string deep_text = "zts-file-at-the-longest-path";
    std::string root = base_.path() + "/root";
    std::string uri;
    while (root.size() + uri.size() + 1 + 200 < 4094 - 20) uri += "/" + std::string(200, 'd');
    uri += "/" + std::string(4094 - root.size() - uri.size() - 1, 'f');
    ASSERT_EQ(root.size() + uri.size(), 4094u);
    base_.write("root" + uri, deep_text);
    // A guarded folder so deep that the name of its password file is longer than any path: made
    // from the open folder, since no path reaches it.
    std::string guarded_uri = uri.substr(0, uri.rfind('/')) + "/" + std::string(4094 - root.size() - uri.rfind('/') - 4, 'g');
    base_.write("root" + guarded_uri + "/x", protected_canary);
    int folder = open((root + guarded_uri).c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    int password_file = openat(folder, ".htpasswd", O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(password_file, 0);
    std::string line = std::string(reader) + ":" + realm + ":" + reader_hash_ + "\n";
    ASSERT_EQ(write(password_file, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    close(password_file);
    close(folder);
    auto put = [&](const std::string& target, const std::string& extra, const std::string& body) {
        return "PUT " + target + " HTTP/1.1\r\n" +
               digest_authorization(port(), "PUT", target, writer, realm, writer_password) + extra +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    auto remove = [&](const std::string& target) {
        return "DELETE " + target + " HTTP/1.1\r\n" +
               digest_authorization(port(), "DELETE", target, writer, realm, writer_password) + "\r\n";
    };
    run({
        {"the longest path itself", get(uri), 200, {deep_text}},
        {"a longer name that a cut would make the file", get(uri + ".bak-does-not-exist"), 404, {}, {deep_text}},
        {"the same, encoded", get(uri + "%2ebak"), 404, {}, {deep_text}},
        {"head of it", "HEAD " + uri + ".bak HTTP/1.1\r\n\r\n", 404},
        {"delete of a longer name", remove(uri + ".bak"), 404},
        {"put of a longer name", put(uri + ".bak", "", "overwritten"), 404},
        {"put at an offset of a longer name", put(uri + ".bak", "Content-Range: bytes=0-3/4\r\n", "over"), 404},
        {"a target longer than any path", get("/" + std::string(4094, 'a')), 414, {"URI Too Long"}},
        {"a long target that cleans to a short one", get(repeated("//", 3000) + "/probe.txt"), 200, {probe_text}},
        {"a file guarded by a password file too deep to name", get(guarded_uri + "/x"), 401},
    });
    EXPECT_EQ(base_.read("root" + uri), deep_text);
}

TEST_F(attack_table, body_lengths_that_cannot_be_trusted_never_start_a_second_request) {
    const std::string smuggled = "GET /marker.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // Fresh credentials for each row: the server takes each nonce count once.
    auto write_auth = [this] { return digest_authorization(port(), "PUT", "/upload.txt", writer, realm, writer_password); };
    run({
        {"two lengths", "GET /probe.txt HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: " +
                            std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
         200, {probe_text, "Connection: close"}, {smuggled_text}},
        {"two lengths, the longer first", "GET /probe.txt HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 0\r\n\r\nhello" + smuggled,
         200, {probe_text, "Connection: close"}, {smuggled_text}},
        {"length and chunked", "GET /probe.txt HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
                                   smuggled,
         200, {probe_text, "Connection: close"}, {smuggled_text}},
        {"chunked and length", "GET /probe.txt HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n" +
                                   std::to_string(smuggled.size()) + "\r\n" + smuggled + "\r\n0\r\n\r\n",
         200, {probe_text, "Connection: close"}, {smuggled_text}},
        {"upload with length and chunked", "PUT /upload.txt HTTP/1.1\r\n" + write_auth() +
                                               "Content-Length: 9\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nevil\r\n0\r\n\r\n",
         411},
        {"negative length", "GET /probe.txt HTTP/1.1\r\nContent-Length: -1\r\n\r\n" + smuggled, 400,
         {"Connection: close"}, {smuggled_text}},
        {"negative upload length", "PUT /upload.txt HTTP/1.1\r\n" + write_auth() + "Content-Length: -4\r\n\r\nevil", 400},
        {"huge length", "GET /probe.txt HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n" + smuggled, 200,
         {probe_text, "Connection: close"}, {smuggled_text}},
        {"most negative length", "GET /probe.txt HTTP/1.1\r\nContent-Length: -9223372036854775808\r\n\r\n" + smuggled,
         400, {}, {smuggled_text}},
        {"huge upload that never comes", "PUT /upload.txt HTTP/1.1\r\n" + write_auth() +
                                             "Content-Length: 9223372036854775807\r\n\r\nevil",
         577},
        // Taken as 0, the five bytes would be read as a request of their own and answered.
        {"signed length", "GET /probe.txt HTTP/1.1\r\nContent-Length: +5\r\n\r\nhello", 400},
        {"same length twice", "GET /probe.txt HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", 200,
         {probe_text}},
    });
    EXPECT_EQ(base_.read("root/upload.txt"), old_upload);
    for (const auto& entry : std::filesystem::directory_iterator(base_.path() + "/root")) {
        EXPECT_EQ(entry.path().filename().string().find(".upload-"), std::string::npos) << entry.path();
    }
}

TEST_F(attack_table, heads_that_read_two_ways_never_start_a_second_request) {
    // A proxy in front that finds the length sends the smuggled request as the body; the server
    // must not answer it as a request of its own.
    const std::string smuggled = "GET /marker.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string length = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n";
    auto with = [&](const std::string& headers) { return "GET /probe.txt HTTP/1.1\r\n" + headers + "\r\n" + smuggled; };
    const std::vector<std::string> closes = {probe_text};
    run({
        {"length as the 65th header", with(repeated("X-A: b\r\n", 64) + length), 431, {}, {smuggled_text}},
        {"line without a colon before the length", with("X-No-Colon\r\n" + length), 200, closes, {smuggled_text}, expect_first_answer_closes},
        {"folded line before the length", with("X-A: a\r\n folded\r\n" + length), 200, closes, {smuggled_text}, expect_first_answer_closes},
        {"folded length", with("X-A: a\r\n " + length), 200, closes, {smuggled_text}, expect_first_answer_closes},
        {"line that starts with its colon", with(": x\r\n" + length), 200, closes, {smuggled_text}, expect_first_answer_closes},
        {"bare carriage return before the length", with("X-A: a\r" + length), 200, closes, {smuggled_text}, expect_first_answer_closes},
        {"bare carriage return in the request line", "GET /probe.txt\r HTTP/1.1\r\n" + length + "\r\n" + smuggled,
         404, {}, {smuggled_text}, expect_first_answer_closes},
        {"blank before the colon", with("Content-Length : " + std::to_string(smuggled.size()) + "\r\n"), 400,
         {"Error 400: Bad Request\nBlank before a header's colon", "Connection: close"}, {smuggled_text}},
        {"blanks before the colon", with("Content-Length   : " + std::to_string(smuggled.size()) + "\r\n"), 400,
         {}, {smuggled_text}},
        {"hexadecimal length", with("Content-Length: 0x" + std::to_string(smuggled.size()) + "\r\n"), 400,
         {"Content-Length is not a number"}, {smuggled_text}},
        {"list of lengths", with("Content-Length: 0, " + std::to_string(smuggled.size()) + "\r\n"), 400, {},
         {smuggled_text}},
        {"second length not a number", with(length + "Content-Length: " + std::to_string(smuggled.size()) + "x\r\n"),
         400, {}, {smuggled_text}},
    });
}

TEST_F(attack_table, malformed_and_oversized_heads_get_an_answer) {
    std::string thousand_lines = "GET /probe.txt HTTP/1.1\r\n" + repeated("A: b\r\n", 1000) + "\r\n";
    std::string hidden_authorization = "GET /secret/a.txt HTTP/1.1\r\n" + repeated("A: b\r\n", 64) +
                                       digest_authorization(port(), "GET", "/secret/a.txt", reader, realm, reader_password) +
                                       "\r\n";
    run({
        {"bare line feeds", "GET /probe.txt HTTP/1.1\nHost: 127.0.0.1\n\n", 200, {probe_text}},
        {"bare carriage returns", "GET /probe.txt HTTP/1.1\rHost: 127.0.0.1\r\r", 500, {"Client closed connection"}},
        {"bare carriage return inside a line", "GET /probe.txt HTTP/1.1\r\nHost: a\rb\r\n\r\n", 200,
         {probe_text}, {}, expect_first_answer_closes},
        {"line feed then crlf", "GET /probe.txt HTTP/1.1\n\r\n", 200, {probe_text}},
        {"tab in a header", "GET /probe.txt HTTP/1.1\r\nHost:\t127.0.0.1\r\n\r\n", 500, {"Client closed connection"}},
        {"nul in the head", std::string("GET /probe.txt HTTP/1.1\r\nHost: a\0b\r\n\r\n", 37), 500},
        {"line without colon", "GET /probe.txt HTTP/1.1\r\nno colon here\r\n\r\n", 200,
         {probe_text}, {}, expect_first_answer_closes},
        {"head of exactly 16384 bytes", head_of_size(16384), 200, {probe_text}},
        {"head of 16385 bytes", head_of_size(16385), 500, {"Request Too Large"}},
        {"a thousand header lines", thousand_lines, 431, {"Error 431: Request Header Fields Too Large"}},
        {"authorization after the 64th header", hidden_authorization, 431},
        {"only line ends", "\r\n\r\n\r\n\r\n", 500},
        {"two empty lines before the request line", "\r\n\r\n" + get("/probe.txt"), 200, {probe_text}},
        {"method only", "GET\r\n\r\n", 500},
        {"no version", "GET /probe.txt\r\n\r\n", 500},
        {"version 2", "GET /probe.txt HTTP/2.0\r\n\r\n", 505},
        {"version with many digits", "GET /probe.txt HTTP/1.10000000000000000001\r\n\r\n", 505},
        {"long target", get("/" + repeated("./", 6000) + "probe.txt"), 200, {probe_text}},
        {"long target of dots", get("/" + repeated("../", 5000) + "canary.txt"), 404},
        {"unknown method", "PATCH /probe.txt HTTP/1.1\r\n\r\n", 500, {"Bad request: [PATCH]"}},
        {"high bytes in the target", get("/\xff\xfe\x80probe.txt"), 404},
    });
}

TEST_F(attack_table, access_log_fields_cannot_be_forged) {
    // address, "-", user, time, request, status, size, referrer, agent
    auto logged = [this](const std::string& request, const std::string& status, const std::string& referrer,
                         const std::string& agent) {
        return [=, this](const std::string&) {
            std::vector<std::string> fields = last_log_fields();
            ASSERT_EQ(fields.size(), 9u) << read_file(logs_.path() + "/access.log");
            EXPECT_EQ(fields[4], request);
            EXPECT_EQ(fields[5], status);
            EXPECT_EQ(fields[7], referrer);
            EXPECT_EQ(fields[8], agent);
        };
    };
    run({
        {"quote in the target", get("/x%22%20200%2099999%20%22"), 404, {}, {},
         logged("GET /x\" 200 99999 \" HTTP/1.1", "404", "-", "-")},
        {"quote in the referrer", get("/probe.txt", "Referer: a\" 500 1 \"b\r\n"), 200, {}, {},
         logged("GET /probe.txt HTTP/1.1", "200", "a\" 500 1 \"b", "-")},
        {"backslash before the closing quote", get("/probe.txt", "User-Agent: c\\\r\n"), 200, {}, {},
         logged("GET /probe.txt HTTP/1.1", "200", "-", "c\\")},
        {"line break in the target", get("/x%0d%0a1.2.3.4%20-%20-%20%5b"), 404, {}, {},
         logged("GET /x\\x0d\\x0a1.2.3.4 - - [ HTTP/1.1", "404", "-", "-")},
        // CSI, alone and as U+009B, would clear the screen of a terminal that shows the log.
        {"C1 controls in the target", get("/x%9b2J%c2%9b2J%c2%a0"), 404, {}, {},
         logged("GET /x\\x9b2J\\xc2\\x9b2J\xc2\xa0 HTTP/1.1", "404", "-", "-")},
    });
}

TEST_F(attack_table, ranges_beyond_any_size_are_answered) {
    run({
        {"first byte past 2^63", get("/probe.txt", "Range: bytes=9223372036854775808-\r\n"), 416,
         {"Content-Range: bytes */8"}},
        {"first and last byte past 2^64",
         get("/probe.txt", "Range: bytes=18446744073709551616-18446744073709551617\r\n"), 416},
        {"last byte past 2^63", get("/probe.txt", "Range: bytes=0-9223372036854775808\r\n"), 206,
         {"Content-Range: bytes 0-7/8", "Content-Length: 8\r\n", probe_text}},
        {"largest first byte", get("/probe.txt", "Range: bytes=9223372036854775807-9223372036854775807\r\n"), 416},
        {"suffix past 2^63", get("/probe.txt", "Range: bytes=-9223372036854775809\r\n"), 200, {probe_text}},
        {"last before first", get("/probe.txt", "Range: bytes=5-2\r\n"), 200, {probe_text}},
        {"many ranges", get("/probe.txt", "Range: bytes=" + repeated("0-0,", 2000) + "1-1\r\n"), 206,
         {"Content-Range: bytes 0-0/8", "Content-Length: 1\r\n"}},
        {"leading zeros", get("/probe.txt", "Range: bytes=" + std::string(500, '0') + "1-2\r\n"), 206,
         {"Content-Range: bytes 1-2/8"}},
        {"not bytes", get("/probe.txt", "Range: items=0-1\r\n"), 200, {probe_text}},
        {"range of a listing", get("/docs/", "Range: bytes=0-1\r\n"), 200},
    });
}

TEST_F(attack_table, head_of_a_listing_sends_no_page) {
    const std::string listing_head = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n\r\n";
    auto only_the_head = [&](const std::string& raw) { EXPECT_EQ(raw, listing_head); };
    run({
        {"head of a listing", "HEAD /docs/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, {}, {"<!DOCTYPE"}, only_the_head},
        {"head of a listing, then a request", "HEAD /docs/?sort=size HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + get("/marker.txt"),
         200, {}, {"<!DOCTYPE", smuggled_text}, only_the_head},
    });
    // The HEAD's sort choice changed nothing: a GET still sorts by name first.
    http_answer page = parse_answer(exchange(port(), get("/docs/", "Connection: close\r\n")));
    EXPECT_NE(page.body.find("?sort=name\">Name</a><div class=\"sort sort_dn\">"), std::string::npos) << page.body;
}

TEST_F(attack_table, markup_in_names_stays_text) {
    run({
        {"listing", get("/docs/"), 200,
         {"&lt;script&gt;alert(1)&lt;\\script&gt;.txt", "a&amp;b &quot;q&quot; &#39;x&#39;.txt",
          "%3cscript%3ealert(1)%3c%5cscript%3e.txt"},
         {"<script>", "<img", "<x "},
         expect_listing_without_injected_elements},
        {"listing of a folder named with markup", get("/docs/%3Cb%20onmouseover=alert(3)%3E/"), 200,
         {"&lt;b onmouseover=alert(3)&gt;"}, {"<b "}, expect_listing_without_injected_elements},
        {"redirect of a folder named with markup", get("/docs/%3Cb%20onmouseover=alert(3)%3E"), 301,
         {"Location: /docs/%3cb%20onmouseover%3dalert(3)%3e/\r\n"}},
        {"redirect of a folder named with a line break", get("/docs/a%0d%0aSet-Cookie:%20injected=1"), 301,
         {"Location: /docs/a%0d%0aSet-Cookie%3a%20injected%3d1/\r\n"}, {"\r\nSet-Cookie"}},
        {"propfind", "PROPFIND /docs/ HTTP/1.1\r\nDepth: 1\r\n\r\n", 207,
         {"<d:href>/docs/%3cscript%3ealert(1)%3c%5cscript%3e.txt</d:href>"}, {"<script>", "<x "},
         expect_valid_multistatus},
        {"propfind of a folder named with markup", "PROPFIND /docs/%3Cb%20onmouseover=alert(3)%3E/ HTTP/1.1\r\n\r\n",
         207, {}, {"<b "}, expect_valid_multistatus},
        {"not found with markup", get("/%3Cscript%3Ealert(4)%3C/script%3E"), 404, {}, {"<script>"}},
        {"bad version with markup", "GET / HTTP/<script>\r\n\r\n", 505},
    });
}

TEST_F(attack_table, captured_digest_requests_sent_again_are_refused) {
    // What anyone on the same network saw go by over plain HTTP, sent again as it was.
    std::string read = digest_authorization(port(), "GET", "/secret/a.txt", reader, realm, reader_password);
    std::string write = digest_authorization(port(), "PUT", "/upload.txt", writer, realm, writer_password);
    auto upload = [&](const std::string& body) {
        return "PUT /upload.txt HTTP/1.1\r\n" + write + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body;
    };
    run({
        {"a read as the client sent it", get("/secret/a.txt", read), 200, {"inside"}},
        {"the same read again", get("/secret/a.txt", read), 401, {"stale=true"}, {"inside"}},
        {"the same read a third time", get("/secret/a.txt", read), 401, {"stale=true"}, {"inside"}},
        {"an upload as the client sent it", upload("first"), 200},
        {"the same upload again, with another body", upload("replayed"), 401, {"stale=true"}},
    });
    EXPECT_EQ(base_.read("root/upload.txt"), "first");
}

// Lets go, at the end of a failed test, of every open() that a server left waiting on these pipes
// for a writer, so that a server which waits can still be stopped; bounded: two seconds of tries.
class pipe_releaser {
public:
    explicit pipe_releaser(std::vector<std::string> pipes) : pipes_(std::move(pipes)) {}
    ~pipe_releaser() {
        if (!::testing::Test::HasFailure()) return;
        for (int round = 0; round < 200; ++round) {
            for (const std::string& pipe : pipes_) {
                int write_end = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
                if (write_end >= 0) close(write_end);
            }
            usleep(10000);
        }
    }
    pipe_releaser(const pipe_releaser&) = delete;
    pipe_releaser& operator=(const pipe_releaser&) = delete;

private:
    std::vector<std::string> pipes_;
};

TEST_F(attack_table, named_pipes_are_not_found_and_never_waited_for) {
    const std::string root = base_.path() + "/root/";
    base_.write("root/app.js", "the app script");
    base_.write("root/pipes/file.txt", "x");
    base_.write("root/indexed/shown.txt", "x");
    base_.write("root/pipe-guard/a.txt", "beside a pipe named as a password file");
    std::vector<std::string> pipes;
    for (const char* name : {"pipe.txt", "app.js.gz", "app.js.br", "pipes/waiting.txt", "indexed/index.html",
                             "pipe-guard/.htpasswd"}) {
        pipes.push_back(root + name);
        ASSERT_EQ(mkfifo(pipes.back().c_str(), 0644), 0) << name;
    }
    pipe_releaser releaser(pipes);

    // More at once than there are pollers, and another client is served meanwhile.
    std::vector<std::unique_ptr<raw_client>> crowd;
    for (int i = 0; i < 40; ++i) {
        crowd.push_back(std::make_unique<raw_client>(port()));
        crowd.back()->send(get("/pipe.txt", "Connection: close\r\n"));
    }
    expect_probe_served("40 requests for a pipe");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int not_found = 0;
    for (auto& client : crowd) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        not_found += parse_answer(client->receive_all(static_cast<int>(std::max<int64_t>(left.count(), 1)))).status == 404;
    }
    EXPECT_EQ(not_found, 40);

    run({
        {"pipe", get("/pipe.txt"), 404, {"Error 404: Not Found"}},
        {"head of a pipe", "HEAD /pipe.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404},
        {"propfind of a pipe", "PROPFIND /pipe.txt HTTP/1.1\r\nDepth: 0\r\n\r\n", 404},
        {"gzip variant that is a pipe", get("/app.js.gz", "Accept-Encoding: gzip\r\n"), 404},
        {"brotli variant that is a pipe", get("/app.js.br", "Accept-Encoding: br\r\n"), 404},
        {"the file beside the variants", get("/app.js", "Accept-Encoding: gzip, br\r\n"), 200, {"the app script"}},
        // Not offered where it cannot be fetched.
        {"listing of a folder holding a pipe", get("/pipes/"), 200, {"file.txt"}, {"waiting.txt"}},
        {"propfind of a folder holding a pipe", "PROPFIND /pipes/ HTTP/1.1\r\nDepth: 1\r\n\r\n", 207,
         {"file.txt"}, {"waiting.txt"}},
        // The next index name, or the listing, as for a folder of that name.
        {"index file that is a pipe", get("/indexed/"), 200, {"shown.txt"}, {"index.html"}},
        // No password file, as a folder of that name is none.
        {"password file that is a pipe", get("/pipe-guard/a.txt"), 200, {"beside a pipe"}},
    });
}

TEST_F(attack_table, stored_variants_of_hidden_names_stay_hidden) {
    const std::string hidden_text = "zts-hidden-by-pattern-51c0";
    base_.write("root/hidebase.txt", hidden_text);
    base_.write("root/hidebase.txt.br", hidden_text + " br");
    base_.write("root/hidebase.txt.gz", hidden_text + " gz");
    base_.write("root/docs/hidebase.txt.br", hidden_text + " deeper");
    restart_with({"hide_files_patterns", "**hidebase.txt$"});
    const std::vector<std::string> absent = {hidden_text, "hidebase"};
    run({
        {"the hidden name itself", get("/hidebase.txt", "Accept-Encoding: br\r\n"), 404, {}, {hidden_text}},
        {"its brotli variant", get("/hidebase.txt.br", "Accept-Encoding: br\r\n"), 404, {}, {hidden_text}},
        {"its brotli variant as stored bytes", get("/hidebase.txt.br"), 404, {}, {hidden_text}},
        {"its gzip variant", get("/hidebase.txt.gz", "Accept-Encoding: gzip\r\n"), 404, {}, {hidden_text}},
        {"a variant in a folder below", get("/docs/hidebase.txt.br", "Accept-Encoding: br\r\n"), 404, {}, {hidden_text}},
        {"propfind of the variant", "PROPFIND /hidebase.txt.br HTTP/1.1\r\n\r\n", 404, {}, absent},
        {"propfind of the folder", "PROPFIND / HTTP/1.1\r\nDepth: 1\r\n\r\n", 207, {"/probe.txt"}, absent},
        {"propfind of the folder below", "PROPFIND /docs/ HTTP/1.1\r\nDepth: 1\r\n\r\n", 207, {}, absent},
        {"listing", get("/"), 200, {"probe.txt"}, absent},
        {"listing of the folder below", get("/docs/"), 200, {}, absent},
    });
}

TEST_F(attack_table, links_into_a_protected_folder_ask_for_its_login) {
    std::string root = base_.path() + "/root";
    base_.write("root/secret/sub/canary.txt", protected_canary);
    base_.make_folder("root/idx2");
    base_.write("root/team/.htpasswd", std::string(writer) + ":" + realm + ":" + writer_hash_ + "\n");
    base_.write("root/team/own.txt", "team");
    base_.write("root/readers/.htpasswd", std::string(reader) + ":" + realm + ":" + reader_hash_ + "\n");
    base_.make_folder("root/secret/linked-index");
    for (const auto& [target, link] : std::vector<std::pair<std::string, std::string>>{
             {root + "/secret/canary.txt", "/rootlink.txt"},
             {root + "/secret/a.txt", "/alink.txt"},
             {root + "/secret/sub", "/sublink"},
             {root + "/secret/canary.txt", "/idx2/index.html"},
             {root + "/probe.txt", "/secret/out.txt"},
             {root + "/secret/a.txt", "/team/from-secret.txt"},
             {root + "/secret/a.txt", "/readers/from-secret.txt"},
             {root + "/secret/a.txt", "/secret/linked-index/index.html"}}) {
        ASSERT_EQ(symlink(target.c_str(), (root + link).c_str()), 0) << link;
    }
    std::string login = digest_authorization(port(), "GET", "/alink.txt", reader, realm, reader_password);
    auto reader_login = [&](const std::string& uri) {
        return digest_authorization(port(), "GET", uri, reader, realm, reader_password);
    };
    auto team_login = [&](const std::string& uri) {
        return digest_authorization(port(), "GET", uri, writer, realm, writer_password);
    };
    run({
        {"a file link at the root", get("/rootlink.txt"), 401, {"WWW-Authenticate: Digest"}},
        {"head of it", "HEAD /rootlink.txt HTTP/1.1\r\n\r\n", 401},
        {"propfind of it", "PROPFIND /rootlink.txt HTTP/1.1\r\n\r\n", 401},
        {"a folder link into the folder", get("/sublink/canary.txt"), 401},
        {"the linked folder itself", get("/sublink/"), 401},
        {"propfind of the linked folder", "PROPFIND /sublink/ HTTP/1.1\r\nDepth: 1\r\n\r\n", 401},
        {"a missing file through the folder link", get("/sublink/missing.txt"), 401},
        {"an index file that is a link into the folder", get("/idx2/"), 401},
        {"a file link with the folder's login", get("/alink.txt", login), 200, {"inside"}},
        {"a link inside the folder to an open file", get("/secret/out.txt"), 401},
        // A link from one protected folder into another needs a login that both files accept.
        {"another folder's own file with its login", get("/team/own.txt", team_login("/team/own.txt")), 200, {"team"}},
        {"its link into the folder with that login", get("/team/from-secret.txt", team_login("/team/from-secret.txt")),
         401},
        // One login that every file on the way accepts opens it, however many files are checked.
        {"a link between two folders that both let the reader in",
         get("/readers/from-secret.txt", reader_login("/readers/from-secret.txt")), 200, {"inside"}},
        {"an index file linked within its protected folder",
         get("/secret/linked-index/", reader_login("/secret/linked-index/")), 200, {"inside"}},
    });
}

TEST_F(attack_table, dot_files_are_missing_but_well_known_is_served) {
    const std::string env_text = "zts-dot-env-API_KEY=7f3a";
    const std::string git_text = "zts-dot-git-config-[core]";
    base_.write("root/.env", env_text);
    base_.write("root/.git/config", git_text);
    base_.write("root/docs/.env", env_text);
    base_.write("root/.well-known/assetlinks.json", "[\"app links\"]");
    base_.write("root/docs/.well-known/x", env_text);
    auto put = [&](const std::string& uri, const std::string& body) {
        return "PUT " + uri + " HTTP/1.1\r\n" + digest_authorization(port(), "PUT", uri, writer, realm, writer_password) +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    auto remove = [&](const std::string& uri) {
        return "DELETE " + uri + " HTTP/1.1\r\n" + digest_authorization(port(), "DELETE", uri, writer, realm, writer_password) +
               "\r\n";
    };
    const std::vector<std::string> secrets = {env_text, git_text};
    run({
        {"dot env", get("/.env"), 404, {"Error 404: Not Found"}, secrets},
        {"head of it", "HEAD /.env HTTP/1.1\r\n\r\n", 404},
        {"encoded dot", get("/%2eenv"), 404, {}, secrets},
        {"in a folder below", get("/docs/.env"), 404, {}, secrets},
        {"reached by a dot dot", get("/docs/../.env"), 404, {}, secrets},
        {"range of it", get("/.env", "Range: bytes=0-3\r\n"), 404, {}, secrets},
        {"git config", get("/.git/config"), 404, {}, secrets},
        {"git folder", get("/.git/"), 404, {}, {"config"}},
        {"git folder without slash", get("/.git"), 404},
        {"propfind of the git folder", "PROPFIND /.git/ HTTP/1.1\r\nDepth: 1\r\n\r\n", 404, {}, {"config"}},
        {"propfind of the root", "PROPFIND / HTTP/1.1\r\nDepth: 1\r\n\r\n", 207, {"/probe.txt"}, {"/.env", "/.git"}},
        {"listing of the root", get("/"), 200, {"probe.txt"}, {".env", ".git"}},
        {"put over it", put("/.env", "API_KEY=evil"), 404},
        {"put into the git folder", put("/.git/hooks/post-checkout", "evil"), 404},
        {"delete of it", remove("/.git/config"), 404},
        {"well-known", get("/.well-known/assetlinks.json"), 200, {"[\"app links\"]"}},
        {"well-known only at the top", get("/docs/.well-known/x"), 404, {}, secrets},
    });
    EXPECT_EQ(base_.read("root/.env"), env_text);
    EXPECT_EQ(base_.read("root/.git/config"), git_text);
    EXPECT_FALSE(base_.exists("root/.git/hooks"));
}

TEST_F(attack_table, dot_files_served_when_asked_for_but_password_files_never) {
    base_.write("root/.env", "API_KEY=for tests");
    base_.write("root/.git/config", "[core]");
    restart_with({"serve_dotfiles", "yes"});
    std::string login = digest_authorization(port(), "GET", "/secret/.htpasswd", reader, realm, reader_password);
    run({
        {"dot env", get("/.env"), 200, {"API_KEY=for tests"}},
        {"git config", get("/.git/config"), 200, {"[core]"}},
        {"the password file with its own login", get("/secret/.htpasswd", login), 404},
    });
    std::string error;
    EXPECT_EQ(try_start({"serve_dotfiles", "maybe"}, &error), nullptr);
    EXPECT_NE(error.find("serve_dotfiles: maybe: use yes or no"), std::string::npos) << error;
}

}  // namespace

namespace {

constexpr char change_stream_request[] = "GET /zelviotestingserver.events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Heads that never end, on connections spread over every poller.
std::vector<std::unique_ptr<raw_client>> open_slow_heads(int port, int count) {
    std::vector<std::unique_ptr<raw_client>> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<raw_client>(port));
        clients.back()->send("GET /page.txt HTTP/1.1\r\nX-Slow: ");
    }
    return clients;
}

// A page and then its change stream on one kept-alive connection, as a browser asks for them: the
// stream's poller must still cut off the heads that do not end in time.
TEST(attack_load, a_change_stream_leaves_its_poller_deadlines_running) {
    test_server server({"live_reload", "yes", "enable_keep_alive", "yes", "request_timeout_ms", "1000"});
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    server.root().write("page.txt", "page");
    raw_client browser(server.port());
    ASSERT_TRUE(browser.send("GET /page.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_EQ(parse_answer(browser.receive_response()).body, "page");
    ASSERT_TRUE(browser.send(change_stream_request));
    std::string seen;
    for (int i = 0; i < 50 && seen.find("\r\n\r\n:\n\n") == std::string::npos; ++i) seen += browser.receive(SIZE_MAX, 100);
    ASSERT_EQ(parse_answer(seen.substr(0, seen.find("\r\n\r\n") + 4)).status, 200) << seen;

    std::vector<std::unique_ptr<raw_client>> slow = open_slow_heads(server.port(), 120);
    // One budget for them all: once the first deadline has long passed, every close has happened.
    auto budget_end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int held = 0;
    for (auto& client : slow) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(budget_end - std::chrono::steady_clock::now());
        held += client->wait_closed(left.count() > 100 ? static_cast<int>(left.count()) : 100) ? 0 : 1;
    }
    EXPECT_EQ(held, 0) << "heads still held past their deadline";
    // The stream itself has no deadline.
    EXPECT_FALSE(browser.wait_closed(200));
}

}  // namespace

namespace {

// Readers that take a large listing a little at a time, more of them than there are workers: a
// listing and a PROPFIND from another client are answered all the same, and a slow reader's page
// (made ahead, partly kept in a spill file) is byte for byte the page a fast reader gets.
TEST(attack_load, slow_readers_of_a_large_listing_leave_the_workers_free) {
    test_server server({"num_threads", "2", "request_timeout_ms", "60000"});
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    // Larger than the socket buffers on both sides, many times over.
    for (int i = 0; i < 6000; ++i) server.root().write("big/" + std::string(180, 'n') + std::to_string(i) + ".txt", "x");
    server.root().write("small/a.txt", "a");
    const std::string big_listing = "GET /big/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

    std::vector<std::unique_ptr<raw_client>> readers;
    for (int i = 0; i < 6; ++i) {
        readers.push_back(std::make_unique<raw_client>(server.port(), nullptr, 4096));
        ASSERT_TRUE(readers.back()->send(big_listing));
    }
    // The readers' first bytes have come: their pages are being made or sent.
    std::vector<std::string> first_bytes;
    for (auto& slow_reader : readers) {
        first_bytes.push_back(slow_reader->receive(1, 30000));
        EXPECT_EQ(first_bytes.back().size(), 1u);
    }

    // Generous bounds, for slow builds: on a worker held by a reader the wait would be the minute
    // of the time-out.
    http_answer listing =
        parse_answer(exchange(server.port(), "GET /small/ HTTP/1.1\r\nConnection: close\r\n\r\n", 30000));
    EXPECT_EQ(listing.status, 200);
    EXPECT_NE(listing.body.find("a.txt"), std::string::npos);
    http_answer propfind = parse_answer(exchange(server.port(), "PROPFIND /small/ HTTP/1.1\r\nDepth: 1\r\n\r\n", 30000));
    EXPECT_EQ(propfind.status, 207);
    EXPECT_NE(propfind.body.find("/small/a.txt"), std::string::npos);

    std::string fast = exchange(server.port(), big_listing, 30000);
    ASSERT_GT(fast.size(), 2u * 1024 * 1024);
    std::string slow = first_bytes.front() + readers.front()->receive_all(30000);
    EXPECT_EQ(slow.size(), fast.size());
    EXPECT_TRUE(slow == fast) << "a slow reader's page differs from a fast reader's";
}

// One worker, a short deadline, and the writer's password for uploads: what an upload that holds
// the worker is measured against.
class one_worker_for_uploads {
    temp_folder passwords_;

    std::string password_file() {
        std::string hash = digest_md5_hex(std::string(writer) + ":" + realm + ":" + writer_password);
        return passwords_.write("write.pw", std::string(writer) + ":" + realm + ":" + hash + "\n");
    }

public:
    test_server server{{"num_threads", "1", "request_timeout_ms", "500", "put_delete_auth_file", password_file(),
                        "authentication_domain", realm}};
};

// An upload that trickles in a byte at a time, each well within the time-out: the body as a whole
// has a deadline, and meanwhile a request queued for the one worker gets its answer at its own.
TEST(attack_load, a_trickled_upload_holds_its_worker_only_until_the_deadline) {
    one_worker_for_uploads fixture;
    test_server& server = fixture.server;
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    server.root().write("small/a.txt", "a");

    raw_client upload(server.port());
    ASSERT_TRUE(upload.send("PUT /up.txt HTTP/1.1\r\n" +
                            digest_authorization(server.port(), "PUT", "/up.txt", writer, realm, writer_password) +
                            "Content-Length: 100000\r\n\r\n"));
    bool ended = false;
    for (int i = 0; i < 80 && !ended; ++i) {
        upload.send("x");
        ended = upload.wait_closed(100);
    }
    EXPECT_TRUE(ended) << "the trickled upload still holds its worker";
    EXPECT_EQ(parse_answer(upload.receive_all()).status, 577);
}

TEST(attack_load, a_request_waiting_for_a_worker_keeps_its_deadline) {
    one_worker_for_uploads fixture;
    test_server& server = fixture.server;
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    server.root().write("small/a.txt", "a");

    // The one worker takes an upload whose chunks come just in time, for as long as the test lasts.
    raw_client upload(server.port());
    ASSERT_TRUE(upload.send("PUT /up.txt HTTP/1.1\r\n" +
                            digest_authorization(server.port(), "PUT", "/up.txt", writer, realm, writer_password) +
                            "Content-Length: 100000000\r\n\r\n"));
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        const std::string chunk(8192, 'u');
        for (int i = 0; i < 100 && !done; ++i) {
            if (!upload.send(chunk)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the upload reaches the worker first
    std::string raw = exchange(server.port(), "PROPFIND /small/ HTTP/1.1\r\nDepth: 1\r\n\r\n");
    done = true;
    feeder.join();
    http_answer answer = parse_answer(raw);
    EXPECT_EQ(answer.status, 500) << raw;
    EXPECT_EQ(answer.header("Connection"), "close");
    EXPECT_NE(answer.body.find("Timed out waiting for a worker"), std::string::npos) << raw;
}

}  // namespace
