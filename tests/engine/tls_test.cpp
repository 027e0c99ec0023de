// TLS layer: library loading, certificate and key file names, start failures, and real TLS clients
// (curl, openssl s_client) against a server started in this process.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/context.h"
#include "engine/poller.h"
#include "engine/request/request.h"
#include "engine/security/tls.h"
#include "support/test_support.h"

using namespace zelvio;
using namespace zelvio::engine;

namespace {

// One certificate with its key, and a second key that belongs to another certificate.
struct test_keys {
    temp_folder folder;
    std::string certificate_path;
    std::string certificate;
    std::string key;
    std::string other_key;
    std::string other_type_key;  // Ed25519, where the certificate's key is an EC one
    bool ready = false;
};

const test_keys& keys() {
    static test_keys* made = [] {
        auto* k = new test_keys;
        k->certificate_path = k->folder.path() + "/cert.pem";
        std::string key_path = k->folder.path() + "/key.pem";
        std::string other = k->folder.path() + "/other";
        k->ready = make_test_certificate(k->certificate_path, key_path) &&
                   make_test_certificate(other + "-cert.pem", other + "-key.pem") &&
                   run_command("openssl genpkey -algorithm ed25519 -out '" + other + "-type.pem'") == 0;
        k->certificate = k->folder.read("cert.pem");
        k->key = k->folder.read("key.pem");
        k->other_key = k->folder.read("other-key.pem");
        k->other_type_key = k->folder.read("other-type.pem");
        return k;
    }();
    return *made;
}

bool tools_ready() { return have_command("openssl") && have_command("curl") && keys().ready; }

// The tools are part of the test set-up: missing ones fail the tests rather than skip them.
#define REQUIRE_TLS_TOOLS() ASSERT_TRUE(tools_ready()) << "the openssl and curl commands are needed"

// curl over HTTPS to the server, trusting only the test certificate; head and body as received.
std::string https_get(int port, const std::string& path, const std::string& extra = "") {
    std::string output;
    run_command("curl -s -S -i --max-time 10 --cacert '" + keys().certificate_path + "' " + extra +
                    " 'https://127.0.0.1:" + std::to_string(port) + path + "'",
                &output);
    return output;
}

std::vector<std::string> secure_options(const std::string& certificate_value,
                                        std::vector<std::string> more = {}) {
    std::vector<std::string> options = {"ssl_certificate", certificate_value, "listening_ports", "127.0.0.1:0s"};
    options.insert(options.end(), more.begin(), more.end());
    return options;
}

// The output of s_client for one connection attempt with the given protocol flags.
std::string s_client(int port, const std::string& flags) {
    std::string output;
    run_command("openssl s_client -brief -connect 127.0.0.1:" + std::to_string(port) + " " + flags +
                    " < /dev/null",
                &output);
    return output;
}

size_t line_count(const std::string& text) {
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    return lines;
}

}  // namespace

// Which files hold what, and the configured value: the start must succeed and a client must be
// able to verify the server, which needs both the right certificate and its key.
TEST(tls_files, certificate_and_key_file_names) {
    REQUIRE_TLS_TOOLS();
    const test_keys& k = keys();
    struct layout {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        std::string value;
    };
    const std::vector<layout> layouts = {
        {"certificate with its key beside it", {{"site.pem", k.certificate}, {"site-key.pem", k.key}}, "site.pem"},
        {"one file holding both", {{"site.pem", k.certificate + k.key}}, "site.pem"},
        {"key file named, certificate beside it", {{"site.pem", k.certificate}, {"site-key.pem", k.key}},
         "site-key.pem"},
        {"key file named, holding both", {{"site-key.pem", k.key + k.certificate}}, "site-key.pem"},
        {"one file without .pem in its name", {{"server.crt", k.certificate + k.key}}, "server.crt"},
        {"text after .pem is dropped for the key", {{"site.pem.txt", k.certificate}, {"site-key.pem", k.key}},
         "site.pem.txt"},
    };
    for (const layout& l : layouts) {
        SCOPED_TRACE(l.name);
        temp_folder files;
        for (const auto& [name, content] : l.files) files.write(name, content);
        test_server server(secure_options(files.path() + "/" + l.value));
        ASSERT_NE(server.context(), nullptr) << server.start_error();
        server.root().write("a.txt", "over TLS");
        http_answer answer = parse_answer(https_get(server.port(), "/a.txt"));
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, "over TLS");
    }
}

