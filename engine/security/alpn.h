// The application protocol a TLS port agrees on with a client (ALPN): the server's preference, not
// the client's order, decides.
#pragma once

#include <string_view>

namespace zelvio::engine {

inline constexpr std::string_view alpn_h2 = "h2";
inline constexpr std::string_view alpn_http1 = "http/1.1";

// client_list is the client's offer as it travels: each name preceded by its length in one byte.
// "h2" when offered and h2_enabled, otherwise "http/1.1" when offered; empty when neither is, or
// when the list is malformed (an empty name, or a length past its end): the handshake then goes on
// without a protocol. The result is one of the constants above, never a view into client_list.
std::string_view choose_application_protocol(std::string_view client_list, bool h2_enabled);

}  // namespace zelvio::engine
