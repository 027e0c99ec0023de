// Headless Chromium over HTTPS with HTTP/2 on: every resource of a page of 300 tiles comes over
// h2, and without the option over http/1.1; the program with -cert=auto as well.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

constexpr char chromium_path[] = "/usr/bin/chromium";

// The page loads its tiles, then reports the protocols its resources came over.
constexpr char tiles_page[] = R"(<!DOCTYPE html><html><body><pre id="out"></pre><script>
performance.setResourceTimingBufferSize(1000);  // 250 by default
var left = 300;
function report() {
  var seen = {};
  var entries = performance.getEntriesByType('resource').concat(performance.getEntriesByType('navigation'));
  entries.forEach(function (e) { seen[e.nextHopProtocol] = (seen[e.nextHopProtocol] || 0) + 1; });
  var lines = ['count=' + entries.length];
  Object.keys(seen).sort().forEach(function (p) { lines.push('protocol ' + p + '=' + seen[p]); });
  document.getElementById('out').textContent = lines.join('\n');
}
for (var i = 0; i < 300; ++i) {
  var img = new Image();
  img.onload = img.onerror = function () { if (--left === 0) report(); };
  img.src = 'tiles/t' + i + '.svg';
  document.body.appendChild(img);
}
</script></body></html>
)";

constexpr char tile[] = R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"><rect width="4" height="4"/></svg>)";

}  // namespace

TEST(http2_browser, every_tile_of_a_page_comes_over_h2) {
    if (access(chromium_path, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
    temp_folder keys, profiles;
    const std::string certificate = keys.path() + "/cert.pem";
    ASSERT_TRUE(make_test_certificate(certificate, keys.path() + "/cert-key.pem"));
    // The browser trusts this one key, not every certificate.
    std::string spki;
    ASSERT_EQ(run_command("openssl x509 -pubkey -noout -in '" + certificate +
                              "' | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64",
                          &spki),
              0);
    while (!spki.empty() && (spki.back() == '\n' || spki.back() == '\r')) spki.pop_back();
    struct row {
        const char* http2;
        const char* protocol;
    };
    int runs = 0;
    for (const row& r : {row{"yes", "h2"}, row{"no", "http/1.1"}}) {
        SCOPED_TRACE(r.http2);
        test_server server({"ssl_certificate", certificate, "listening_ports", "127.0.0.1:0s", "enable_http2", r.http2,
                            "enable_keep_alive", "yes"});
        ASSERT_NE(server.context(), nullptr) << server.start_error();
        server.root().write("page.html", tiles_page);
        for (int i = 0; i < 300; ++i) server.root().write("tiles/t" + std::to_string(i) + ".svg", tile);
        std::string dom;
        run_command("timeout 120 " + headless_chromium(chromium_path, profiles.path() + "/p" + std::to_string(++runs)) +
                        " --ignore-certificate-errors-spki-list=" + shell_quote(spki) +
                        " --virtual-time-budget=20000 --dump-dom " +
                        shell_quote("https://127.0.0.1:" + std::to_string(server.port()) + "/page.html") + " 2>/dev/null",
                    &dom);
        std::map<std::string, std::string> seen = page_report(dom);
        EXPECT_EQ(seen["count"], "301");
        EXPECT_EQ(seen[std::string("protocol ") + r.protocol], "301") << dom.substr(0, 2000);
    }
}

// The program with -cert=auto offers h2, and the browser loads the page over it; -http2=false
// keeps it on http/1.1.
TEST(http2_browser, cert_auto_serves_pages_over_h2) {
    if (access(chromium_path, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
    temp_folder root, config, profiles;
    root.write("page.html", tiles_page);
    for (int i = 0; i < 300; ++i) root.write("tiles/t" + std::to_string(i) + ".svg", tile);
    // The certificate is made in a configuration folder of this test's own.
    const char* old = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = old != nullptr ? old : "";
    setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    struct row {
        std::vector<std::string> switches;
        const char* protocol;
    };
    int runs = 0;
    for (const row& r : {row{{}, "h2"}, row{{"-http2=false"}, "http/1.1"}}) {
        SCOPED_TRACE(r.protocol);
        std::vector<std::string> args = {"-cert=auto", "-open=no", "-port=127.0.0.1:0", "-root=" + root.path()};
        args.insert(args.end(), r.switches.begin(), r.switches.end());
        running_program program(args);
        ASSERT_TRUE(program.wait_for_output("Close this window", 20000)) << program.output();
        int port = port_after(program.output(), "https://");
        ASSERT_GT(port, 0) << program.output();
        std::string spki;
        ASSERT_EQ(run_command("openssl x509 -pubkey -noout -in '" + config.path() +
                                  "/zelviotestingserver/certificate.pem' | openssl pkey -pubin -outform der | "
                                  "openssl dgst -sha256 -binary | base64",
                              &spki),
                  0);
        while (!spki.empty() && (spki.back() == '\n' || spki.back() == '\r')) spki.pop_back();
        std::string dom;
        run_command("timeout 120 " + headless_chromium(chromium_path, profiles.path() + "/p" + std::to_string(++runs)) +
                        " --ignore-certificate-errors-spki-list=" + shell_quote(spki) +
                        " --virtual-time-budget=20000 --dump-dom " +
                        shell_quote("https://127.0.0.1:" + std::to_string(port) + "/page.html") + " 2>/dev/null",
                    &dom);
        std::map<std::string, std::string> seen = page_report(dom);
        EXPECT_EQ(seen["count"], "301");
        EXPECT_EQ(seen[std::string("protocol ") + r.protocol], "301") << dom.substr(0, 2000);
    }
    if (old != nullptr) {
        setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    } else {
        unsetenv("XDG_CONFIG_HOME");
    }
}