TEST(tls_files, unusable_files_fail_the_start_naming_the_configured_value) {
    REQUIRE_TLS_TOOLS();
    const test_keys& k = keys();
    struct layout {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        std::string value;
        std::string reason;  // after the prefix; F/ stands for the folder
    };
    const std::vector<layout> layouts = {
        {"missing file", {}, "missing.pem", "F/missing.pem: No such file or directory"},
        {"not PEM", {{"site.pem", "this is no certificate\n"}}, "site.pem",
         "no certificate in F/site.pem (and there is no F/site-key.pem); no private key in F/site.pem"},
        {"certificate without a key", {{"site.pem", k.certificate}}, "site.pem",
         "no private key in F/site.pem (and there is no F/site-key.pem)"},
        {"key without a certificate", {{"site-key.pem", k.key}}, "site-key.pem",
         "no certificate in F/site-key.pem (and there is no F/site.pem)"},
        {"key file holding no key", {{"site.pem", k.certificate}, {"site-key.pem", k.certificate}}, "site.pem",
         "no private key in F/site-key.pem"},
        {"key of another certificate", {{"site.pem", k.certificate}, {"site-key.pem", k.other_key}}, "site.pem",
         "the private key in F/site-key.pem does not match the certificate in F/site.pem"},
        // The key file beside it wins over a key inside the certificate file.
        {"wrong key beside a complete file", {{"site.pem", k.certificate + k.key}, {"site-key.pem", k.other_key}},
         "site.pem", "the private key in F/site-key.pem does not match the certificate in F/site.pem"},
        {"key of another certificate in one file", {{"both", k.certificate + k.other_key}}, "both",
         "the private key in F/both does not match the certificate in F/both"},
        // The library files a key of another type apart from the certificate instead of refusing it.
        {"key of another type", {{"site.pem", k.certificate}, {"site-key.pem", k.other_type_key}}, "site.pem",
         "the private key in F/site-key.pem does not match the certificate in F/site.pem"},
        {"truncated certificate", {{"site.pem", k.certificate.substr(0, k.certificate.size() / 2) + k.key}}, "site.pem",
         "the certificate in F/site.pem cannot be read ("},
    };
    for (const layout& l : layouts) {
        SCOPED_TRACE(l.name);
        temp_folder files;
        for (const auto& [name, content] : l.files) files.write(name, content);
        std::string value = files.path() + "/" + l.value;
        std::string error;
        server_context* ctx = try_start(secure_options(value, {"document_root", files.path()}), &error);
        EXPECT_EQ(ctx, nullptr);
        if (ctx != nullptr) stop_server(ctx);
        std::string prefix = "cannot open " + value + ": ";
        EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
        std::string reason = l.reason;
        // Searched on after each replacement: the folder's own random name may hold "F/".
        const std::string folder = files.path() + "/";
        for (size_t at = 0; (at = reason.find("F/", at)) != std::string::npos; at += folder.size()) {
            reason.replace(at, 2, folder);
        }
        EXPECT_EQ(error.substr(prefix.size(), reason.size()), reason) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

TEST(tls_files, a_secure_port_needs_a_certificate) {
    REQUIRE_TLS_TOOLS();
    temp_folder root;
    std::string error;
    server_context* ctx =
        try_start({"document_root", root.path(), "listening_ports", "127.0.0.1:0s"}, &error);
    EXPECT_EQ(ctx, nullptr);
    if (ctx != nullptr) stop_server(ctx);
    EXPECT_EQ(error, "Can't add SSL socket, is -ssl_certificate option set?");

    // With a certificate but a plain port, the server speaks plain HTTP.
    temp_folder files;
    files.write("site.pem", keys().certificate + keys().key);
    test_server server({"ssl_certificate", files.path() + "/site.pem"});
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    server.root().write("a.txt", "plain");
    EXPECT_EQ(parse_answer(exchange(server.port(), "GET /a.txt HTTP/1.0\r\n\r\n")).body, "plain");
}

TEST(tls_hook, a_hook_that_configures_the_context_replaces_the_files) {
    REQUIRE_TLS_TOOLS();
    struct seen {
        void* context = nullptr;
        void* user_data = nullptr;
        int calls = 0;
        int result = 0;
    };
    server_hooks hooks{};
    hooks.on_tls_setup = [](void* context, void* user_data) {
        auto* s = static_cast<seen*>(user_data);
        s->context = context;
        s->user_data = user_data;
        ++s->calls;
        return s->result;
    };

    // Nonzero: no file is read, so even a missing one does not stop the start.
    seen configured{.result = 1};
    temp_folder files;
    {
        test_server server(secure_options(files.path() + "/missing.pem"), &hooks, &configured);
        ASSERT_NE(server.context(), nullptr) << server.start_error();
        EXPECT_EQ(configured.calls, 1);
        EXPECT_NE(configured.context, nullptr);
        EXPECT_EQ(configured.user_data, &configured);
    }

    // Zero: the files are loaded as without a hook.
    seen declined{.result = 0};
    files.write("site.pem", keys().certificate + keys().key);
    test_server server(secure_options(files.path() + "/site.pem"), &hooks, &declined);
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    EXPECT_EQ(declined.calls, 1);
    server.root().write("a.txt", "hooked");
    EXPECT_EQ(parse_answer(https_get(server.port(), "/a.txt")).body, "hooked");
}

class tls_server : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_TLS_TOOLS();
        files_.write("site.pem", keys().certificate);
        files_.write("site-key.pem", keys().key);
    }

    std::vector<std::string> options(std::vector<std::string> more = {}) const {
        return secure_options(files_.path() + "/site.pem", std::move(more));
    }

    temp_folder files_;
};

