// The local address list: its order, what it leaves out, and discovery on this machine.
#include "launcher/network_addresses.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <string>
#include <vector>

namespace {

int sign(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

std::vector<std::string> listed() {
    std::vector<std::string> out;
    for (int i = 0; i < network_address_count; ++i) out.emplace_back(network_addresses[i]);
    return out;
}

class network_address_list : public ::testing::Test {
protected:
    void SetUp() override { clear_network_addresses(); }
    void TearDown() override { clear_network_addresses(); }
};

TEST(compare_network_addresses, table) {
    struct row {
        const char* a;
        const char* b;
        int expected;  // sign of the result
    };
    const row rows[] = {
        {"10.0.0.9", "10.0.0.10", -1},       // numeric, not textual
        {"10.0.0.5", "192.168.1.20", -1},
        {"192.168.1.20", "169.254.3.4", -1},  // link-local after a private one with a higher first number
        {"10.0.0.5", "127.0.1.1", -1},
        {"127.0.1.1", "169.254.3.4", -1},
        {"169.254.3.4", "0.0.0.0", -1},
        {"223.1.1.1", "127.0.0.2", -1},
        {"169.253.1.1", "169.254.0.1", -1},  // only 169.254 is link-local
        {"10.2.0.0", "10.10.0.0", -1},
        {"10.0.2.0", "10.0.10.0", -1},
        {"192.168.1.1", "192.168.1.1", 0},
        {"0.1.0.0", "0.0.0.0", 1},           // same key: the later numbers decide
        {"not an address", "10.0.0.1", 0},   // unreadable texts compare equal
        {"10.0.0", "10.0.0.1", 0},
        {"10.0.0.1", "", 0},
        {"10.0.0.1x", "10.0.0.2", -1},       // four numbers read; the rest is not looked at
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.a) + " vs " + r.b);
        EXPECT_EQ(sign(compare_network_addresses(r.a, r.b)), r.expected);
        EXPECT_EQ(sign(compare_network_addresses(r.b, r.a)), -r.expected);
    }
    EXPECT_EQ(compare_network_addresses(nullptr, "10.0.0.1"), 0);
    EXPECT_EQ(compare_network_addresses("99999999999.0.0.1", "10.0.0.1"), 1);  // no overflow
}

TEST_F(network_address_list, sort_orders_the_example) {
    for (const char* a : {"192.168.1.20", "0.0.0.0", "10.0.0.10", "169.254.3.4", "127.0.1.1", "10.0.0.9"})
        add_network_address(a);
    sort_network_addresses();
    EXPECT_EQ(listed(), (std::vector<std::string>{"10.0.0.9", "10.0.0.10", "192.168.1.20", "127.0.1.1",
                                                   "169.254.3.4", "0.0.0.0"}));
    EXPECT_EQ(network_addresses[network_address_count], nullptr);
}

TEST_F(network_address_list, sort_survives_unreadable_entries) {
    for (const char* a : {"junk", "192.168.1.20", "10.0.0.5", "x.y", "0.0.0.0", "10.0.0.1"})
        add_network_address(a);
    sort_network_addresses();
    EXPECT_EQ(network_address_count, 6);
    std::vector<std::string> all = listed();
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::string>{"0.0.0.0", "10.0.0.1", "10.0.0.5", "192.168.1.20", "junk", "x.y"}));
}

TEST_F(network_address_list, add_leaves_out_loopback_empty_and_duplicates) {
    add_network_address("127.0.0.1");
    add_network_address("");
    add_network_address(nullptr);
    EXPECT_EQ(network_address_count, 0);
    EXPECT_EQ(network_addresses[0], nullptr);

    add_network_address("192.168.1.5");
    add_network_address("192.168.1.5");
    add_network_address("127.0.1.1");  // other loopback addresses stay
    EXPECT_EQ(listed(), (std::vector<std::string>{"192.168.1.5", "127.0.1.1"}));
}

