// The phone's console in a real browser: headless Chromium opens a page from the built program with
// -console=true that throws, rejects a promise, warns and fails to load an image; each shows as a
// line on the program's output with its level, file and line, and log lines stay out. A page before
// it shows that it opened and, through sendBeacon, that it went. Then a
// flood from one client is bounded while another client is still served.
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace {

constexpr char chromium_path[] = "/usr/bin/chromium";

// Line numbers matter: the warning is on line 3, the rejection on 4 and the throw on 5 of app.js.
constexpr char app_script[] =
    "function start() {\n"
    "  console.log('only with all');\n"
    "  console.warn('careful', {level: 2, list: [1, 'a']});\n"
    "  Promise.reject(new Error('promised'));\n"
    "  throw new TypeError('pano is undefined');\n"
    "}\n"
    "start();\n";

constexpr char test_page[] = R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>console</title></head><body>
<img src="missing.png">
<script src="app.js"></script>
</body></html>
)html";

std::string line_with(const std::string& log, const std::string& part) {
    size_t at = log.find(part);
    if (at == std::string::npos) return {};
    size_t start = log.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return log.substr(start, log.find('\n', at) - start);
}

// The program's output after Chromium opened the test page with -console=MODE, once every part of
// `awaited` has appeared (or a bounded wait passed); empty when the browser cannot run here.
std::string console_of_page(const std::string& mode, const std::vector<std::string>& awaited) {
    temp_folder root;
    temp_folder profile;
    root.write("tour/index.html", test_page);
    root.write("tour/app.js", app_script);
    // A page that goes on to the test page by itself: its going is sent with sendBeacon.
    root.write("tour/leave.html", "<!DOCTYPE html><html><head></head><body><script>"
                                  "setTimeout(function () { location.href = 'index.html'; }, 300);</script></body></html>");
    running_program program({"-root=" + root.path(), "-open=no", "-port=127.0.0.1:0", "-console=" + mode});
    if (!program.wait_for_output("Close this window")) return program.output();
    int port = port_after(program.output(), "Server address");
    if (port <= 0) return program.output();

    background_browser browser(chromium_path, profile.path(), "http://127.0.0.1:" + std::to_string(port) + "/tour/leave.html");
    for (const std::string& part : awaited) {
        if (!program.wait_for_output(part, 30000)) break;
    }
    browser.end();
    return program.output();
}

TEST(page_console_browser, errors_warnings_and_failed_loads_reach_the_terminal) {
    if (access(chromium_path, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
    const std::string log =
        console_of_page("true", {"/tour/index.html opened", "failed to load image", "careful", "pano is undefined", "promised"});
    const std::string device = " Linux Chrome ";
    // The first page came and went, each in one line; then the test page came.
    EXPECT_NE(line_with(log, " opened").find("127.0.0.1 /tour/leave.html opened"), std::string::npos) << log;
    EXPECT_NE(line_with(log, " opened").find(device), std::string::npos) << log;
    EXPECT_NE(log.find("127.0.0.1 /tour/leave.html closed\n"), std::string::npos) << log;
    EXPECT_NE(log.find("127.0.0.1 /tour/index.html opened\n"), std::string::npos) << log;
    EXPECT_NE(line_with(log, "missing.png").find("/tour/index.html error failed to load image /tour/missing.png"),
              std::string::npos) << log;
    EXPECT_NE(line_with(log, "careful").find(" warn careful {\"level\":2,\"list\":[1,\"a\"]} (/tour/app.js:3:11)"),
              std::string::npos) << log;
    EXPECT_NE(line_with(log, "pano is undefined").find(" error Uncaught TypeError: pano is undefined (/tour/app.js:5:3)"),
              std::string::npos) << log;
    EXPECT_NE(line_with(log, "promised").find(" error Uncaught (in promise) Error: promised (/tour/app.js:4:18)"),
              std::string::npos) << log;
    // The throw's stack follows on lines of its own.
    EXPECT_NE(log.find("\n    at start (/tour/app.js:5:9)\n    at /tour/app.js:7:1\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("only with all"), std::string::npos) << log;
}

TEST(page_console_browser, all_sends_every_console_call) {
    if (access(chromium_path, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
    const std::string log = console_of_page("all", {"only with all", "pano is undefined"});
    EXPECT_NE(line_with(log, "only with all").find("/tour/index.html log only with all (/tour/app.js:2:11)"),
              std::string::npos) << log;
    EXPECT_NE(log.find(" error Uncaught TypeError: pano is undefined"), std::string::npos) << log;
}

// 10,000 messages from one client in batches as a page sends them: at most 50 lines a second are
// shown, every other one is counted, and a second client's request is answered meanwhile.
TEST(page_console_flood, one_client_is_bounded_and_others_are_served) {
    temp_folder root;
    root.write("probe.txt", "probe");
    running_program program({"-root=" + root.path(), "-open=no", "-port=127.0.0.1:0", "-console=true", "-keepalive=true"});
    ASSERT_TRUE(program.wait_for_output("Close this window")) << program.output();
    int port = port_after(program.output(), "Server address");
    ASSERT_GT(port, 0) << program.output();

    std::string batch;
    for (int i = 0; i < 1000; ++i) batch += (i > 0 ? "\n" : "") + std::string("error /flood.html /f.js 1 1 flood") + std::to_string(i);
    const std::string request = "POST /zelviotestingserver.console HTTP/1.1\r\nHost: localhost\r\nUser-Agent: Mozilla/5.0 "
                                "(Windows NT 10.0; Win64; x64; rv:133.0) Gecko/20100101 Firefox/133.0\r\nContent-Length: " +
                                std::to_string(batch.size()) + "\r\n\r\n" + batch;
    std::thread flood([&] {
        raw_client client(port);
        std::string answers;
        for (int i = 0; i < 10; ++i) {
            if (!client.send(request)) break;
            // Each answer before the next batch, as the page waits for it.
            for (int reads = 0; reads < 100 && answers.find("\r\n\r\n", answers.size() > 200 ? answers.size() - 200 : 0) == std::string::npos; ++reads) {
                std::string more = client.receive(SIZE_MAX, 100);
                answers += more;
            }
            answers.clear();
        }
    });
    // A probe from another client while the flood runs.
    http_answer probe = parse_answer(exchange(port, "GET /probe.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
    flood.join();
    EXPECT_EQ(probe.status, 200);
    EXPECT_EQ(probe.body, "probe");

    ASSERT_TRUE(program.wait_for_output("left out", 10000)) << program.output();
    program.wait_for_output("never shown", 1500);  // a later count, if the flood spanned two seconds
    const std::string log = program.output();
    size_t shown = 0, counted = 0, count_lines = 0;
    for (size_t at = 0; (at = log.find('\n', at)) != std::string::npos; ++at) {
        const std::string line = log.substr(at + 1, log.find('\n', at + 1) - at - 1);
        if (line.find("Windows Firefox 133 127.0.0.1 /flood.html error flood") != std::string::npos) ++shown;
        size_t more = line.find("Windows Firefox 133 127.0.0.1 (");
        if (more != std::string::npos) {
            ++count_lines;
            counted += std::stoul(line.substr(more + 31));
            EXPECT_NE(line.find(" more console lines were left out: at most 50 a second are shown)"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(shown + counted, 10000u) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    EXPECT_GE(shown, 50u);
    EXPECT_LE(count_lines * 50, shown) << "a count without its second's 50 lines";
    EXPECT_LE(shown, 50 * (count_lines + 1));
}

}  // namespace