TEST_F(tls_server, files_ranges_and_folders_over_https) {
    test_server server(options());
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    server.root().write("big.bin", big);
    server.root().write("digits.txt", "0123456789");
    server.root().make_folder("folder");
    server.root().write("folder/inside.txt", "x");

    // A body far larger than one TLS record arrives whole.
    http_answer whole = parse_answer(https_get(server.port(), "/big.bin"));
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body.size(), big.size());
    EXPECT_TRUE(whole.body == big);

    http_answer range = parse_answer(https_get(server.port(), "/digits.txt", "-r 2-5"));
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.header("Content-Range"), "bytes 2-5/10");
    EXPECT_EQ(range.body, "2345");

    http_answer folder = parse_answer(https_get(server.port(), "/folder/"));
    EXPECT_TRUE(folder.status == 200 || folder.status == 403) << folder.status_line;
    if (folder.status == 200) {
        EXPECT_NE(folder.body.find("inside.txt"), std::string::npos);
    }
}

TEST_F(tls_server, several_requests_on_one_tls_connection) {
    test_server server(options({"enable_keep_alive", "yes"}));
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    server.root().write("one.txt", "first");
    server.root().write("two.txt", "second");
    std::string output;
    run_command("curl -s -S -v --max-time 10 --cacert '" + keys().certificate_path + "' https://127.0.0.1:" +
                    std::to_string(server.port()) + "/one.txt https://127.0.0.1:" +
                    std::to_string(server.port()) + "/two.txt",
                &output);
    EXPECT_NE(output.find("first"), std::string::npos) << output;
    EXPECT_NE(output.find("second"), std::string::npos) << output;
    EXPECT_NE(output.find("Re-using existing connection"), std::string::npos) << output;
}

TEST_F(tls_server, protocol_versions) {
    test_server server(options());
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    std::string best = s_client(server.port(), "");
    EXPECT_TRUE(best.find("Protocol version: TLSv1.3") != std::string::npos ||
                best.find("Protocol version: TLSv1.2") != std::string::npos)
        << best;
    EXPECT_NE(s_client(server.port(), "-tls1_2").find("Protocol version: TLSv1.2"), std::string::npos);

    // The client is allowed TLS 1.1 (security level 0), so a failure is the server's refusal.
    std::string old = s_client(server.port(), "-tls1_1 -cipher DEFAULT@SECLEVEL=0");
    EXPECT_EQ(old.find("Protocol version:"), std::string::npos) << old;
    EXPECT_NE(old.find("alert protocol version"), std::string::npos) << old;
}

