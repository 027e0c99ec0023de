// The client access list: subnet texts and the last-match-wins walk over a list.
#include "engine/security/access_control.h"

#include <gtest/gtest.h>

using namespace zelvio;
using namespace zelvio::engine;

namespace {

constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

struct subnet_case {
    const char* text;
    int consumed;  // 0: invalid
    uint32_t network;
    uint32_t mask;
};

TEST(parse_subnet, valid_and_invalid_texts) {
    const subnet_case cases[] = {
        {"10.0.0.1", 8, ip(10, 0, 0, 1), 0xffffffff},
        {"192.168.1.0/24", 14, ip(192, 168, 1, 0), 0xffffff00},
        {"1.2.3.4/1", 9, ip(1, 2, 3, 4), 0x80000000},
        {"0.0.0.0/0", 9, 0, 0},
        {"255.255.255.255/32", 18, 0xffffffff, 0xffffffff},
        // The network is kept as written, bits outside the mask included.
        {"192.168.1.5/24", 14, ip(192, 168, 1, 5), 0xffffff00},
        // Trailing bytes are not looked at; a slash without a number is a host.
        {"10.0.0.1xyz", 8, ip(10, 0, 0, 1), 0xffffffff},
        {"1.2.3.4/", 7, ip(1, 2, 3, 4), 0xffffffff},
        {"1.2.3.4/x", 7, ip(1, 2, 3, 4), 0xffffffff},
        {"1.2.3.4,+5.6.7.8", 7, ip(1, 2, 3, 4), 0xffffffff},
        // Numbers are read like "%d": leading blanks and a plus sign pass.
        {" 1.2.3.4", 8, ip(1, 2, 3, 4), 0xffffffff},
        {"1.2.3.4/ 8", 10, ip(1, 2, 3, 4), 0xff000000},
        {"+1.2.3.4", 8, ip(1, 2, 3, 4), 0xffffffff},
        {"010.0.0.1", 9, ip(10, 0, 0, 1), 0xffffffff},
        // Invalid.
        {"10.0.0.1/33", 0, 0, 0},
        {"256.1.1.1", 0, 0, 0},
        {"1.2.3.256", 0, 0, 0},
        {"-1.2.3.4", 0, 0, 0},
        {"1.2.3.4/-1", 0, 0, 0},
        {"1.2.3", 0, 0, 0},
        {"1.2.3.", 0, 0, 0},
        {"1..2.3.4", 0, 0, 0},
        {"1 .2.3.4", 0, 0, 0},
        {"99999999999999999999.0.0.0", 0, 0, 0},
        {"1.2.3.4/99999999999999999999", 0, 0, 0},
        {"", 0, 0, 0},
        {"x.y.z.w", 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t network = 12345;
        uint32_t mask = 12345;
        ASSERT_EQ(parse_subnet(c.text, &network, &mask), c.consumed);
        if (c.consumed == 0) continue;
        EXPECT_EQ(network, c.network);
        EXPECT_EQ(mask, c.mask);
    }
}

struct list_case {
    const char* list;
    uint32_t client;
    access_verdict expected;
};

TEST(check_access_list_text, verdicts) {
    constexpr auto allowed = access_verdict::allowed;
    constexpr auto denied = access_verdict::denied;
    constexpr auto malformed = access_verdict::malformed;
    const list_case cases[] = {
        {nullptr, ip(1, 2, 3, 4), allowed},  // no list: everybody
        {"", ip(127, 0, 0, 1), denied},     // empty list: nobody
        {"-0.0.0.0/0,+127.0.0.1", ip(127, 0, 0, 1), allowed},
        {"-0.0.0.0/0,+127.0.0.1", ip(127, 0, 0, 2), denied},
        {"-0.0.0.0/0,+127.0.0.1", ip(10, 0, 0, 1), denied},
        {"+0.0.0.0/0,-192.168.1.13", ip(192, 168, 1, 13), denied},
        {"+0.0.0.0/0,-192.168.1.13", ip(192, 168, 1, 14), allowed},
        {"+0.0.0.0/0,-192.168.1.13", ip(8, 8, 8, 8), allowed},
        {"+0.0.0.0/0", 0xffffffff, allowed},
        {"+0.0.0.0/0", 0, allowed},
        {"+192.168.1.0/24", ip(192, 168, 1, 0), allowed},
        {"+192.168.1.0/24", ip(192, 168, 1, 255), allowed},
        {"+192.168.1.0/24", ip(192, 168, 2, 0), denied},
        {"+192.168.1.0/24", ip(192, 168, 0, 255), denied},
        {"+192.168.1.5/24", ip(192, 168, 1, 5), denied},
        {"+192.168.1.5/24", ip(192, 168, 1, 0), denied},
        {"+10.0.0.1xyz", ip(10, 0, 0, 1), allowed},
        {"+10.0.0.1xyz", ip(10, 0, 0, 2), denied},
        {"+1.2.3.4/", ip(1, 2, 3, 4), allowed},
        {"+1.2.3.4/", ip(1, 2, 3, 5), denied},
        {"+127.0.0.1,", ip(127, 0, 0, 1), allowed},  // a trailing comma adds nothing
        // The last match wins.
        {"-127.0.0.1,+127.0.0.1", ip(127, 0, 0, 1), allowed},
        {"+127.0.0.1,-127.0.0.1", ip(127, 0, 0, 1), denied},
        {"+127.0.0.0/8,-127.0.0.0/16,+127.0.0.1", ip(127, 0, 0, 1), allowed},
        {"+127.0.0.0/8,-127.0.0.0/16,+127.0.0.1", ip(127, 0, 0, 2), denied},
        {"+127.0.0.0/8,-127.0.0.0/16,+127.0.0.1", ip(127, 1, 0, 2), allowed},
        // Malformed lists, wherever the bad item is and whether or not a match came first.
        {"+10.0.0.1/33", ip(10, 0, 0, 1), malformed},
        {"+256.1.1.1", ip(10, 0, 0, 1), malformed},
        {"10.0.0.1", ip(10, 0, 0, 1), malformed},
        {"+10.0.0.1, -10.0.0.2", ip(10, 0, 0, 1), malformed},
        {"+127.0.0.1,,-1.2.3.4", ip(127, 0, 0, 1), malformed},
        {",+127.0.0.1", ip(127, 0, 0, 1), malformed},
        {"+127.0.0.1,-1.2.3", ip(127, 0, 0, 1), malformed},
        {"+", ip(127, 0, 0, 1), malformed},
        {"*127.0.0.1", ip(127, 0, 0, 1), malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list != nullptr ? c.list : "<absent>");
        EXPECT_EQ(check_access_list_text(c.list, c.client), c.expected) << std::hex << c.client;
    }
}

}  // namespace
