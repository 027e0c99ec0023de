// JavaScript apps with curl as the client: the fallback page of an app that routes in the browser,
// and the refusals that keep their 404.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

constexpr char app_page[] = "<!DOCTYPE html><title>app</title><div id=app></div>\n";
constexpr char browser_accept[] =
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8";

class js_apps : public ::testing::Test {
protected:
    temp_folder root;
    std::unique_ptr<running_program> program;
    int port = 0;

    void SetUp() override {
        if (!have_command("curl")) GTEST_SKIP() << "curl is not installed";
        root.write("index.html", app_page);
        root.write("assets/app.js", "console.log('app');\n");
        root.write("private/.htpasswd", "alice:testing.zelvio.local:0123456789abcdef0123456789abcdef\n");
        root.write("private/page.html", "private");
    }

    void start(const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"-root=" + root.path(), "-open=no", "-port=127.0.0.1:0"};
        args.insert(args.end(), extra.begin(), extra.end());
        program = std::make_unique<running_program>(args);
        ASSERT_TRUE(program->wait_for_output("Close this window")) << program->output();
        port = port_after(program->output(), "Server address");
        ASSERT_GT(port, 0) << program->output();
    }

    std::string url(const std::string& target) const {
        return "http://127.0.0.1:" + std::to_string(port) + target;
    }

    // curl's output (headers first with -i) for the arguments and the target.
    std::string curl(const std::string& arguments, const std::string& target) const {
        std::string output;
        run_command("curl --noproxy '*' --max-time 20 -sS " + arguments + " " + shell_quote(url(target)), &output);
        return output;
    }
    std::string status_of(const std::string& arguments, const std::string& target) const {
        return curl("-o /dev/null -w '%{http_code}' " + arguments, target);
    }
};

const std::string html_accept = std::string("-H 'Accept: ") + browser_accept + "'";

TEST_F(js_apps, a_route_of_the_app_gets_its_page) {
    start({"-fallback=index.html", "-nocache=off"});
    std::string answer = curl("-i " + html_accept, "/settings/profile");
    http_answer parsed = parse_answer(answer);
    EXPECT_EQ(parsed.status, 200) << answer;
    EXPECT_EQ(parsed.body, app_page);
    EXPECT_EQ(parsed.header("Content-Type"), "text/html");
    // The page's own validators (no-cache off lets them answer 304).
    const std::string tag = parsed.header("Etag");
    ASSERT_FALSE(tag.empty());
    EXPECT_EQ(parse_answer(curl("-i " + html_accept, "/")).header("Etag"), tag);
    EXPECT_EQ(status_of(html_accept + " -H " + shell_quote("If-None-Match: " + tag), "/settings"), "304");
    // HEAD has the page's head and no body; a folder-like route works as well.
    parsed = parse_answer(curl("-I " + html_accept, "/users/"));
    EXPECT_EQ(parsed.status, 200);
    EXPECT_EQ(parsed.header("Content-Length"), std::to_string(sizeof app_page - 1));
}

TEST_F(js_apps, what_is_no_route_keeps_its_404) {
    start({"-fallback=index.html"});
    struct refused_case {
        const char* what;
        std::string arguments;
        std::string target;
        std::string status;
    };
    const std::vector<refused_case> cases = {
        {"a file with an extension", html_accept, "/assets/missing.js", "404"},
        {"a dotted last name", html_accept, "/users/john.doe", "404"},
        {"no Accept", "", "/settings", "404"},
        {"Accept without text/html", "-H 'Accept: */*'", "/settings", "404"},
        {"text/html refused by weight", "-H 'Accept: text/html;q=0, */*'", "/settings", "404"},
        {"POST", html_accept + " -X POST -d x=1", "/settings", "404"},
        {"DELETE", html_accept + " -X DELETE", "/settings", "401"},
        {"a dot folder", html_accept, "/.git/config", "404"},
        {"a dot name inside", html_accept, "/app/.env", "404"},
        {"the password file's name", html_accept, "/sub/.htpasswd", "404"},
        {"the server's own names", html_accept, "/zelviotestingserver.events", "404"},
        {"below the server's own names", html_accept, "/zelviotestingserver.setup/route", "404"},
        {"the server's own names in capitals", html_accept, "/ZELVIOTESTINGSERVER.console/x", "404"},
        // The folder's password file is asked first.
        {"a route under a protected folder", html_accept, "/private/route", "401"},
    };
    for (const refused_case& c : cases) {
        EXPECT_EQ(status_of(c.arguments, c.target), c.status) << c.what;
    }
    // Files that exist are served as they are.
    EXPECT_EQ(curl(html_accept, "/assets/app.js"), "console.log('app');\n");
}

TEST_F(js_apps, without_the_option_a_route_is_missing) {
    start({});
    EXPECT_EQ(status_of(html_accept, "/settings/profile"), "404");
}

TEST_F(js_apps, a_fallback_page_that_is_no_file_is_refused_at_start) {
    for (const std::string page : {"missing.html", "assets", "../index.html", "private/.htpasswd"}) {
        program_result result = run_program({"-root=" + root.path(), "-open=no", "-port=127.0.0.1:0", "-fallback=" + page});
        EXPECT_EQ(result.exit_code, 1) << page;
        EXPECT_TRUE(result.output.starts_with("ERROR: fallback page " + page + ": ")) << result.output;
    }
    // Quiet: refused without a word.
    program_result quiet = run_program({"-root=" + root.path(), "-open=no", "-q", "-fallback=missing.html"});
    EXPECT_EQ(quiet.exit_code, 1);
    EXPECT_EQ(quiet.output, "");
}