TEST_F(tls_server, plain_http_on_a_secure_port_is_closed_unserved) {
    temp_folder logs;
    std::string access_log = logs.path() + "/access.log";
    // One worker: if a failed handshake kept it, the TLS client after it would not be served.
    test_server server(options({"access_log_file", access_log, "num_threads", "1"}));
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    server.root().write("a.txt", "secret");

    std::string answer = exchange(server.port(), "GET /a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(answer.find("HTTP/"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("secret"), std::string::npos);

    EXPECT_EQ(parse_answer(https_get(server.port(), "/a.txt")).body, "secret");
    server.stop();
    std::string log = logs.read("access.log");
    EXPECT_EQ(line_count(log), 1u) << log;  // only the TLS request
}

TEST_F(tls_server, clients_hanging_up_during_the_handshake) {
    test_server server(options({"num_threads", "1"}));
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    server.root().write("a.txt", "still here");

    // Gone before saying anything.
    { raw_client client(server.port()); }
    // Gone after the start of a ClientHello record: a TLS 1.0 record header announcing 512 bytes,
    // and the first bytes of a handshake message.
    {
        raw_client client(server.port());
        ASSERT_TRUE(client.connected());
        client.send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
    }
    // A complete handshake abandoned right after: the client closes without a request.
    std::string output;
    run_command("openssl s_client -brief -connect 127.0.0.1:" + std::to_string(server.port()) + " < /dev/null",
                &output);

    http_answer answer = parse_answer(https_get(server.port(), "/a.txt"));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "still here");
}

