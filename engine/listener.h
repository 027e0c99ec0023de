// The listening socket: the listening_ports syntax, binding (with the free-port search) and listening.
#pragma once

#include <cstdint>

namespace zelvio::engine {

struct server_context;

struct port_setting {
    uint32_t address;  // host byte order; 0 = all interfaces
    int port;
    bool is_tls;
    bool redirect_to_tls;
};

// Parses the first item of a listening_ports value: true when it is valid; item_length receives the
// length of the first item.
bool parse_port_setting(const char* value, port_setting* setting, int* item_length);
// Opens the first item's socket into ctx->listeners, which owns it; false (logged) when it cannot.
bool open_listening_port(server_context* ctx);

}  // namespace zelvio::engine