TEST_F(network_address_list, seventeenth_address_is_dropped) {
    for (int i = 1; i <= max_network_addresses + 1; ++i) add_network_address(("10.0.0." + std::to_string(i)).c_str());
    ASSERT_EQ(network_address_count, max_network_addresses);
    EXPECT_EQ(std::string(network_addresses[max_network_addresses - 1]), "10.0.0.16");
    EXPECT_EQ(network_addresses[max_network_addresses], nullptr);
}

TEST_F(network_address_list, discover_keeps_an_existing_list) {
    add_network_address("10.9.8.7");
    discover_network_addresses();
    EXPECT_EQ(listed(), (std::vector<std::string>{"10.9.8.7"}));
}

TEST_F(network_address_list, discover_on_this_machine) {
    discover_network_addresses();
    ASSERT_GE(network_address_count, 0);
    ASSERT_LE(network_address_count, max_network_addresses);
    EXPECT_EQ(network_addresses[network_address_count], nullptr);
    for (int i = 0; i < network_address_count; ++i) {
        SCOPED_TRACE(network_addresses[i]);
        in_addr parsed{};
        EXPECT_EQ(inet_pton(AF_INET, network_addresses[i], &parsed), 1);
        EXPECT_STRNE(network_addresses[i], "127.0.0.1");
        for (int j = 0; j < i; ++j) EXPECT_STRNE(network_addresses[i], network_addresses[j]);
        if (i > 0) {
            EXPECT_LE(compare_network_addresses(network_addresses[i - 1], network_addresses[i]), 0);
        }
    }
    // A second call changes nothing.
    const std::vector<std::string> first = listed();
    discover_network_addresses();
    EXPECT_EQ(listed(), first);
}

TEST(listening_address, the_address_of_a_port_value) {
    const std::pair<std::string, std::string> rows[] = {
        {"8080", ""},
        {"0", ""},
        {"8080s", ""},
        {"0.0.0.0:8080", ""},  // every address
        {"127.0.0.1:8080", "127.0.0.1"},
        {"127.0.0.1:0s", "127.0.0.1"},
        {"192.168.001.020:80r", "192.168.1.20"},  // as the listener reads the numbers
        {"10.0.0.5:80,8080", "10.0.0.5"},          // the first item is the one listened on
        {"10.0.0.5", ""},                          // not an address with a port
        {"256.0.0.1:80", ""},
        {"abc", ""},
        {"", ""},
    };
    for (const auto& [value, expected] : rows) EXPECT_EQ(listening_address(value), expected) << value;
}

TEST_F(network_address_list, the_announced_address_follows_the_bind) {
    struct row {
        std::vector<const char*> discovered;
        std::string bound;
        int index;
        std::string host;
        bool local_network;
    };
    const std::vector<row> rows = {
        // Bound to every address: today's choice by -interface=, the first when out of range.
        {{"10.0.0.5", "192.168.1.20"}, "", 1, "192.168.1.20", true},
        {{"10.0.0.5", "192.168.1.20"}, "", 2, "10.0.0.5", true},
        {{"10.0.0.5", "192.168.1.20"}, "", -1, "10.0.0.5", true},
        {{"127.0.1.1"}, "", 0, "127.0.1.1", true},
        {{}, "", 0, "", false},  // localhost, for this computer
        // Bound to one address: that one, whatever the index; loopback is for this computer.
        {{"10.0.0.5", "192.168.1.20"}, "127.0.0.1", 1, "127.0.0.1", false},
        {{}, "127.0.0.2", 0, "127.0.0.2", false},
        {{"10.0.0.5", "192.168.1.20"}, "192.168.1.20", 0, "192.168.1.20", true},
        {{}, "10.0.0.7", 0, "10.0.0.7", true},
    };
    for (const row& r : rows) {
        clear_network_addresses();
        for (const char* address : r.discovered) add_network_address(address);
        SCOPED_TRACE(r.bound + " #" + std::to_string(r.index));
        const announced_address chosen = choose_announced_address(r.bound, r.index);
        EXPECT_EQ(chosen.host, r.host);
        EXPECT_EQ(chosen.local_network, r.local_network);
    }
}

}  // namespace