namespace {

TEST_F(tls_server, the_end_of_an_answer_is_announced_with_a_close_notification) {
    ASSERT_TRUE(have_command("python3"));
    test_server server(options());
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    server.root().write("a.txt", "closing");
    // Python's TLS client tells an announced end (recv gives b"") from a cut one (an exception).
    temp_folder scripts;
    std::string script = scripts.write("client.py",
                                       "import socket, ssl, sys\n"
                                       "c = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)\n"
                                       "c.check_hostname = False\n"
                                       "c.verify_mode = ssl.CERT_NONE\n"
                                       "raw = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=10)\n"
                                       "s = c.wrap_socket(raw)\n"
                                       "s.sendall(b'GET /a.txt HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n')\n"
                                       "data = b''\n"
                                       "try:\n"
                                       "    while True:\n"
                                       "        chunk = s.recv(65536)\n"
                                       "        if not chunk:\n"
                                       "            break\n"
                                       "        data += chunk\n"
                                       "    print('announced end', data.endswith(b'closing'))\n"
                                       "except (ssl.SSLError, OSError) as e:\n"
                                       "    print('cut', e)\n");
    std::string output;
    run_command("python3 '" + script + "' " + std::to_string(server.port()), &output);
    EXPECT_NE(output.find("announced end True"), std::string::npos) << output;
}

TEST_F(tls_server, a_handshake_has_a_deadline_however_its_bytes_are_spaced) {
    test_server server(options({"request_timeout_ms", "500", "num_threads", "1"}));
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    server.root().write("a.txt", "still served");
    raw_client slow(server.port());
    ASSERT_TRUE(slow.connected());
    // A ClientHello record header announcing 512 bytes, then a byte every 100 ms: each byte comes
    // well within the time-out, but the handshake as a whole does not.
    const std::string start("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    bool closed = false;
    for (int i = 0; i < 60 && !closed; ++i) {
        if (!slow.send(std::string(1, i < static_cast<int>(start.size()) ? start[static_cast<size_t>(i)] : 'x'))) {
            closed = true;
            break;
        }
        closed = slow.wait_closed(100);
        if (i == 2) {
            EXPECT_EQ(parse_answer(https_get(server.port(), "/a.txt")).body, "still served");
        }
    }
    EXPECT_TRUE(closed);
}

}  // namespace
TEST_F(tls_server, plain_http_on_a_secure_port_can_be_redirected) {
    temp_folder logs;
    std::string access_log = logs.path() + "/access.log";
    test_server server(options({"access_log_file", access_log, "num_threads", "1"}));
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    set_plain_http_redirect(server.context(), 1);
    server.root().write("a.txt", "secret");
    const std::string port = std::to_string(server.port());

    // The head and a body (and a pipelined request) sent at once: the answer is the redirect
    // alone, and nothing is served in plain text.
    const std::string answer = exchange(server.port(),
                                        "POST /a.txt?q=1 HTTP/1.1\r\nHost: localhost:" + port +
                                            "\r\nContent-Length: 5\r\n\r\nhelloGET /a.txt HTTP/1.1\r\n\r\n");
    EXPECT_EQ(answer, "HTTP/1.1 301 Moved Permanently\r\nLocation: https://localhost:" + port +
                          "/a.txt?q=1\r\nContent-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");

    // A head that arrives in pieces, without a Host: the address the connection came to.
    raw_client slow(server.port());
    ASSERT_TRUE(slow.connected());
    for (const char* piece : {"GE", "T /a.txt HT", "TP/1.0\r\n", "\r\n"}) slow.send(piece);
    EXPECT_EQ(parse_answer(slow.receive_all()).header("Location"), "https://127.0.0.1:" + port + "/a.txt");

    // Not HTTP, not TLS: closed as before, unanswered.
    EXPECT_EQ(exchange(server.port(), "hello\r\n\r\n"), "");

    // curl follows the redirect to https:// and is served there.
    std::string followed;
    run_command("curl -s -S -L --max-time 10 --cacert '" + keys().certificate_path + "' http://127.0.0.1:" + port +
                    "/a.txt",
                &followed);
    EXPECT_EQ(followed, "secret");
    server.stop();
    EXPECT_EQ(line_count(logs.read("access.log")), 1u);  // only the request over TLS
}

namespace {

// Idle kept-alive and half-done connections give their record buffers back (SSL_MODE_RELEASE_BUFFERS),
// which a flood of cut-off handshakes would otherwise hold. Read back from the context
// through the library's own control call (SSL_CTX_get_mode is a macro over SSL_CTX_ctrl).
TEST_F(tls_server, the_context_releases_the_buffers_of_idle_connections) {
    test_server server(options());
    ASSERT_NE(server.context(), nullptr) << server.start_error();
#ifdef _WIN32
    void* library = load_library("libssl-3-x64.dll");
#else
    void* library = load_library("libssl.so.3");
    if (library == nullptr) library = load_library("libssl.so");
#endif
    ASSERT_NE(library, nullptr);
    using control = long(void*, int, long, void*);
    auto* context_control = reinterpret_cast<control*>(find_symbol(library, "SSL_CTX_ctrl"));
    ASSERT_NE(context_control, nullptr);
    constexpr int ctrl_mode = 33;             // SSL_CTRL_MODE: with 0, reads the mode
    constexpr long release_buffers = 0x10;    // SSL_MODE_RELEASE_BUFFERS
    constexpr long partial_writes = 0x1 | 0x2;  // what the pollers' retried writes need
    long mode = context_control(server.context()->tls_context, ctrl_mode, 0, nullptr);
    EXPECT_EQ(mode & release_buffers, release_buffers);
    EXPECT_EQ(mode & partial_writes, partial_writes);
    // Still serves, the buffers coming back for every record.
    server.root().write("a.txt", "released");
    EXPECT_EQ(parse_answer(https_get(server.port(), "/a.txt")).body, "released");
}

// A burst of new TLS connections spreads over the pollers before any handshake: one poller can win
// every accept, and an HTTP/2 connection, never idle between requests, stays where it is first held.
TEST_F(tls_server, a_burst_of_connections_spreads_over_the_pollers) {
    test_server server(options({"enable_keep_alive", "yes"}));
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    const std::vector<poller*>& pollers = server.context()->pollers;
    if (pollers.size() < 2) GTEST_SKIP() << "a single poller";
    const int count = static_cast<int>(3 * pollers.size());
    std::vector<std::unique_ptr<raw_client>> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<raw_client>(server.port()));
        ASSERT_TRUE(clients.back()->connected());
    }
    // Each is held from its accept on: its handshake waits for bytes that never come.
    auto held = [&] {
        std::vector<int> counts;
        for (poller* p : pollers) counts.push_back(p->held.load());
        return counts;
    };
    std::vector<int> counts = held();
    for (int waited = 0; waited < 500 && std::accumulate(counts.begin(), counts.end(), 0) < count; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        counts = held();
    }
    ASSERT_EQ(std::accumulate(counts.begin(), counts.end(), 0), count);
    auto [fewest, most] = std::minmax_element(counts.begin(), counts.end());
    EXPECT_LE(*most - *fewest, 2) << "held by the pollers: " << testing::PrintToString(counts);
}

}  // namespace

