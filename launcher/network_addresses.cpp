// The computer's own IPv4 addresses, found once at start-up and ordered so that an address other
// devices of the local network can reach comes first; and the address the server is announced at.
#include "launcher/network_addresses.h"

#include <cstdlib>
#include <cstring>

#include "engine/text.h"
#include "platform/platform.h"

using zelvio::engine::compare_numbers;
using zelvio::engine::scan_digits;
using zelvio::engine::scan_dotted_quad;
using zelvio::engine::scan_integer;

char* network_addresses[max_network_addresses + 1] = {};
int network_address_count = 0;

namespace {

// Reads "A.B.C.D" into four numbers; false when the text does not start with four of them.
// Numbers saturate rather than overflow, so any text gives an answer.
bool read_address(const char* text, long long parts[4]) {
    return text != nullptr && scan_dotted_quad(text, parts, scan_digits) != nullptr;
}

// Zero, link-local and loopback addresses go to the end; other addresses sort by their value.
long long sort_key(const long long parts[4]) {
    if (parts[0] == 0) return 1000;
    if (parts[0] == 169 && parts[1] == 254) return 900;
    if (parts[0] == 127) return 800;
    return parts[0];
}

}  // namespace

int compare_network_addresses(const char* a, const char* b) {
    long long pa[4];
    long long pb[4];
    if (!read_address(a, pa) || !read_address(b, pb)) return 0;
    if (int c = compare_numbers(sort_key(pa), sort_key(pb)); c != 0) return c;
    for (int i = 1; i < 4; ++i) {
        if (int c = compare_numbers(pa[i], pb[i]); c != 0) return c;
    }
    return 0;
}

void add_network_address(const char* text) {
    if (text == nullptr || text[0] == '\0') return;
    if (std::strcmp(text, "127.0.0.1") == 0) return;
    if (network_address_count >= max_network_addresses) return;
    for (int i = 0; i < network_address_count; ++i) {
        if (std::strcmp(network_addresses[i], text) == 0) return;
    }
    const size_t length = std::strlen(text);
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy == nullptr) return;
    std::memcpy(copy, text, length + 1);
    network_addresses[network_address_count++] = copy;
    network_addresses[network_address_count] = nullptr;
}

void sort_network_addresses() {
    // Insertion sort: at most 16 entries, stable, and it stays within the list even though texts
    // that do not parse compare equal to everything (not a strict ordering).
    for (int i = 1; i < network_address_count; ++i) {
        char* moving = network_addresses[i];
        int j = i;
        while (j > 0 && compare_network_addresses(network_addresses[j - 1], moving) > 0) {
            network_addresses[j] = network_addresses[j - 1];
            --j;
        }
        network_addresses[j] = moving;
    }
}

void clear_network_addresses() {
    for (int i = 0; i < network_address_count; ++i) {
        std::free(network_addresses[i]);
        network_addresses[i] = nullptr;
    }
    network_address_count = 0;
    network_addresses[0] = nullptr;
}

void discover_network_addresses() {
    if (network_address_count > 0) return;
    for (const std::string& address : zelvio::local_ipv4_addresses()) add_network_address(address.c_str());
    if (network_address_count > 0) sort_network_addresses();
}

std::string listening_address(const std::string& port_value) {
    // Read as the engine reads it, so the text names the address the socket is bound to.
    long long parts[4] = {};
    const char* end = scan_dotted_quad(port_value.c_str(), parts, scan_integer);
    if (end == nullptr || *end != ':') return "";
    bool any = true;
    for (long long part : parts) {
        if (part < 0 || part > 255) return "";
        any = any && part == 0;
    }
    if (any) return "";
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]) + "." +
           std::to_string(parts[3]);
}

announced_address choose_announced_address(const std::string& bound_address, int interface_index) {
    if (!bound_address.empty()) {
        long long parts[4] = {};
        const bool loopback = read_address(bound_address.c_str(), parts) && parts[0] == 127;
        return {bound_address, !loopback};
    }
    if (network_address_count == 0) return {};
    const int index = interface_index < 0 || interface_index >= network_address_count ? 0 : interface_index;
    return {network_addresses[index], true};
}
