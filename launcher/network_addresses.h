// The computer's own IPv4 addresses, ordered so that the one other devices most likely reach
// comes first, and the choice of the address the server is announced at.
#pragma once

#include <string>

inline constexpr int max_network_addresses = 16;

extern char* network_addresses[max_network_addresses + 1];
extern int network_address_count;

void discover_network_addresses();
int compare_network_addresses(const char* a, const char* b);
// Adds a candidate as discovery does (skips empty, "127.0.0.1" and duplicates, at most 16); then
// sort_network_addresses() orders the list. Exposed for tests.
void add_network_address(const char* text);
void sort_network_addresses();
void clear_network_addresses();

// The address a listening_ports value binds ("A.B.C.D" from its "A.B.C.D:PORT" form), or "" when
// it binds every address (a bare port, or 0.0.0.0).
std::string listening_address(const std::string& port_value);

// Where the server is announced and opened. A server bound to one address is reachable there only;
// one bound to every address is announced at the network address chosen by -interface= (the first
// when the number is out of range), or at localhost when the computer has none.
struct announced_address {
    std::string host;            // "" for localhost
    bool local_network = false;  // announced as the address for the local network
};
announced_address choose_announced_address(const std::string& bound_address, int interface_index);
