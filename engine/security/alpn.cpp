// The server's choice among the protocols a client offers (see alpn.h).
#include "engine/security/alpn.h"

#include <cstddef>

namespace zelvio::engine {

std::string_view choose_application_protocol(std::string_view client_list, bool h2_enabled) {
    bool offers_h2 = false;
    bool offers_http1 = false;
    size_t at = 0;
    while (at < client_list.size()) {
        const size_t length = static_cast<unsigned char>(client_list[at]);
        ++at;
        if (length == 0 || length > client_list.size() - at) return {};
        const std::string_view name = client_list.substr(at, length);
        offers_h2 = offers_h2 || name == alpn_h2;
        offers_http1 = offers_http1 || name == alpn_http1;
        at += length;
    }
    if (offers_h2 && h2_enabled) return alpn_h2;
    if (offers_http1) return alpn_http1;
    return {};
}

}  // namespace zelvio::engine
