// The header fields that belong to one HTTP/1.1 connection and never travel in HTTP/2.
#pragma once

#include <string_view>

namespace zelvio::engine::http2 {

// name in lower case.
inline bool is_connection_specific(std::string_view name) {
    return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
           name == "transfer-encoding" || name == "upgrade";
}

}  // namespace zelvio::engine::http2