namespace {

// The library opens certificate files by name: a pipe there would hold the start for ever.
#ifndef _WIN32
TEST(tls_files, a_pipe_as_certificate_fails_the_start_at_once) {
    REQUIRE_TLS_TOOLS();
    temp_folder files;
    const std::string value = files.path() + "/site.pem";
    ASSERT_EQ(mkfifo(value.c_str(), 0644), 0);
    std::atomic<bool> returned{false};
    std::atomic<bool> had_to_release{false};
    // A start still waiting at the pipe after a while is let go, so the test ends either way.
    std::thread releaser([&] {
        for (int waited = 0; waited < 3000 && !returned; waited += 10) usleep(10000);
        for (int round = 0; round < 300 && !returned; ++round) {
            had_to_release = true;
            int write_end = open(value.c_str(), O_WRONLY | O_NONBLOCK);
            if (write_end >= 0) close(write_end);
            usleep(10000);
        }
    });
    std::string error;
    server_context* ctx = try_start(secure_options(value, {"document_root", files.path()}), &error);
    returned = true;
    releaser.join();
    EXPECT_EQ(ctx, nullptr);
    if (ctx != nullptr) stop_server(ctx);
    EXPECT_FALSE(had_to_release) << "the start waited at the pipe";
    EXPECT_EQ(error, "cannot open " + value + ": " + value + ": not a regular file");
}
#endif

}  // namespace

// The embedding program's pages for plain HTTP on the TLS port (the phone set-up): GET and HEAD of
// a path the hook knows are answered with it, everything else is still redirected.
TEST_F(tls_server, plain_http_pages_of_the_hook_stand_in_for_the_redirect) {
    server_hooks hooks{};
    hooks.on_plain_http_request = [](const char* path, const char** content_type, size_t* size_out) -> const char* {
        if (std::strcmp(path, "/setup") != 0) return nullptr;
        *content_type = "text/html; charset=utf-8";
        *size_out = 5;
        return "hello";
    };
    hooks.hooks_never_block = 1;
    test_server server(options({"extra_headers", "X-Test: one\n"}), &hooks);
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    set_plain_http_redirect(server.context(), 1);
    const std::string port = std::to_string(server.port());
    const std::string page_head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 5\r\nCache-Control: "
        "no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\nX-Test: one\r\n\r\n";
    struct row {
        std::string request;
        std::string expected;  // "" for the redirect to https://localhost:PORT + location
        std::string location;
    };
    const std::vector<row> cases = {
        {"GET /setup HTTP/1.1\r\nHost: localhost\r\n\r\n", page_head + "hello", ""},
        {"GET /setup?/tour.html?x=1 HTTP/1.1\r\nHost: localhost\r\n\r\n", page_head + "hello", ""},
        {"GET http://localhost/setup#x HTTP/1.1\r\nHost: localhost\r\n\r\n", page_head + "hello", ""},
        {"HEAD /setup HTTP/1.1\r\nHost: localhost\r\n\r\n", page_head, ""},
        {"POST /setup HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n", "", "/setup"},
        {"GET /setup/ HTTP/1.1\r\nHost: localhost\r\n\r\n", "", "/setup/"},
        {"GET /other HTTP/1.1\r\nHost: localhost\r\n\r\n", "", "/other"},
    };
    for (const row& c : cases) {
        const std::string expected = !c.expected.empty() ? c.expected
                                                         : "HTTP/1.1 301 Moved Permanently\r\nLocation: https://localhost:" +
                                                               port + c.location +
                                                               "\r\nContent-Length: 0\r\nCache-Control: no-store\r\n"
                                                               "Connection: close\r\nX-Test: one\r\n\r\n";
        EXPECT_EQ(exchange(server.port(), c.request), expected) << c.request;
    }
}

