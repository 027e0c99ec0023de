// Modern web content in a real browser: headless Chromium loads a page from the built program over
// 127.0.0.1 that imports a module script, streams a WebAssembly module, reads a gzip-compressed
// JSON file, and reports whether it is cross-origin isolated.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

constexpr char chromium_path[] = "/usr/bin/chromium";

// A module exporting add(i32, i32) -> i32.
const std::string add_module = std::string(
    "\0asm\x01\0\0\0"                          // magic and version
    "\x01\x07\x01\x60\x02\x7f\x7f\x01\x7f"      // types: (i32, i32) -> i32
    "\x03\x02\x01\x00"                          // functions: one of type 0
    "\x07\x07\x01\x03" "add" "\x00\x00"         // exports: "add" is function 0
    "\x0a\x09\x01\x07\x00\x20\x00\x20\x01\x6a\x0b",  // code: local.get 0, local.get 1, i32.add
    41);

uint32_t crc32(const std::string& bytes) {
    uint32_t crc = 0xffffffffu;
    for (char byte : bytes) {
        crc ^= static_cast<unsigned char>(byte);
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void put_le32(std::string& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// A gzip member holding the text in one stored (uncompressed) deflate block.
std::string gzip_stored(const std::string& text) {
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    const auto length = static_cast<uint16_t>(text.size());
    out += '\x01';  // the final block, stored
    out += static_cast<char>(length & 0xff);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(~length & 0xff);
    out += static_cast<char>((~length >> 8) & 0xff);
    out += text;
    put_le32(out, crc32(text));
    put_le32(out, static_cast<uint32_t>(text.size()));
    return out;
}

constexpr char module_script[] = "export const answer = 'module ran';\n";

// Each check writes one "key=value" line; the page shows them all at the end.
constexpr char test_page[] = R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8"></head><body><pre id="out">pending</pre>
<script type="module">
const lines = [];
async function check(key, run) {
  try { lines.push(key + '=' + await run()); } catch (e) { lines.push(key + '=error ' + e.name + ': ' + e.message); }
}
await check('module', async () => (await import('./lib/answer.mjs')).answer);
await check('wasm', async () => {
  const result = await WebAssembly.instantiateStreaming(fetch('./add.wasm'));
  return result.instance.exports.add(2, 40);
});
await check('gzip', async () => (await (await fetch('./data.json.gz')).json()).message);
await check('isolated', async () => String(self.crossOriginIsolated));
await check('shared', async () => new SharedArrayBuffer(8).byteLength);
document.getElementById('out').textContent = encodeURIComponent(lines.join('\n'));
</script></body></html>
)html";

class web_content_browser : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(chromium_path, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
        root.write("app/index.html", test_page);
        root.write("app/lib/answer.mjs", module_script);
        root.write("app/add.wasm", add_module);
        root.write("app/data.json.gz", gzip_stored("{\"message\":\"decoded from gzip\"}"));
    }

    // What the page reports, served by the program with the extra arguments.
    std::map<std::string, std::string> run_page(const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"-root=" + root.path(), "-open=no", "-port=127.0.0.1:0"};
        args.insert(args.end(), extra.begin(), extra.end());
        running_program program(args);
        std::map<std::string, std::string> values;
        if (!program.wait_for_output("Close this window")) {
            ADD_FAILURE() << program.output();
            return values;
        }
        int port = port_after(program.output(), "Server address");
        if (port <= 0) {
            ADD_FAILURE() << program.output();
            return values;
        }
        return browser_page_report(chromium_path, profiles.path() + "/p" + std::to_string(++runs),
                                   "http://127.0.0.1:" + std::to_string(port) + "/app/index.html");
    }

    temp_folder root;
    temp_folder profiles;
    int runs = 0;
};

TEST_F(web_content_browser, modules_webassembly_and_compressed_data_run) {
    std::map<std::string, std::string> seen = run_page({});
    EXPECT_EQ(seen["module"], "module ran");
    EXPECT_EQ(seen["wasm"], "42");
    EXPECT_EQ(seen["gzip"], "decoded from gzip");
    EXPECT_EQ(seen["isolated"], "false");
}

TEST_F(web_content_browser, isolation_gives_shared_memory) {
    std::map<std::string, std::string> seen = run_page({"-isolation=true"});
    EXPECT_EQ(seen["isolated"], "true");
    EXPECT_EQ(seen["shared"], "8");
    // Isolation keeps same-origin content working.
    EXPECT_EQ(seen["module"], "module ran");
    EXPECT_EQ(seen["wasm"], "42");
    EXPECT_EQ(seen["gzip"], "decoded from gzip");
}

}  // namespace
