// Real WebDAV clients against a server configured for writing: curl and cadaver.
#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace {

constexpr char realm[] = "webdav.clients";
constexpr char user[] = "author";
constexpr char password[] = "tour-upload";

class webdav_clients : public ::testing::Test {
protected:
    void SetUp() override {
        std::string ha1 = digest_md5_hex(std::string(user) + ":" + realm + ":" + password);
        std::string file = side_.write("write.pw", std::string(user) + ":" + realm + ":" + ha1 + "\n");
        server_ = std::make_unique<test_server>(
            std::vector<std::string>{"put_delete_auth_file", file, "authentication_domain", realm});
        ASSERT_NE(server_->context(), nullptr) << server_->start_error();
        base_ = "http://127.0.0.1:" + std::to_string(server_->port());
    }

    const temp_folder& root() const { return server_->root(); }

    temp_folder side_;
    std::unique_ptr<test_server> server_;
    std::string base_;
};

TEST_F(webdav_clients, curl_lists_uploads_and_deletes) {
    if (!have_command("curl")) GTEST_SKIP() << "curl missing";
    root().write("tour/index.html", "<html></html>");
    std::string payload = side_.write("pano.bin", std::string(300000, '\x5a') + "end");
    std::string output;
    std::string credentials = std::string(" --digest -u '") + user + ":" + password + "' ";

    ASSERT_EQ(run_command("curl -s -X PROPFIND -H 'Depth: 1' " + base_ + "/tour/", &output), 0);
    EXPECT_NE(output.find("<d:href>/tour/index.html</d:href>"), std::string::npos) << output;

    ASSERT_EQ(run_command("curl -s -o /dev/null -w '%{http_code}'" + credentials + "-T '" + payload + "' " + base_ +
                              "/tour/tiles/pano.bin",
                          &output),
              0);
    EXPECT_EQ(output, "201");
    EXPECT_EQ(root().read("tour/tiles/pano.bin"), side_.read("pano.bin"));

    ASSERT_EQ(run_command("curl -s -o /dev/null -w '%{http_code}' -T '" + payload + "' " + base_ + "/tour/x.bin", &output),
              0);
    EXPECT_EQ(output, "401");
    EXPECT_FALSE(root().exists("tour/x.bin"));

    ASSERT_EQ(run_command("curl -s -o /dev/null -w '%{http_code}'" + credentials + "-X DELETE " + base_ +
                              "/tour/tiles/pano.bin",
                          &output),
              0);
    EXPECT_EQ(output, "200");
    EXPECT_FALSE(root().exists("tour/tiles/pano.bin"));
}

TEST_F(webdav_clients, cadaver_session_reads_back_what_it_wrote) {
    if (!have_command("cadaver")) GTEST_SKIP() << "cadaver missing";
    root().write("site/existing.txt", "already here\n");
    std::string upload = side_.write("upload.txt", "uploaded by cadaver\nsecond line\n");
    std::string fetched = side_.path() + "/fetched.txt";
    // cadaver takes its credentials from .netrc in HOME, and its commands from standard input.
    side_.write("home/.netrc",
                std::string("machine 127.0.0.1 login ") + user + " password " + password + "\n");
    std::string script = side_.write("commands.txt", "ls\nput " + upload + " new.txt\nget new.txt " + fetched +
                                                         "\nls\ndelete existing.txt\nls\nquit\n");
    std::string output;
    int status = run_command("cd '" + side_.path() + "' && HOME='" + side_.path() + "/home' timeout 60 cadaver " +
                                 base_ + "/site/ < '" + script + "'",
                             &output);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("existing.txt"), std::string::npos) << output;
    EXPECT_EQ(root().read("site/new.txt"), "uploaded by cadaver\nsecond line\n") << output;
    EXPECT_EQ(side_.read("fetched.txt"), "uploaded by cadaver\nsecond line\n") << output;
    EXPECT_FALSE(root().exists("site/existing.txt")) << output;
}

}  // namespace
