// PROPFIND, PUT and DELETE against a real server configured for writing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "engine/request/webdav.h"
#include "support/test_support.h"

using namespace zelvio;
using namespace zelvio::engine;

namespace {

constexpr char realm[] = "webdav.test";
constexpr char user[] = "writer";
constexpr char password[] = "s3cret pass";

class webdav : public ::testing::Test {
protected:
    void SetUp() override {
        std::string ha1 = digest_md5_hex(std::string(user) + ":" + realm + ":" + password);
        password_file_ = passwords_.write("write.pw", std::string(user) + ":" + realm + ":" + ha1 + "\n");
        server_ = std::make_unique<test_server>(std::vector<std::string>{
            "put_delete_auth_file", password_file_, "authentication_domain", realm, "enable_keep_alive", "yes"});
        ASSERT_NE(server_->context(), nullptr) << server_->start_error();
    }

    const temp_folder& root() const { return server_->root(); }
    int port() const { return server_->port(); }

    std::string authorization(const std::string& method, const std::string& uri) {
        return digest_authorization(port(), method, uri, user, realm, password);
    }

    http_answer put(const std::string& uri, const std::string& body, const std::string& extra = "") {
        std::string request = "PUT " + uri + " HTTP/1.1\r\n" + authorization("PUT", uri) + extra +
                              "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        return parse_answer(exchange(port(), request));
    }

    http_answer remove(const std::string& uri) {
        std::string request = "DELETE " + uri + " HTTP/1.1\r\n" + authorization("DELETE", uri) + "Connection: close\r\n\r\n";
        return parse_answer(exchange(port(), request));
    }

    std::string propfind(const std::string& uri, const std::string& depth_header = "") {
        return exchange(port(), "PROPFIND " + uri + " HTTP/1.1\r\n" + depth_header + "\r\n");
    }

    // Files in the folder whose names mark an unfinished upload.
    int leftover_uploads(const std::string& folder) {
        std::string output;
        run_command("ls -a '" + root().path() + "/" + folder + "' | grep -c '\\.part$'", &output);
        return std::atoi(output.c_str());
    }

