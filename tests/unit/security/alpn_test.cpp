// The server's choice among the application protocols a client offers.
#include "engine/security/alpn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zelvio::engine;

namespace {

// The offer as it travels: each name after its length byte.
std::string offer(const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& name : names) list += static_cast<char>(name.size()) + name;
    return list;
}

}  // namespace

TEST(alpn, the_server_order_decides_and_h2_only_while_enabled) {
    struct row {
        std::string list;
        bool h2_enabled;
        std::string_view chosen;
    };
    const std::vector<row> rows = {
        {offer({"http/1.1", "h2"}), true, "h2"},  // the client's order does not matter
        {offer({"h2", "http/1.1"}), true, "h2"},
        {offer({"h2", "http/1.1"}), false, "http/1.1"},
        {offer({"h2"}), false, ""},  // nothing to agree on: no protocol, the handshake goes on
        {offer({"h2"}), true, "h2"},
        {offer({"spdy/3", "http/1.1"}), true, "http/1.1"},
        {offer({"h2c", "h3", "http/1.0"}), true, ""},
        {offer({"H2", "HTTP/1.1"}), true, ""},  // names compare exactly
        {"", true, ""},
        // Malformed: an empty name, a length past the end.
        {offer({"http/1.1"}) + std::string(1, '\0'), true, ""},
        {offer({"h2"}) + "\x08http/1", true, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.list);
        std::string_view chosen = choose_application_protocol(r.list, r.h2_enabled);
        EXPECT_EQ(chosen, r.chosen);
    }
    // A view of the server's own text, valid after the client's list is gone.
    std::string list = offer({"h2"});
    const char* chosen = choose_application_protocol(list, true).data();
    EXPECT_FALSE(chosen >= list.data() && chosen < list.data() + list.size());
}