namespace {

// An RSA certificate with its key, beside the EC one of keys(): the suites differ by key type.
struct rsa_keys {
    temp_folder folder;
    bool ready = false;
};

const rsa_keys& rsa() {
    static rsa_keys* made = [] {
        auto* k = new rsa_keys;
        k->ready = run_command("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout '" +
                               k->folder.path() + "/site-key.pem' -out '" + k->folder.path() + "/site.pem'") == 0;
        return k;
    }();
    return *made;
}

// What s_client agreed on: "suite protocol" (as -brief names them), or "refused".
std::string agreed(int port, const std::string& flags) {
    std::string output = s_client(port, flags);
    size_t version = output.find("Protocol version: ");
    size_t suite = output.find("Ciphersuite: ");
    if (version == std::string::npos || suite == std::string::npos) return "refused";
    auto value = [&](size_t at, size_t skip) {
        at += skip;
        return output.substr(at, output.find('\n', at) - at);
    };
    return value(suite, 13) + " " + value(version, 18);
}

}  // namespace

// At TLS 1.2 only suites with forward secrecy and AEAD connect, whatever the key; the server's
// order decides, except that a client putting ChaCha20 first gets it. TLS 1.3 is left as it was.
TEST_F(tls_server, tls1_2_takes_only_forward_secret_aead_suites_in_the_server_order) {
    ASSERT_TRUE(rsa().ready);
    struct row {
        const char* key;  // "ec" or "rsa"
        const char* flags;
        const char* expected;
    };
    const std::vector<row> rows = {
        {"ec", "-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA", "refused"},
        {"ec", "-tls1_2 -cipher ECDHE-ECDSA-AES256-SHA384", "refused"},
        {"ec", "-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256 TLSv1.2"},
        {"ec", "-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305 TLSv1.2"},
        {"ec", "-tls1_2 -cipher ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256",
         "ECDHE-ECDSA-AES128-GCM-SHA256 TLSv1.2"},
        {"ec", "-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256",
         "ECDHE-ECDSA-CHACHA20-POLY1305 TLSv1.2"},
        {"ec", "-tls1_2 -cipher ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305",
         "ECDHE-ECDSA-AES256-GCM-SHA384 TLSv1.2"},
        {"ec", "-tls1_3 -ciphersuites TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384 TLSv1.3"},
        {"ec", "-tls1_3 -ciphersuites TLS_CHACHA20_POLY1305_SHA256", "TLS_CHACHA20_POLY1305_SHA256 TLSv1.3"},
        {"rsa", "-tls1_2 -cipher ECDHE-RSA-AES128-SHA", "refused"},
        {"rsa", "-tls1_2 -cipher AES128-GCM-SHA256", "refused"},         // no forward secrecy
        {"rsa", "-tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256", "refused"},  // ECDHE only
        {"rsa", "-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256 TLSv1.2"},
        {"rsa", "-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305 TLSv1.2"},
        {"rsa", "-tls1_2 -cipher ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256",
         "ECDHE-RSA-AES128-GCM-SHA256 TLSv1.2"},
    };
    test_server ec(options());
    test_server rsa_server(secure_options(rsa().folder.path() + "/site.pem"));
    ASSERT_NE(ec.context(), nullptr) << ec.start_error();
    ASSERT_NE(rsa_server.context(), nullptr) << rsa_server.start_error();
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.key) + " " + r.flags);
        EXPECT_EQ(agreed(std::string(r.key) == "ec" ? ec.port() : rsa_server.port(), r.flags), r.expected);
    }
}