    temp_folder passwords_;
    std::string password_file_;
    std::unique_ptr<test_server> server_;
};

std::string expected_entry(const std::string& href, bool folder, long long size, const std::string& date) {
    return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><d:resourcetype>" +
           (folder ? "<d:collection/>" : "") + "</d:resourcetype><d:getcontentlength>" + std::to_string(size) +
           "</d:getcontentlength><d:getlastmodified>" + date +
           "</d:getlastmodified></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>\n";
}

std::string http_date_of(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    char text[64];
    struct tm utc {};
    gmtime_r(&st.st_mtime, &utc);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return text;
}

TEST_F(webdav, propfind_document_is_byte_exact) {
    std::string file = root().write("docs/a.txt", "hello");
    std::string folder = root().path() + "/docs";
    struct stat st {};
    stat(folder.c_str(), &st);

    std::string prefix =
        "HTTP/1.1 207 Multi-Status\r\nConnection: close\r\nContent-Type: text/xml; charset=utf-8\r\n\r\n"
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:multistatus xmlns:d='DAV:'>\n";
    EXPECT_EQ(propfind("/docs/a.txt"),
              prefix + expected_entry("/docs/a.txt", false, 5, http_date_of(file)) + "</d:multistatus>\n");
    EXPECT_EQ(propfind("/docs/", "Depth: 1\r\n"),
              prefix + expected_entry("/docs/", true, st.st_size, http_date_of(folder)) +
                  expected_entry("/docs/a.txt", false, 5, http_date_of(file)) + "</d:multistatus>\n");
}

TEST_F(webdav, propfind_depth_decides_whether_children_are_listed) {
    root().write("docs/a.jpg", "x");
    root().make_folder("docs/sub");
    root().write("docs/users.htpasswd", "x");  // hidden, but protects nothing
    root().write("docs/.hidden", "x");
    struct row {
        std::string depth;
        bool children;
    };
    for (const row& r : {row{"Depth: 0\r\n", false}, row{"Depth: 1\r\n", true}, row{"", true},
                         row{"Depth: infinity\r\n", true}, row{"Depth: garbage\r\n", true}}) {
        std::string answer = propfind("/docs/", r.depth);
        EXPECT_EQ(answer.find("<d:href>/docs/a.jpg</d:href>") != std::string::npos, r.children) << r.depth;
        EXPECT_EQ(answer.find("<d:href>/docs/sub</d:href>") != std::string::npos, r.children) << r.depth;
        EXPECT_EQ(answer.find("htpasswd"), std::string::npos);
        EXPECT_EQ(answer.find(".hidden"), std::string::npos);
    }
}

TEST_F(webdav, propfind_redirects_folders_without_slash_and_respects_listing_switch) {
    root().make_folder("docs");
    EXPECT_EQ(parse_answer(propfind("/docs")).status, 301);

    test_server unlisted({"enable_directory_listing", "no"});
    unlisted.root().write("docs/a.txt", "x");
    std::string answer = exchange(unlisted.port(), "PROPFIND /docs/ HTTP/1.1\r\n\r\n");
    EXPECT_NE(answer.find("<d:href>/docs/</d:href>"), std::string::npos);
    EXPECT_EQ(answer.find("a.txt"), std::string::npos);
}

TEST_F(webdav, propfind_hrefs_are_encoded_and_the_document_is_valid_xml) {
    const char* names[] = {"a&b <c>.txt", "my file.txt", "caf\xc3\xa9.png", "100%.png", "quote\".txt"};
    for (const char* name : names) root().write(std::string("odd/") + name, "x");
    std::string answer = propfind("/odd/", "Depth: 1\r\n");
    http_answer parsed = parse_answer(answer);
    EXPECT_NE(answer.find("/odd/a%26b%20%3cc%3e.txt"), std::string::npos);
    EXPECT_NE(answer.find("/odd/caf%c3%a9.png"), std::string::npos);
    temp_folder scratch;
    std::string document = scratch.write("answer.xml", parsed.body);
    if (!have_command("python3")) GTEST_SKIP() << "python3 missing";
    std::string output;
    EXPECT_EQ(run_command("python3 -c 'import sys, xml.dom.minidom as m; d = m.parse(sys.argv[1]); "
                          "print(len(d.getElementsByTagName(\"d:response\")))' '" + document + "'",
                          &output),
              0)
        << output;
    EXPECT_EQ(std::atoi(output.c_str()), 6);
}

TEST_F(webdav, put_creates_folders_and_answers_201_then_200) {
    http_answer first = put("/a/b/c.txt", "first body");
    EXPECT_EQ(first.head, "HTTP/1.1 201 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(root().read("a/b/c.txt"), "first body");
    http_answer second = put("/a/b/c.txt", "second");
    EXPECT_EQ(second.head, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(root().read("a/b/c.txt"), "second");
    EXPECT_EQ(leftover_uploads("a/b"), 0);

    EXPECT_EQ(put("/a/newdir/", "").head, "HTTP/1.1 201 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(root().exists("a/newdir"));
}

TEST_F(webdav, put_with_start_offset_updates_in_place) {
    root().write("r.bin", std::string(200, 'A'));
    http_answer answer = put("/r.bin", std::string(100, 'B'), "Content-Range: bytes=100-199\r\n");
    EXPECT_EQ(answer.head, "HTTP/1.1 206 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(root().read("r.bin"), std::string(100, 'A') + std::string(100, 'B'));

    put("/new.bin", std::string(100, 'C'), "Content-Range: bytes=100-199\r\n");
    EXPECT_EQ(root().read("new.bin"), std::string(100, '\0') + std::string(100, 'C'));
}

TEST(webdav_offset, the_first_number_of_a_bytes_range) {
    const std::pair<const char*, int64_t> cases[] = {
        {"bytes=100-199", 100}, {"bytes=7-", 7},    {"bytes= +7-9", 7},  {"bytes=0-0", 0},
        {"bytes=-5", -1},       {"bytes=x-5", -1},  {"bytes 5-9", -1},   {"Bytes=5-9", -1},
        {"bytes=", -1},         {"", -1},           {"bytes=99999999999999999999-", INT64_MAX},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_upload_offset(text), expected) << text;
    EXPECT_EQ(parse_upload_offset(nullptr), -1);
}

TEST_F(webdav, put_body_rules) {
    // No length: 411.
    std::string request = "PUT /x.txt HTTP/1.1\r\n" + authorization("PUT", "/x.txt") + "\r\n";
    EXPECT_EQ(parse_answer(exchange(port(), request)).status, 411);
    EXPECT_FALSE(root().exists("x.txt"));

    // Expect: 100-continue gets the interim answer first.
    raw_client client(port());
    client.send("PUT /y.txt HTTP/1.1\r\n" + authorization("PUT", "/y.txt") +
                "Expect: 100-continue\r\nContent-Length: 4\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(client.receive(25), "HTTP/1.1 100 Continue\r\n\r\n");
    client.send("body");
    EXPECT_EQ(client.receive_all(), "HTTP/1.1 201 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(root().read("y.txt"), "body");

    EXPECT_EQ(put("/z.txt", "abc", "Expect: something-else\r\n").status, 417);
    EXPECT_FALSE(root().exists("z.txt"));
}

TEST_F(webdav, a_cut_off_upload_leaves_the_old_file_whole) {
    root().write("keep/tour.xml", "original content");
    raw_client client(port());
    client.send("PUT /keep/tour.xml HTTP/1.1\r\n" + authorization("PUT", "/keep/tour.xml") +
                "Content-Length: 100000\r\n\r\n" + std::string(5000, 'x'));
    client.shutdown_send();
    http_answer answer = parse_answer(client.receive_all());
    EXPECT_EQ(answer.status, 577);
    EXPECT_EQ(root().read("keep/tour.xml"), "original content");
    EXPECT_EQ(leftover_uploads("keep"), 0);
}

TEST_F(webdav, a_longer_body_on_a_kept_alive_connection_leaves_the_next_request_intact) {
    root().write("next.txt", "next!");
    raw_client client(port());
    std::string auth = authorization("PUT", "/long.txt");
    client.send("PUT /long.txt HTTP/1.1\r\n" + auth + "Content-Length: 3\r\n\r\nabcGET /next.txt HTTP/1.1\r\n\r\n");
    std::string first = client.receive(38);
    EXPECT_EQ(first, "HTTP/1.1 201 OK\r\nContent-Length: 0\r\n\r\n");
    http_answer second = parse_answer(client.receive_response());
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, "next!");
    EXPECT_EQ(root().read("long.txt"), "abc");
}

TEST_F(webdav, put_failures_answer_500_and_change_nothing) {
    root().write("blocker", "a file where a folder is wanted");
    http_answer answer = put("/blocker/inside.txt", "x");
    EXPECT_EQ(answer.status, 500);
    EXPECT_NE(answer.body.find("fopen("), std::string::npos);
    EXPECT_EQ(root().read("blocker"), "a file where a folder is wanted");

    root().write("deep/blocker", "x");
    answer = put("/deep/blocker/sub/inside.txt", "x");
    EXPECT_EQ(answer.status, 500);
    EXPECT_NE(answer.body.find("put_dir("), std::string::npos);
}

TEST_F(webdav, hidden_files_cannot_be_written_or_removed) {
    root().write("p/.htpasswd", "guard");
    EXPECT_EQ(put("/p/.htpasswd", "replaced").status, 404);
    EXPECT_EQ(remove("/p/.htpasswd").status, 404);
    EXPECT_EQ(root().read("p/.htpasswd"), "guard");
}

TEST_F(webdav, delete_removes_files_only) {
    root().write("gone.txt", "x");
    http_answer answer = remove("/gone.txt");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "Error 200: OK\n");
    EXPECT_FALSE(root().exists("gone.txt"));

    answer = remove("/missing.txt");
    EXPECT_EQ(answer.status, 500);
    EXPECT_NE(answer.body.find("remove("), std::string::npos);

    root().make_folder("folder");
    EXPECT_EQ(remove("/folder").status, 500);
    EXPECT_TRUE(root().exists("folder"));
}

TEST_F(webdav, writes_without_valid_credentials_are_challenged) {
    root().write("safe.txt", "safe");
    EXPECT_EQ(parse_answer(exchange(port(), "PUT /safe.txt HTTP/1.1\r\nContent-Length: 1\r\n\r\nx")).status, 401);
    EXPECT_EQ(parse_answer(exchange(port(), "DELETE /safe.txt HTTP/1.1\r\n\r\n")).status, 401);
    std::string wrong = authorization("PUT", "/other.txt");
    EXPECT_EQ(parse_answer(exchange(port(), "PUT /safe.txt HTTP/1.1\r\n" + wrong + "Content-Length: 1\r\n\r\nx")).status,
              401);
    EXPECT_EQ(root().read("safe.txt"), "safe");
}

}  // namespace
