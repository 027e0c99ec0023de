#include "launcher/name_constraints.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

TEST(name_constraints, the_local_network_subtrees_permit_local_names_and_addresses_only) {
    const name_constraints c = local_network_constraints("studio-pc");
    struct row {
        const char* name;
        bool permitted;
    };
    for (const row& r : std::vector<row>{
             {"localhost", true},        {"LOCALHOST", true},          {"studio-pc", true},
             {"studio-pc.local", true},  {"printer.home.arpa", true},  {"home.arpa", true},
             {"ci.internal", true},      {"nas.lan", true},            {"a.b.lan", true},
             // Below the dot forms only, and never the host name's own subdomains.
             {"local", false},           {"lan", false},               {"www.studio-pc", false},
             {"example.com", false},     {"localhost.example.com", false}, {"evil-local", false},
             {"home.arpa.example", false}, {"xhome.arpa", false},      {"", false},
         }) {
        EXPECT_EQ(permits_name(c, r.name), r.permitted) << r.name;
    }
    struct address_row {
        const char* address;
        bool permitted;
    };
    for (const address_row& r : std::vector<address_row>{
             {"127.0.0.1", true},     {"127.255.1.2", true},    {"10.1.2.3", true},       {"172.16.0.1", true},
             {"172.31.255.255", true}, {"172.32.0.1", false},   {"172.15.255.255", false}, {"192.168.178.20", true},
             {"192.169.0.1", false},  {"169.254.3.4", true},    {"100.64.0.1", true},     {"100.127.255.255", true},
             {"100.128.0.1", false},  {"8.8.8.8", false},       {"192.0.2.2", false},     {"::1", true},
             {"::2", false},          {"fd00::1", true},        {"fc00::", true},         {"fe80::1:2", true},
             {"febf::1", true},       {"fec0::1", false},       {"2001:db8::1", false},   {"::ffff:10.0.0.1", false},
             {"not an address", false}, {"10.0.0", false},      {"10.0.0.01", false},     {"1:2:3:4:5:6:7:8:9", false},
         }) {
        EXPECT_EQ(permits_address(c, r.address), r.permitted) << r.address;
    }
}

TEST(name_constraints, a_host_name_is_added_unless_it_is_ours_already_and_never_with_names_below_it) {
    struct row {
        const char* host;
        std::vector<std::string> added_permitted, added_excluded;
    };
    for (const row& r : std::vector<row>{
             {"dev", {"dev"}, {".dev"}},  // a top-level domain: the computer, not the sites under it
             {"Laptop.Example.com", {"laptop.example.com"}, {".laptop.example.com"}},
             {"mac.local", {}, {}},
             {"localhost", {}, {}},
             {"lan", {}, {}},  // above one of ours: excluding below it would take ours away
             {"arpa", {}, {}},
             {"", {}, {}},
         }) {
        const name_constraints c = local_network_constraints(r.host);
        std::vector<std::string> permitted(c.permitted_names.begin() + 5, c.permitted_names.end());
        EXPECT_EQ(permitted, r.added_permitted) << r.host;
        EXPECT_EQ(c.excluded_names, r.added_excluded) << r.host;
    }
    EXPECT_TRUE(permits_name(local_network_constraints("dev"), "dev"));
    EXPECT_FALSE(permits_name(local_network_constraints("dev"), "www.dev"));
}

TEST(name_constraints, der_round_trip_and_malformed_bytes) {
    const name_constraints c = local_network_constraints("dev");
    const std::vector<uint8_t> der = encode_name_constraints(c);
    ASSERT_GT(der.size(), 128u);  // a long length form
    EXPECT_EQ(der[0], 0x30);
    name_constraints back;
    ASSERT_TRUE(decode_name_constraints(der, &back));
    EXPECT_EQ(back.permitted_names, c.permitted_names);
    EXPECT_EQ(back.excluded_names, c.excluded_names);
    ASSERT_EQ(back.permitted_addresses.size(), c.permitted_addresses.size());
    for (size_t i = 0; i < c.permitted_addresses.size(); ++i) {
        EXPECT_EQ(back.permitted_addresses[i].address, c.permitted_addresses[i].address) << i;
        EXPECT_EQ(back.permitted_addresses[i].mask, c.permitted_addresses[i].mask) << i;
    }
    // The start of the first subtree, written out: [0] { SEQUENCE { dNSName "localhost" } ... }.
    const std::vector<uint8_t> localhost = {0x30, 0x0b, 0x82, 0x09, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't'};
    EXPECT_TRUE(std::search(der.begin(), der.end(), localhost.begin(), localhost.end()) != der.end());

    std::vector<std::vector<uint8_t>> broken = {
        {},
        {0x30},
        {0x30, 0x05, 0xa0, 0x03},                          // runs past its end
        {0x31, 0x00},                                      // not a SEQUENCE
        {0x30, 0x02, 0xa2, 0x00},                          // neither permitted nor excluded
        {0x30, 0x06, 0xa0, 0x04, 0x30, 0x02, 0x81, 0x00},  // an e-mail subtree: not one of ours
        {0x30, 0x06, 0xa0, 0x04, 0x30, 0x02, 0x87, 0x00},  // an address without its mask
    };
    std::vector<uint8_t> trailing = der;
    trailing.push_back(0);
    broken.push_back(trailing);
    std::vector<uint8_t> cut(der.begin(), der.end() - 3);
    broken.push_back(cut);
    for (size_t i = 0; i < broken.size(); ++i) EXPECT_FALSE(decode_name_constraints(broken[i], &back)) << i;
}