namespace {

// The protocol s_client reports after the handshake, "none" when none was agreed on, "refused"
// when there was no handshake.
std::string alpn_agreed(int port, const std::string& offer) {
    std::string output;
    run_command("openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -alpn " + offer + " < /dev/null",
                &output);
    if (output.find("Protocol  :") == std::string::npos && output.find("Protocol:") == std::string::npos &&
        output.find("New, TLSv1") == std::string::npos) {
        return "refused";
    }
    if (output.find("No ALPN negotiated") != std::string::npos) return "none";
    const std::string label = "ALPN protocol: ";
    size_t at = output.find(label);
    if (at == std::string::npos) return "unreported";
    at += label.size();
    return output.substr(at, output.find('\n', at) - at);
}

}  // namespace

// The server's order, h2 only while the engine option is on; a client offering nothing this server
// speaks still gets its handshake, without a protocol.
TEST_F(tls_server, alpn_offers_h2_only_while_http2_is_on) {
    struct row {
        const char* offer;
        const char* off;  // enable_http2 no (the default)
        const char* on;   // enable_http2 yes
    };
    const std::vector<row> rows = {
        {"http/1.1,h2", "http/1.1", "h2"},
        {"h2,http/1.1", "http/1.1", "h2"},
        {"h2", "none", "h2"},
        {"http/1.1", "http/1.1", "http/1.1"},
        {"spdy/3.1,h2c", "none", "none"},
    };
    test_server off(options());
    test_server on(options({"enable_http2", "YES"}));
    ASSERT_NE(off.context(), nullptr) << off.start_error();
    ASSERT_NE(on.context(), nullptr) << on.start_error();
    for (const row& r : rows) {
        SCOPED_TRACE(r.offer);
        EXPECT_EQ(alpn_agreed(off.port(), r.offer), r.off);
        EXPECT_EQ(alpn_agreed(on.port(), r.offer), r.on);
    }
}

// After the handshake the transport learns whether h2 was agreed on: where it was, the connection
// is HTTP/2's, and HTTP/1.1 bytes on it are no preface (closed unanswered, no request reached);
// elsewhere the request is read and answered as HTTP/1.1. Hooks that may block keep h2 off.
TEST_F(tls_server, the_transport_learns_whether_h2_was_chosen) {
    struct seen {
        std::atomic<int> h2{-1};
    };
    server_hooks hooks{};
    hooks.on_request = [](connection* conn) {
        static_cast<seen*>(conn->server->user_data)->h2 = tls_chose_h2(conn->io.tls_object) ? 1 : 0;
        return 0;
    };
    EXPECT_FALSE(tls_chose_h2(nullptr));
    for (int never_block : {1, 0}) {
        hooks.hooks_never_block = never_block;
        for (const char* http2 : {"no", "yes"}) {
            for (const char* offer : {"h2", "http/1.1"}) {
                SCOPED_TRACE(std::string("enable_http2 ") + http2 + ", offer " + offer +
                             (never_block ? "" : ", hooks may block"));
                seen s;
                test_server server(options({"enable_http2", http2}), &hooks, &s);
                ASSERT_NE(server.context(), nullptr) << server.start_error();
                server.root().write("a.txt", "hello");
                std::string output;
                run_command("printf 'GET /a.txt HTTP/1.1\\r\\nHost: localhost\\r\\n\\r\\n' | timeout 10 openssl "
                            "s_client -quiet -ign_eof -connect 127.0.0.1:" + std::to_string(server.port()) + " -alpn " +
                                offer,
                            &output);
                const bool chosen = never_block && std::string(http2) == "yes" && std::string(offer) == "h2";
                if (chosen) {
                    EXPECT_EQ(output.find("hello"), std::string::npos) << output;
                    EXPECT_EQ(s.h2.load(), -1);
                } else {
                    EXPECT_EQ(parse_answer(output).body, "hello") << output;
                    EXPECT_EQ(s.h2.load(), 0);
                }
            }
        }
    }
}
