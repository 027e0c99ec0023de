// Temporary stand-ins until the access list and the nonce table arrive.
#include <ctime>

#include "engine/context.h"
#include "engine/security/access_control.h"
#include "engine/security/digest_auth.h"

int check_access_list(const server_context* ctx, uint32_t client_address) {
    (void)ctx;
    (void)client_address;
    return 1;
}

void write_access_log(const connection* conn) { (void)conn; }

nonce_table* create_nonce_table() { return nullptr; }
void destroy_nonce_table(nonce_table* table) { (void)table; }
unsigned long issue_nonce(server_context* ctx) {
    (void)ctx;
    return static_cast<unsigned long>(std::time(nullptr));
}
