// Game exports found in the served folder, and the hint line each gets.
#include "launcher/export_hints.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/console_text.h"
#include "support/test_support.h"

namespace {

constexpr char godot_page[] =
    "<!DOCTYPE html><html><body><canvas id=\"canvas\"></canvas>\n<script src=\"space.js\"></script>\n"
    "<script>const engine = new Engine(GODOT_CONFIG);</script></body></html>\n";

void write_godot_export(const temp_folder& root, const std::string& folder) {
    root.write(folder + "/space.html", godot_page);
    root.write(folder + "/space.js", "function Engine(){}");
    root.write(folder + "/space.wasm", "\0asm");
    root.write(folder + "/space.pck", "GDPC");
}

void write_unity_build(const temp_folder& root, const std::string& folder) {
    root.write(folder + "/index.html", "<script src=\"Build/web.loader.js\"></script>");
    root.write(folder + "/Build/web.loader.js", "function createUnityInstance(){}");
    root.write(folder + "/Build/web.wasm.br", "br");
    root.write(folder + "/Build/web.data.br", "br");
}

TEST(export_hints, a_godot_export_names_its_folder_and_the_isolation_option) {
    temp_folder root;
    write_godot_export(root, "games/space");
    const std::vector<std::string> lines = export_hint_lines({root.path(), false, false});
    ASSERT_EQ(lines.size(), 1u);
    // The folder as the system writes paths (backslashes on Windows).
    EXPECT_EQ(lines[0], "Godot web export in " + shown_path(root.path() + "/games/space") + ": it runs with -isolation=true "
                        "(cross-origin isolation)\n");
    // -isolation= given either way: the author has decided.
    EXPECT_TRUE(export_hint_lines({root.path(), true, false}).empty());
    // A root given with its final separator names the same folder.
    EXPECT_EQ(export_hint_lines({root.path() + "/", false, false}), lines);
}

TEST(export_hints, a_brotli_unity_build_over_plain_http_names_https) {
    temp_folder root;
    write_unity_build(root, "unity");
    const std::vector<std::string> lines = export_hint_lines({root.path(), false, false});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Unity build with Brotli files in " + shown_path(root.path() + "/unity/Build") + ": some browsers take "
                        "Brotli only over HTTPS, which -cert=auto serves\n");
    EXPECT_TRUE(export_hint_lines({root.path(), false, true}).empty());
}

TEST(export_hints, folders_that_only_look_alike_give_no_hint) {
    struct near_miss {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;
    };
    const std::vector<near_miss> cases = {
        {"no pack", {{"space.html", godot_page}, {"space.js", ""}, {"space.wasm", ""}}},
        {"no page loading the script", {{"space.html", "<p>hello</p>"}, {"space.js", ""}, {"space.wasm", ""}, {"space.pck", ""}}},
        {"the script without its module", {{"space.html", godot_page}, {"space.js", ""}, {"other.wasm", ""}, {"space.pck", ""}}},
        {"a pack in a dot folder", {{".cache/space.html", godot_page}, {".cache/space.js", ""}, {".cache/space.wasm", ""}, {".cache/space.pck", ""}}},
        {"gzip parts of a Unity build", {{"Build/web.loader.js", ""}, {"Build/web.wasm.gz", ""}}},
        {"brotli files without a loader", {{"Build/web.wasm.br", ""}}},
        {"deeper than exports lie", {{"a/b/c/d/e/Build/web.loader.js", ""}, {"a/b/c/d/e/Build/web.wasm.br", ""}}},
    };
    for (const near_miss& c : cases) {
        temp_folder root;
        for (const auto& [name, content] : c.files) root.write(name, content);
        EXPECT_TRUE(export_hint_lines({root.path(), false, false}).empty()) << c.what;
    }
}

}  // namespace
