// The client access list (option access_control_list) and the access log (option access_log_file).
#pragma once

#include <cstdint>

namespace zelvio::engine {

struct server_context;
struct connection;

// Characters consumed (> 0) for a valid "x.x.x.x[/n]" text, else 0; fills network and mask.
int parse_subnet(const char* text, uint32_t* network, uint32_t* mask);
enum class access_verdict { denied, allowed, malformed };
// Reads access_control_list into the context's rules, once at start; false, with a log line, when
// an item is malformed.
bool set_up_access_list(server_context* ctx);
// The verdict of the rules read at start for a client: allowed or denied.
access_verdict check_access_list(const server_context* ctx, uint32_t client_address);
// The same for a list text; malformed without logging.
access_verdict check_access_list_text(const char* list, uint32_t client_address);
void write_access_log(const connection* conn);

}  // namespace zelvio::engine
