// Live reload in a running server: the change stream hears of files written under the root (and
// never of hidden ones or of protected folders it has not logged into), pages get the script with
// their lengths and tags adjusted, other answers stay as they were, and a stop ends every stream.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

constexpr char stream_request[] = "GET /zelviotestingserver.events HTTP/1.1\r\nHost: localhost\r\n\r\n";

// Reads from the stream until `text` has arrived, for at most about five seconds.
std::string read_until(raw_client& client, std::string* seen, const std::string& text) {
    for (int i = 0; i < 50 && seen->find(text) == std::string::npos; ++i) *seen += client.receive(SIZE_MAX, 100);
    return *seen;
}

class live_reload_server : public ::testing::Test {
protected:
    test_server server{{"live_reload", "yes"}};
};

TEST_F(live_reload_server, a_written_file_reaches_the_stream_and_hidden_files_never_do) {
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    server.root().write("sub/.page.html.swp", "old");  // folders that exist before the start are watched too
    raw_client client(server.port());
    ASSERT_TRUE(client.send(stream_request));
    std::string seen;
    read_until(client, &seen, "\r\n\r\n:\n\n");
    http_answer head = parse_answer(seen.substr(0, seen.find("\r\n\r\n") + 4));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Type"), "text/event-stream");
    EXPECT_FALSE(head.has_header("Content-Length"));

    server.root().write(".hidden", "x");
    server.root().write("sub/.page.html.swp", "new");
    server.root().write("sub/.htpasswd", "user:realm:0123");
    server.root().write("new folder/deep/page one.html", "<p>");  // a folder that appears later
    read_until(client, &seen, "data: /new%20folder/deep/page%20one.html\n");
    EXPECT_NE(seen.find("event: change\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("data: /new%20folder/deep/page%20one.html\n"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("hidden"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("swp"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("htpasswd"), std::string::npos) << seen;

    // A stop ends the stream at once: it is no answer on its way.
    server.stop();
    EXPECT_TRUE(client.wait_closed());
}

TEST_F(live_reload_server, protected_folders_are_not_named_to_a_stream_outside_them) {
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    server.root().write("team/.htpasswd", "user:zelvio:00112233445566778899aabbccddeeff\n");
    raw_client client(server.port());
    ASSERT_TRUE(client.send(stream_request));
    std::string seen;
    read_until(client, &seen, "\r\n\r\n");
    server.root().write("team/plan.html", "secret plan");
    server.root().write("open.txt", "public");
    read_until(client, &seen, "data: /open.txt\n");
    EXPECT_NE(seen.find("data: /open.txt\n"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("team"), std::string::npos) << seen;

    // The stream of the protected folder itself asks for its credentials like any of its files.
    std::string answer = exchange(server.port(), "GET /team/zelviotestingserver.events HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(parse_answer(answer).status, 401) << answer;
}

// The stream's own folder and the changed file are guarded by the same password file, found as the
// login check finds it: a stream that logged in hears of the folder's files, and only of those
// guarded alike.
TEST_F(live_reload_server, a_logged_in_stream_hears_of_its_protected_folder) {
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    const std::string realm = "testing.zelvio.local";
    server.root().write("team/.htpasswd", "alice:" + realm + ":" + digest_md5_hex("alice:" + realm + ":secret") + "\n");
    server.root().write("other/.htpasswd", "bob:" + realm + ":" + digest_md5_hex("bob:" + realm + ":builder") + "\n");
    const std::string target = "/team/deep/zelviotestingserver.events";
    raw_client client(server.port());
    ASSERT_TRUE(client.send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" +
                            digest_authorization(server.port(), "GET", target, "alice", realm, "secret") + "\r\n"));
    std::string seen;
    read_until(client, &seen, "\r\n\r\n");
    ASSERT_EQ(parse_answer(seen.substr(0, seen.find("\r\n\r\n") + 4)).status, 200) << seen;
    server.root().write("other/notes.html", "bob's");
    server.root().write("open.txt", "public");
    server.root().write("team/plan.html", "the plan");
    read_until(client, &seen, "data: /team/plan.html\n");
    EXPECT_NE(seen.find("data: /team/plan.html\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("data: /open.txt\n"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("other"), std::string::npos) << seen;
}

TEST_F(live_reload_server, pages_get_the_script_and_other_answers_stay_as_they_were) {
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    const std::string page = "<html><body><h1>Tour</h1></body></html>";
    server.root().write("index.html", page);
    server.root().write("data.xml", "<tour/>");

    http_answer full = parse_answer(exchange(server.port(), "GET /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_EQ(full.status, 200);
    const std::string script = "<script>";
    size_t at = full.body.find(script);
    ASSERT_NE(at, std::string::npos) << full.body;
    EXPECT_EQ(full.body.substr(0, at), "<html><body><h1>Tour</h1>");
    EXPECT_EQ(full.body.substr(full.body.size() - 14), "</body></html>");
    EXPECT_NE(full.body.find("zelviotestingserver.events"), std::string::npos);
    EXPECT_EQ(full.header("Content-Length"), std::to_string(full.body.size()));

    // HEAD, a range and other types describe the stored file.
    struct row {
        std::string request;
        int status;
        std::string length;
    };
    const std::vector<row> rows = {
        {"HEAD /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n", 200, std::to_string(page.size())},
        {"GET /index.html HTTP/1.1\r\nHost: localhost\r\nRange: bytes=0-5\r\n\r\n", 206, "6"},
        {"GET /data.xml HTTP/1.1\r\nHost: localhost\r\n\r\n", 200, "7"},
    };
    for (const row& r : rows) {
        http_answer answer = parse_answer(exchange(server.port(), r.request));
        EXPECT_EQ(answer.status, r.status) << r.request;
        EXPECT_EQ(answer.header("Content-Length"), r.length) << r.request;
        EXPECT_EQ(answer.body.find(script), std::string::npos) << r.request;
        EXPECT_NE(answer.header("Etag"), full.header("Etag")) << r.request;
    }
}

TEST(live_reload_off, the_stream_name_is_an_ordinary_path) {
    test_server server;
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    server.root().write("index.html", "<body></body>");
    EXPECT_EQ(parse_answer(exchange(server.port(), stream_request)).status, 404);
    EXPECT_EQ(parse_answer(exchange(server.port(), "GET /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n")).body,
              "<body></body>");
    std::string error;
    EXPECT_EQ(try_start({"live_reload", "maybe"}, &error), nullptr);
    EXPECT_NE(error.find("live_reload: maybe: use yes or no"), std::string::npos) << error;
}

// Once a protected folder is gone, no password file is left to say who may hear of its files: the
// server remembers which one guarded each folder it watched.
TEST(live_reload_removed_folder, names_of_a_removed_protected_folder_stay_with_its_login) {
    const std::string realm = "testing.zelvio.local";
    temp_folder root;
    root.write("prot2/.htpasswd", "alice:" + realm + ":" + digest_md5_hex("alice:" + realm + ":secret") + "\n");
    root.write("prot2/zts-private-name-in-prot2.txt", "private");
    root.write("prot2/deeper/zts-private-deeper-name.txt", "private");
    test_server server{{"live_reload", "yes", "document_root", root.path()}};
    ASSERT_NE(server.context(), nullptr) << server.start_error();

    raw_client outsider(server.port());
    ASSERT_TRUE(outsider.send(stream_request));
    std::string heard;
    read_until(outsider, &heard, "\r\n\r\n");
    const std::string target = "/prot2/zelviotestingserver.events";
    raw_client member(server.port());
    ASSERT_TRUE(member.send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" +
                            digest_authorization(server.port(), "GET", target, "alice", realm, "secret") + "\r\n"));
    std::string member_heard;
    read_until(member, &member_heard, "\r\n\r\n");
    ASSERT_EQ(parse_answer(member_heard.substr(0, member_heard.find("\r\n\r\n") + 4)).status, 200) << member_heard;

    std::filesystem::remove_all(root.path() + "/prot2");
    read_until(member, &member_heard, "zts-private-name-in-prot2.txt");
    EXPECT_NE(member_heard.find("data: /prot2/zts-private-name-in-prot2.txt\n"), std::string::npos) << member_heard;
    root.write("open.txt", "public");
    read_until(outsider, &heard, "data: /open.txt\n");
    EXPECT_NE(heard.find("data: /open.txt\n"), std::string::npos) << heard;
    EXPECT_EQ(heard.find("zts-private"), std::string::npos) << heard;
    EXPECT_EQ(heard.find("deeper"), std::string::npos) << heard;
}

TEST(live_reload_hidden_variants, a_stored_variant_of_a_hidden_name_is_never_named) {
    test_server server{{"live_reload", "yes", "hide_files_patterns", "**hidebase.txt$"}};
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    raw_client client(server.port());
    ASSERT_TRUE(client.send(stream_request));
    std::string seen;
    read_until(client, &seen, "\r\n\r\n");
    server.root().write("hidebase.txt.br", "x");
    server.root().write("sub/hidebase.txt.gz", "x");
    server.root().write(".env", "x");
    server.root().write("open.txt", "public");
    read_until(client, &seen, "data: /open.txt\n");
    EXPECT_NE(seen.find("data: /open.txt\n"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("hidebase"), std::string::npos) << seen;
    EXPECT_EQ(seen.find(".env"), std::string::npos) << seen;
}

}  // namespace
