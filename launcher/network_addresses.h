// The computer's own IPv4 addresses, ordered so that the one other devices most likely reach
// comes first.
#pragma once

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
