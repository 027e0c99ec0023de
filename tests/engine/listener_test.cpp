// The listening socket: the listening_ports syntax, the start failures it can cause, and what the
// bound listener looks like.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/context.h"
#include "engine/listener.h"
#include "support/test_support.h"

using namespace zelvio;
using namespace zelvio::engine;

namespace {

struct port_case {
    const char* value;
    int valid;
    uint32_t address;
    int port;
    bool is_tls;
    bool redirect_to_tls;
    int item_length;
};

TEST(listening_ports, port_setting_syntax) {
    const std::vector<port_case> cases = {
        {"0", 1, 0, 0, false, false, 1},
        {"8080", 1, 0, 8080, false, false, 4},
        {"8080,9090", 1, 0, 8080, false, false, 4},
        {"127.0.0.1:8080", 1, 0x7f000001u, 8080, false, false, 14},
        {"127.0.0.1:8080s,9090", 1, 0x7f000001u, 8080, true, false, 15},
        {"8443s", 1, 0, 8443, true, false, 5},
        {"80r", 1, 0, 80, false, true, 3},
        {"1.2.3.4:80x", 1, 0x01020304u, 80, false, false, 11},
        {"65535", 1, 0, 65535, false, false, 5},
        {"8080x", 0, 0, 0, false, false, 5},
        {"abc", 0, 0, 0, false, false, 3},
        {"", 0, 0, 0, false, false, 0},
        {",8080", 0, 0, 0, false, false, 0},
        {"1.2.3:80", 0, 0, 0, false, false, 8},
        // Numbers that cannot be a port or an address part would silently bind something else.
        {"65536", 0, 0, 0, false, false, 5},
        {"70000", 0, 0, 0, false, false, 5},
        {"-1", 0, 0, 0, false, false, 2},
        {"127.0.0.1:65536", 0, 0, 0, false, false, 15},
        {"300.0.0.1:80", 0, 0, 0, false, false, 12},
        {"1.2.3.-4:80", 0, 0, 0, false, false, 11},
        // Past the range of int too: such a number is refused, never wrapped into a small one.
        {"4294967297", 0, 0, 0, false, false, 10},
        {"127.0.0.1:4294967376", 0, 0, 0, false, false, 20},
        {"1.2.3.4294967300:80", 0, 0, 0, false, false, 19},
    };
    for (const port_case& c : cases) {
        port_setting setting{};
        int item_length = -1;
        EXPECT_EQ(parse_port_setting(c.value, &setting, &item_length), c.valid) << "'" << c.value << "'";
        EXPECT_EQ(item_length, c.item_length) << c.value;
        if (c.valid == 0) continue;
        EXPECT_EQ(setting.address, c.address) << c.value;
        EXPECT_EQ(setting.port, c.port) << c.value;
        EXPECT_EQ(setting.is_tls, c.is_tls) << c.value;
        EXPECT_EQ(setting.redirect_to_tls, c.redirect_to_tls) << c.value;
    }
}

// A loopback port that is in use for the life of this record.
struct occupied_port {
    occupied_port() {
        sock = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(sock, 1);
        socklen_t length = sizeof address;
        getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~occupied_port() { close(sock); }
    int sock = -1;
    int port = 0;
};

TEST(listening_ports, start_failures_name_the_reason) {
    occupied_port taken;
    ASSERT_NE(taken.port, 0);
    std::string in_use = "127.0.0.1:" + std::to_string(taken.port);
    struct failure_case {
        std::string value;
        std::string error;
    };
    const std::vector<failure_case> cases = {
        {in_use, "Can't bind to port " + in_use + "! Try finding another free port!"},
        {in_use + ",9090", "Can't bind to port " + in_use + "! Try finding another free port!"},
        {"8080s", "Can't add SSL socket, is -ssl_certificate option set?"},
        {"8080x,1", "8080x: invalid port format!"},
        {"abc", "abc: invalid port format!"},
        {"99999", "99999: invalid port format!"},
    };
    temp_folder root;
    for (const failure_case& c : cases) {
        std::string error;
        EXPECT_EQ(try_start({"document_root", root.path(), "listening_ports", c.value}, &error), nullptr) << c.value;
        EXPECT_EQ(error, c.error);
    }
    // An empty value fails without a message of its own.
    EXPECT_EQ(try_start({"document_root", root.path(), "listening_ports", ""}, nullptr), nullptr);
}

TEST(listening_ports, bound_listener) {
    {
        test_server server({"listening_ports", "127.0.0.1:0"});
        ASSERT_NE(server.context(), nullptr) << server.start_error();
        const server_context* ctx = server.context();
        EXPECT_NE(server.port(), 0);
        ASSERT_EQ(ctx->listeners.size(), 1u);
        EXPECT_EQ(ntohl(ctx->listeners[0].local_address.sin_addr.s_addr), 0x7f000001u);
        EXPECT_EQ(ntohs(ctx->listeners[0].local_address.sin_port), server.port());
        EXPECT_EQ(ctx->listeners[0].is_tls, 0u);
        server.root().write("a.txt", "A");
        EXPECT_EQ(parse_answer(exchange(server.port(), "GET /a.txt HTTP/1.1\r\n\r\n")).body, "A");
    }
    {
        // All interfaces, a system-chosen port.
        test_server server({"listening_ports", "0"});
        ASSERT_NE(server.context(), nullptr) << server.start_error();
        EXPECT_NE(server.port(), 0);
        EXPECT_EQ(server.context()->listeners[0].local_address.sin_addr.s_addr, 0u);
    }
    {
        // A redirect port with no TLS port beside it serves requests normally.
        test_server server({"listening_ports", "127.0.0.1:0r"});
        ASSERT_NE(server.context(), nullptr) << server.start_error();
        EXPECT_EQ(server.context()->listeners[0].redirect_to_tls, 1u);
        server.root().write("a.txt", "A");
        EXPECT_EQ(parse_answer(exchange(server.port(), "GET /a.txt HTTP/1.1\r\n\r\n")).body, "A");
    }
    {
        // Only the first item is opened.
        occupied_port taken;
        test_server server({"listening_ports", "127.0.0.1:0," + std::to_string(taken.port)});
        ASSERT_NE(server.context(), nullptr) << server.start_error();
        EXPECT_EQ(server.context()->listeners.size(), 1u);
        EXPECT_NE(server.port(), taken.port);
    }
}

TEST(listening_ports, failed_start_leaves_the_port_free) {
    std::string value;
    {
        test_server first;
        ASSERT_NE(first.context(), nullptr) << first.start_error();
        value = "127.0.0.1:" + std::to_string(first.port());
    }
    // Fails after the listener was opened (malformed access list): the port must be released.
    temp_folder root;
    EXPECT_EQ(try_start({"document_root", root.path(), "listening_ports", value, "access_control_list", "bad"},
                        nullptr),
              nullptr);
    test_server again({"listening_ports", value});
    EXPECT_NE(again.context(), nullptr) << again.start_error();
}

TEST(listening_ports, address_reuse_takes_a_port_left_by_closed_connections_but_never_a_used_one) {
    std::string value;
    {
        test_server first({"allow_port_reuse", "1"});
        ASSERT_NE(first.context(), nullptr) << first.start_error();
        value = "127.0.0.1:" + std::to_string(first.port());
        // The server closes first after an HTTP/1.0 answer, so its side waits in TIME_WAIT.
        first.root().write("a.txt", "A");
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(parse_answer(exchange(first.port(), "GET /a.txt HTTP/1.0\r\n\r\n")).body, "A");
        }
    }
    temp_folder root;
    std::string error;
    // Without reuse the waiting connections hold the port (which shows they are there)...
    EXPECT_EQ(try_start({"document_root", root.path(), "listening_ports", value}, &error), nullptr);
    EXPECT_EQ(error, "Can't bind to port " + value + "! Try finding another free port!");
    // ...with it the port is taken at once.
    test_server again({"listening_ports", value, "allow_port_reuse", "1"});
    ASSERT_NE(again.context(), nullptr) << again.start_error();
    // A listening socket keeps its port from a second server, reuse or not.
    for (const char* reuse : {"0", "1"}) {
        EXPECT_EQ(try_start({"document_root", root.path(), "listening_ports", value, "allow_port_reuse", reuse}, &error),
                  nullptr)
            << reuse;
        EXPECT_EQ(error, "Can't bind to port " + value + "! Try finding another free port!") << reuse;
    }
}

}  // namespace
