// Live reload in a real browser: headless Chromium opens a page from the built program with
// -reload=true; a changed stylesheet is applied without a reload, and a changed page reloads itself.
// The page reports each step by asking for a small file, which the program's request log shows.
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

constexpr char chromium_path[] = "/usr/bin/chromium";

// sessionStorage survives the reload; "report-..." requests tell the test how far the page got.
constexpr char test_page[] = R"html(<!DOCTYPE html>
<html><head><link rel="stylesheet" href="style.css"></head><body>version 1
<script>
var loads = Number(sessionStorage.getItem('loads') || 0) + 1;
sessionStorage.setItem('loads', loads);
if (loads === 1) {
  fetch('report-first-load.txt');
  var timer = setInterval(function () {
    if (getComputedStyle(document.body).color === 'rgb(0, 128, 0)') {
      clearInterval(timer);
      sessionStorage.setItem('css', 'applied');
      fetch('report-css-applied-loads-' + Number(sessionStorage.getItem('loads')) + '.txt');
    }
  }, 50);
} else {
  fetch('report-reloaded-' + (document.body.textContent.indexOf('version 2') >= 0 ? 'new' : 'old') +
        '-css-' + sessionStorage.getItem('css') + '.txt');
}
</script></body></html>
)html";

TEST(live_reload_browser, stylesheet_in_place_and_page_reloaded) {
    if (access(chromium_path, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
    temp_folder root;
    temp_folder profile;
    root.write("app/index.html", test_page);
    root.write("app/style.css", "body { color: red; }\n");
    running_program program({"-root=" + root.path(), "-open=no", "-port=127.0.0.1:0", "-reload=true", "-log=true"});
    ASSERT_TRUE(program.wait_for_output("Close this window")) << program.output();
    int port = port_after(program.output(), "Server address");
    ASSERT_GT(port, 0) << program.output();

    // The browser runs until the test ends it (or its own time-out does).
    background_browser browser(chromium_path, profile.path(), "http://127.0.0.1:" + std::to_string(port) + "/app/index.html");

    bool opened = program.wait_for_output("report-first-load.txt", 30000) &&
                  program.wait_for_output("/app/zelviotestingserver.events", 30000);
    if (opened) {
        root.write("app/style.css", "body { color: green; }\n");
        opened = program.wait_for_output("report-css-applied", 30000);
    }
    if (opened) {
        std::string page = test_page;
        page.replace(page.find("version 1"), 9, "version 2");
        root.write("app/index.html", page);
        program.wait_for_output("report-reloaded", 30000);
    }
    browser.end();
    std::string log = program.output();
    // The stylesheet was fetched again and applied while the first load was still on screen.
    EXPECT_NE(log.find("report-css-applied-loads-1.txt"), std::string::npos) << log;
    EXPECT_NE(log.find("style.css?zelvioreload="), std::string::npos) << log;
    // Then the page reloaded itself and showed its new text.
    EXPECT_NE(log.find("report-reloaded-new-css-applied.txt"), std::string::npos) << log;
}

// While the server is away the page asks again every 2 s (not backing off to 30 s), so a restart
// shows at once. A stand-in on the port counts the page's attempts for 12 s (backing off would
// make 3: at 1, 3 and 7 s); then the program is back on the same port and the page reloads.
TEST(live_reload_browser, retries_every_two_seconds_while_away_and_reloads_once_back) {
    if (access(chromium_path, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
    if (!have_command("python3")) GTEST_SKIP() << "python3 is not installed";
    temp_folder root;
    temp_folder profile;
    root.write("app/index.html",
               "<!DOCTYPE html><html><body><script>"
               "var loads = Number(sessionStorage.getItem('loads') || 0) + 1;"
               "sessionStorage.setItem('loads', loads); fetch('report-load-' + loads + '.txt');"
               "</script></body></html>");
    auto program = std::make_unique<running_program>(
        std::vector<std::string>{"-root=" + root.path(), "-open=no", "-port=127.0.0.1:0", "-reload=true", "-log=true"});
    ASSERT_TRUE(program->wait_for_output("Close this window")) << program->output();
    const int port = port_after(program->output(), "Server address");
    ASSERT_GT(port, 0) << program->output();

    // The browser runs until the test ends it (or its own time-out does).
    background_browser browser(chromium_path, profile.path(), "http://127.0.0.1:" + std::to_string(port) + "/app/index.html");
    bool opened = program->wait_for_output("report-load-1.txt", 30000) &&
                  program->wait_for_output("/app/zelviotestingserver.events", 30000);
    int attempts = -1;
    if (opened) {
        program->stop();
        program.reset();
        // Every attempt of the page is answered 503, which ends its stream at once.
        const std::string counter = profile.path() + "/attempts.txt";
        const std::string stand_in =
            "import socket,time\n"
            "s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
            "s.bind(('127.0.0.1'," + std::to_string(port) + "));s.listen(16);s.settimeout(0.2)\n"
            "n=0;end=time.time()+12\n"
            "while time.time()<end:\n"
            "  try:\n"
            "    c,_=s.accept()\n"
            "  except socket.timeout:\n"
            "    continue\n"
            "  c.settimeout(1)\n"
            "  try:\n"
            "    if b'zelviotestingserver.events' in c.recv(4096): n+=1\n"
            "    c.sendall(b'HTTP/1.1 503 Service Unavailable\\r\\nContent-Length: 0\\r\\nConnection: close\\r\\n\\r\\n')\n"
            "  except OSError:\n"
            "    pass\n"
            "  c.close()\n"
            "s.close();open(" + "'" + counter + "'" + ",'w').write(str(n))\n";
        run_command("python3 " + shell_quote(profile.write("stand_in.py", stand_in)));
        std::string counted = read_file(counter);
        attempts = counted.empty() ? -1 : std::stoi(counted);
        program = std::make_unique<running_program>(std::vector<std::string>{
            "-root=" + root.path(), "-open=no", "-port=127.0.0.1:" + std::to_string(port), "-reload=true", "-log=true"});
        opened = program->wait_for_output("report-load-2.txt", 30000);
    }
    browser.end();
    EXPECT_TRUE(opened) << (program ? program->output() : "");
    EXPECT_GE(attempts, 5) << "attempts while the server was away";
}

}  // namespace
