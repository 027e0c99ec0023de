// Digest authentication of the built program with curl as the client: a ".htpasswd" in a served
// folder protects it, and credentials made for one file do not open another.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// The program serving a folder on 127.0.0.1 with a port of the system's choice.
class digest_e2e : public ::testing::Test {
protected:
    temp_folder root;
    std::unique_ptr<running_program> program;
    int port = 0;

    void SetUp() override {
        if (!have_command("curl")) GTEST_SKIP() << "curl is not installed";
        program = std::make_unique<running_program>(
            std::vector<std::string>{"-root=" + root.path(), "-open=no", "-port=127.0.0.1:0"});
        ASSERT_TRUE(program->wait_for_output("Close this window")) << program->output();
        port = port_after(program->output(), "Server address");
        ASSERT_GT(port, 0) << program->output();
    }

    std::string url(const std::string& target) const {
        return "http://127.0.0.1:" + std::to_string(port) + target;
    }

    // Runs curl with the given arguments; its output and its exit status.
    int curl(const std::string& arguments, std::string* output) const {
        return run_command("curl --noproxy '*' --max-time 20 -sS " + arguments, output);
    }

    // The realm the server names in its challenge.
    std::string challenge_realm(const std::string& target) const {
        http_answer answer = parse_answer(::exchange(port, "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
        const std::string value = answer.header("WWW-Authenticate");
        const std::string marker = "realm=\"";
        size_t start = value.find(marker);
        if (answer.status != 401 || start == std::string::npos) return "";
        start += marker.size();
        return value.substr(start, value.find('"', start) - start);
    }

    void protect(const std::string& folder, const std::string& user, const std::string& password) {
        root.write(folder + "/placeholder", "");
        root.write(folder + "/.htpasswd", "");
        std::string realm = challenge_realm("/" + folder + "/placeholder");
        ASSERT_FALSE(realm.empty());
        root.write(folder + "/.htpasswd", user + ":" + realm + ":" + digest_md5_hex(user + ":" + realm + ":" + password) + "\n");
    }
};

TEST_F(digest_e2e, curl_gets_a_protected_file_with_the_right_password_only) {
    protect("private", "alice", "open sesame");
    root.write("private/report.txt", "quarterly numbers\n");

    std::string output;
    ASSERT_EQ(curl("--digest -u 'alice:open sesame' " + url("/private/report.txt"), &output), 0) << output;
    EXPECT_EQ(output, "quarterly numbers\n");

    ASSERT_EQ(curl("--digest -u 'alice:guess' -o /dev/null -w '%{http_code}' " + url("/private/report.txt"), &output),
              0);
    EXPECT_EQ(output, "401");
    ASSERT_EQ(curl("-o /dev/null -w '%{http_code}' " + url("/private/report.txt"), &output), 0);
    EXPECT_EQ(output, "401");
    // A file name that needs percent-encoding: the uri curl sends is the encoded target.
    root.write("private/two words.txt", "spaced\n");
    ASSERT_EQ(curl("--digest -u 'alice:open sesame' " + url("/private/two%20words.txt"), &output), 0) << output;
    EXPECT_EQ(output, "spaced\n");
}

TEST_F(digest_e2e, a_captured_authorization_does_not_open_another_file) {
    protect("private", "alice", "open sesame");
    root.write("private/one.txt", "one");
    root.write("private/two.txt", "two");

    std::string output;
    ASSERT_EQ(curl("-v --digest -u 'alice:open sesame' " + url("/private/one.txt"), &output), 0) << output;
    // The last Authorization line curl printed is the one that got the file.
    const std::string marker = "> Authorization: ";
    size_t at = output.rfind(marker);
    ASSERT_NE(at, std::string::npos) << output;
    at += marker.size();
    std::string authorization = output.substr(at, output.find_first_of("\r\n", at) - at);
    ASSERT_NE(authorization.find("uri=\"/private/one.txt\""), std::string::npos) << authorization;

    auto request = [&](const std::string& target) {
        return parse_answer(::exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " +
                                               authorization + "\r\n\r\n"));
    };
    // Sent again as it was, it is a replay: refused, with a fresh nonce that only the password can use.
    http_answer same = request("/private/one.txt");
    EXPECT_EQ(same.status, 401);
    EXPECT_EQ(same.body, "");
    const std::string value = same.header("WWW-Authenticate");
    EXPECT_EQ(value.substr(value.size() < 12 ? 0 : value.size() - 12), ", stale=true") << value;
    EXPECT_EQ(request("/private/two.txt").status, 401);
    EXPECT_EQ(request("/private/one.txt?other").status, 401);
}

// With keep-alive on, curl sends its credentials, and its next requests, on the connection that got
// the challenge.
TEST_F(digest_e2e, curl_logs_in_on_a_kept_alive_connection) {
    program.reset();
    program = std::make_unique<running_program>(
        std::vector<std::string>{"-root=" + root.path(), "-open=no", "-port=127.0.0.1:0", "-keepalive=true"});
    ASSERT_TRUE(program->wait_for_output("Close this window")) << program->output();
    port = port_after(program->output(), "Server address");
    ASSERT_GT(port, 0) << program->output();
    protect("private", "alice", "open sesame");
    root.write("private/one.txt", "one\n");
    root.write("private/two.txt", "two\n");

    std::string output;
    ASSERT_EQ(curl("-v --digest -u 'alice:open sesame' " + url("/private/one.txt") + " " + url("/private/two.txt") +
                       " 2>&1",
                   &output),
              0)
        << output;
    EXPECT_NE(output.find("one\n"), std::string::npos) << output;
    EXPECT_NE(output.find("two\n"), std::string::npos) << output;
    auto occurrences = [&output](const std::string& text) {
        size_t n = 0;
        for (size_t at = 0; (at = output.find(text, at)) != std::string::npos; at += text.size()) ++n;
        return n;
    };
    EXPECT_EQ(occurrences("< Connection: close"), 0u) << output;
    EXPECT_EQ(occurrences("* Connected to"), 1u) << output;
    EXPECT_EQ(occurrences("< HTTP/1.1 401 Unauthorized"), 2u) << output;
    EXPECT_EQ(occurrences("< HTTP/1.1 200 OK"), 2u) << output;
}

}  // namespace
