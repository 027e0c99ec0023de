// JavaScript apps in a real browser: headless Chromium reloads a router app on a deep route, checks
// a compressed bundle against the file's hash in the page, and runs a Godot-style export isolated.
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

constexpr char chromium_path[] = "/usr/bin/chromium";

// A router app's page: the script comes by an absolute path, as routers build them, and renders
// the route it finds in the address.
constexpr char router_page[] = R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8"><script type="module" src="/assets/router.js"></script></head>
<body><pre id="out">pending</pre></body></html>
)html";
constexpr char router_script[] = R"js(
document.getElementById('out').textContent =
  encodeURIComponent('route=' + location.pathname + '\nrendered=' + document.title + 'yes');
)js";

// Fetches the bundle and reports its coding and SHA-256.
constexpr char hash_page[] = R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8"></head><body><pre id="out">pending</pre>
<script type="module">
const lines = [];
try {
  const answer = await fetch('/bundle.js');
  lines.push('coding=' + answer.headers.get('content-encoding'));
  const bytes = await answer.arrayBuffer();
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  lines.push('sha256=' + Array.from(digest, b => b.toString(16).padStart(2, '0')).join(''));
  lines.push('length=' + bytes.byteLength);
} catch (e) { lines.push('error=' + e.message); }
document.getElementById('out').textContent = encodeURIComponent(lines.join('\n'));
</script></body></html>
)html";

// A stand-in for a Godot export: its page loads the engine script, which reports isolation.
constexpr char godot_page[] = R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8"></head><body><pre id="out">pending</pre>
<script src="space.js"></script></body></html>
)html";
constexpr char godot_script[] = R"js(
document.getElementById('out').textContent = encodeURIComponent(
  'isolated=' + self.crossOriginIsolated + '\nshared=' + (typeof SharedArrayBuffer));
)js";

std::string bundle_text() {
    std::string text;
    for (unsigned i = 0; text.size() < 3u * 1024 * 1024; ++i) {
        text += "export const value" + std::to_string(i) + " = " + std::to_string(i * 2654435761u) + ";\n";
    }
    return text;
}

class js_apps_browser : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(chromium_path, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
    }

    // The page's report for the target, served by the program with the extra arguments; the
    // program's start-up text in *output.
    std::map<std::string, std::string> run_page(const std::string& target, const std::vector<std::string>& extra,
                                                std::string* output = nullptr) {
        std::vector<std::string> args = {"-root=" + root.path(), "-open=no", "-port=127.0.0.1:0"};
        args.insert(args.end(), extra.begin(), extra.end());
        running_program program(args);
        if (!program.wait_for_output("Close this window")) {
            ADD_FAILURE() << program.output();
            return {};
        }
        if (output != nullptr) *output = program.output();
        int port = port_after(program.output(), "Server address");
        if (port <= 0) {
            ADD_FAILURE() << program.output();
            return {};
        }
        return browser_page_report(chromium_path, profiles.path() + "/p" + std::to_string(++runs),
                                   "http://127.0.0.1:" + std::to_string(port) + target);
    }

    temp_folder root;
    temp_folder profiles;
    int runs = 0;
};

TEST_F(js_apps_browser, a_router_app_reloaded_on_a_deep_route_renders) {
    root.write("index.html", router_page);
    root.write("assets/router.js", router_script);
    std::map<std::string, std::string> seen = run_page("/settings/profile", {"-fallback=index.html"});
    EXPECT_EQ(seen["route"], "/settings/profile");
    EXPECT_EQ(seen["rendered"], "yes");
}

TEST_F(js_apps_browser, a_compressed_bundle_decodes_to_the_files_bytes) {
    const std::string bundle = bundle_text();
    const std::string path = root.write("bundle.js", bundle);
    root.write("index.html", hash_page);
    std::string hash;
    ASSERT_EQ(run_command("sha256sum " + shell_quote(path), &hash), 0);
    hash = hash.substr(0, 64);
    std::map<std::string, std::string> seen = run_page("/index.html", {"-compress=true"});
    EXPECT_EQ(seen["coding"], "gzip");
    EXPECT_EQ(seen["sha256"], hash);
    EXPECT_EQ(seen["length"], std::to_string(bundle.size()));
}

TEST_F(js_apps_browser, a_godot_style_export_is_named_and_runs_isolated_with_the_option) {
    root.write("game/index.html", godot_page);
    root.write("game/space.js", godot_script);
    root.write("game/space.wasm", "\0asm");
    root.write("game/space.pck", "GDPC");
    std::string output;
    std::map<std::string, std::string> seen = run_page("/game/index.html", {}, &output);
    EXPECT_NE(output.find("Godot web export in " + root.path() + "/game: it runs with -isolation=true"),
              std::string::npos) << output;
    EXPECT_EQ(seen["isolated"], "false");
    // The option the line names makes it run.
    seen = run_page("/game/index.html", {"-isolation=true"}, &output);
    EXPECT_EQ(output.find("Godot"), std::string::npos) << output;
    EXPECT_EQ(seen["isolated"], "true");
    EXPECT_EQ(seen["shared"], "function");
}

}  // namespace
