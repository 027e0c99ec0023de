// The listening socket: the first item of listening_ports, bound over IPv4, with a search for a
// free port when port 0 is asked for and the system cannot pick one.
#include "engine/listener.h"

#include <cstring>
#include <ctime>
#include <random>
#include <utility>

#include "engine/context.h"
#include "engine/text.h"

namespace zelvio::engine {

namespace {

constexpr int search_attempts = 10;

bool is_byte(long long n) { return n >= 0 && n <= 255; }
bool is_port(long long n) { return n >= 0 && n <= 65535; }

void apply_suffix(char suffix, port_setting* setting) {
    setting->is_tls = suffix == 's';
    setting->redirect_to_tls = suffix == 'r';
}

}  // namespace

bool parse_port_setting(const char* value, port_setting* setting, int* item_length) {
    *setting = port_setting{};
    const char* comma = std::strchr(value, ',');
    int length = comma != nullptr ? static_cast<int>(comma - value) : static_cast<int>(std::strlen(value));
    *item_length = length;

    long long parts[4] = {};
    long long port = 0;
    const char* end = scan_dotted_quad(value, parts, scan_integer);
    if (end != nullptr && *end == ':' && (end = scan_integer(end + 1, &port)) != nullptr) {
        // Numbers out of range would otherwise be cut into some other address or port.
        for (long long part : parts) {
            if (!is_byte(part)) return false;
        }
        if (!is_port(port)) return false;
        setting->address = (static_cast<uint32_t>(parts[0]) << 24) | (static_cast<uint32_t>(parts[1]) << 16) |
                           (static_cast<uint32_t>(parts[2]) << 8) | static_cast<uint32_t>(parts[3]);
        setting->port = static_cast<int>(port);
        apply_suffix(*end, setting);
        return true;
    }
    end = scan_integer(value, &port);
    if (end != nullptr && end - value <= length) {
        char next = *end;
        if ((next == '\0' || next == ',' || next == 'r' || next == 's') && is_port(port)) {
            setting->port = static_cast<int>(port);
            apply_suffix(next, setting);
            return true;
        }
    }
    return false;
}

bool open_listening_port(server_context* ctx) {
    std::minstd_rand random(static_cast<unsigned>(std::time(nullptr)));
    const char* value = option_value(ctx, LISTENING_PORTS);
    if (value == nullptr || *value == '\0') return false;

    port_setting setting{};
    int item_length = 0;
    if (!parse_port_setting(value, &setting, &item_length)) {
        log_server_error(ctx, "%.*s: invalid port format!", item_length, value);
        return false;
    }
    if (setting.is_tls && ctx->tls_context == nullptr) {
        log_server_error(ctx, "Can't add SSL socket, is -ssl_certificate option set?");
        return false;
    }

    bool search = setting.port == 0;
    int port = setting.port;
    for (int attempt = 1;; ++attempt) {
        listener_entry entry;  // closes the socket on every way out but the last
        entry.sock.reset(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        socket_handle sock = entry.sock.get();
        if (sock == invalid_socket) {
            log_server_error(ctx, "Can't create socket!");
            break;
        }
        if (!set_listener_address_use(sock, ctx->port_reuse)) {
            log_server_error(ctx, "Setting socket options failed!");
            break;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(setting.address);
        if (bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            log_server_error(ctx, "Can't bind to port %.*s! Try finding another free port!",
                      item_length, value);
            if (!search || attempt >= search_attempts) break;
            port = 49152 + static_cast<int>(random() % 16383);
            continue;
        }
        socklen_t length = sizeof entry.local_address;
        getsockname(sock, reinterpret_cast<sockaddr*>(&entry.local_address), &length);
        if (listen(sock, listen_backlog) != 0) {
            log_server_error(ctx, "Can't listen to port %.*s!", item_length, value);
            break;
        }
        set_close_on_exec(static_cast<int64_t>(sock));
        // Accepted sockets inherit these, so no connection pays for them. Answers are written whole
        // or marked as continuing; waiting for acknowledgements (Nagle) would only hold back the
        // last piece of an answer on a kept-alive connection.
        int on = 1;
        setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
        // Every poller watches the listener; the ones that lose a connection to another must find
        // "would block", not wait in accept.
        set_socket_nonblocking(sock);
        entry.is_tls = setting.is_tls ? 1 : 0;
        entry.redirect_to_tls = setting.redirect_to_tls ? 1 : 0;
        ctx->bound_port = ntohs(entry.local_address.sin_port);
        ctx->listeners.push_back(std::move(entry));
        return true;
    }
    ctx->listeners.clear();
    return false;
}

}  // namespace zelvio::engine