// The start-up text names misspelled options and a game export that needs an option, after the
// addresses and before the closing line; -q prints none of it.
TEST(js_apps_console, misspelled_options_and_export_hints_are_named_at_start) {
    temp_folder root;
    root.write("game/space.html", "<script src=\"space.js\"></script>");
    root.write("game/space.js", "");
    root.write("game/space.wasm", "");
    root.write("game/space.pck", "");
    running_program program({"-root=" + root.path(), "-open=no", "-port=127.0.0.1:0", "-isolaton=true", "--cert=auto"});
    ASSERT_TRUE(program.wait_for_output("Close this window")) << program.output();
    const std::string output = program.output();
    const std::string notes =
        "WARNING: unknown option -isolaton=true (did you mean -isolation=true?)\n"
        "WARNING: unknown option --cert=auto (did you mean -cert=auto?)\n"
        "Godot web export in " + root.path() + "/game: it runs with -isolation=true (cross-origin isolation)\n"
        "\n"
        "Close this window to stop the server!\n";
    const size_t at = output.find(notes);
    ASSERT_NE(at, std::string::npos) << output;
    EXPECT_GT(at, output.find("Server address for this computer:\n  http://127.0.0.1:"));

    program_result quiet = run_program({"-root=" + root.path(), "-open=no", "-port=127.0.0.1:0", "-q", "-isolaton=true"}, 1500);
    EXPECT_EQ(quiet.output, "");
    // With the option given, the export needs no hint.
    running_program isolated({"-root=" + root.path(), "-open=no", "-port=127.0.0.1:0", "-isolation=true"});
    ASSERT_TRUE(isolated.wait_for_output("Close this window")) << isolated.output();
    EXPECT_EQ(isolated.output().find("Godot"), std::string::npos) << isolated.output();
}

TEST_F(js_apps, curl_takes_a_compressed_answer_and_its_ranges_uncompressed) {
    std::string bundle;
    for (int i = 0; bundle.size() < 200000; ++i) bundle += "export const v" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
    root.write("bundle.js", bundle);
    start({"-compress=true"});
    // --compressed asks for gzip and decodes it.
    EXPECT_EQ(curl("--compressed", "/bundle.js"), bundle);
    http_answer head = parse_answer(curl("-i -o /dev/null -D - -H 'Accept-Encoding: gzip'", "/bundle.js"));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Encoding"), "gzip");
    EXPECT_EQ(head.header("Vary"), "Accept-Encoding");
    EXPECT_FALSE(head.has_header("Content-Length"));
    EXPECT_TRUE(head.header("Etag").ends_with(".gz\""));
    // Without gzip, the stored bytes with their length.
    head = parse_answer(curl("-o /dev/null -D -", "/bundle.js"));
    EXPECT_EQ(head.header("Content-Length"), std::to_string(bundle.size()));
    EXPECT_FALSE(head.has_header("Content-Encoding"));
    // A range counts the stored bytes, uncompressed.
    http_answer range = parse_answer(curl("-i --compressed -r 100-199", "/bundle.js"));
    EXPECT_EQ(range.status, 206);
    EXPECT_FALSE(range.has_header("Content-Encoding"));
    EXPECT_EQ(range.body, bundle.substr(100, 100));
}

}  // namespace

// Over TLS the stream goes out a record at a time across many poller turns; on a kept-alive
// connection the second answer must start where the first one's chunks end.
TEST(js_apps_tls, curl_takes_compressed_streams_whole_over_https) {
    if (!have_command("curl") || !have_command("openssl")) GTEST_SKIP() << "curl and openssl are needed";
    temp_folder keys;
    std::string certificate = keys.path() + "/site.pem";
    ASSERT_TRUE(make_test_certificate(certificate, keys.path() + "/site-key.pem"));
    temp_folder root;
    std::string bundle;
    for (int i = 0; bundle.size() < 1000000; ++i) {
        bundle += "export const v" + std::to_string(i) + " = " + std::to_string(i * 31 % 1009) + ";\n";
    }
    root.write("bundle.js", bundle);
    running_program program({"-root=" + root.path(), "-cert=" + certificate, "-compress=true", "-keepalive=true",
                             "-open=no", "-port=127.0.0.1:0"});
    ASSERT_TRUE(program.wait_for_output("Close this window")) << program.output();
    int port = port_after(program.output(), "https://");
    ASSERT_GT(port, 0) << program.output();
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/bundle.js";
    const std::string curl = "curl --noproxy '*' -s -S --max-time 20 --compressed --cacert " + shell_quote(certificate);

    for (const char* version : {"--http1.1", "--http1.0"}) {
        SCOPED_TRACE(version);
        std::string output;
        run_command(curl + " " + version + " " + shell_quote(url) + " " + shell_quote(url), &output);
        EXPECT_TRUE(output == bundle + bundle) << output.size() << " bytes";
    }
}
