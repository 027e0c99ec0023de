// The client access list (option access_control_list) and the access log (option access_log_file).
#pragma once

#include <cstdint>

struct server_context;
struct connection;

// Characters consumed (> 0) for a valid "x.x.x.x[/n]" text, else 0; fills network and mask.
int parse_subnet(const char* text, uint32_t* network, uint32_t* mask);
// 1 allowed, 0 refused, -1 malformed list (the message has been logged).
int check_access_list(const server_context* ctx, uint32_t client_address);
// The same walk over a list text; -1 without logging when malformed.
int check_access_list_text(const char* list, uint32_t client_address);
void write_access_log(const connection* conn);
