// Abusive HTTP/2 clients: each kind ends its own stream or connection as HTTP/2 says it ends, while
// a well-behaved client on another connection gets its answers (tests/engine/http2_attacks.py).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

using namespace zelvio;

namespace {

constexpr const char* request_timeout = "1500";

std::string run_attack(int port, const std::string& kind) {
    std::string output;
    run_command(python_with_h2() + " '" + source_dir() + "/tests/engine/http2_attacks.py' " +
                    std::to_string(port) + " " +
                    kind + " " + request_timeout + " 2>&1",
                &output);
    return output;
}

}  // namespace

TEST(http2_attack, each_abuse_ends_alone) {
    ASSERT_TRUE(shared_test_certificate().ready && have_command("python3")) << "python3 and openssl are needed";
    const std::string& certificate = shared_test_certificate().certificate_path;
    test_server server({"ssl_certificate", certificate, "listening_ports", "127.0.0.1:0s", "enable_http2", "yes",
                        "enable_keep_alive", "yes", "request_timeout_ms", request_timeout});
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    server.root().write("a.txt", "hello");
    server.root().write("big.bin", std::string(300000, 'b'));
    const std::vector<const char*> kinds = {
        "rapid_reset",       "continuation_flood", "empty_continuations", "hpack_bomb",
        "settings_flood",    "ping_flood",         "many_settings",       "oversized_frame",
        "oversized_headers", "zero_window",        "half_open",           "half_open_past_limit",
        "preface_unfinished", "preface_trickled",
    };
    for (const char* kind : kinds) {
        SCOPED_TRACE(kind);
        std::string output = run_attack(server.port(), kind);
        EXPECT_NE(output.find("PASS"), std::string::npos) << output;
    }
}
