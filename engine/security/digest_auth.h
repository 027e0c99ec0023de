// HTTP digest authentication (qop "auth", MD5) with password files, and the 401 challenge.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace zelvio::engine {

struct connection;
struct server_context;
struct nonce_table;

inline constexpr int digest_header_size = 8192;

struct digest_credentials {
    const char* user;
    const char* uri;
    const char* cnonce;
    const char* response;
    const char* qop;
    const char* nc;
    const char* nonce;
};

// Whether the request may read path: no password file guards it, or the credentials it carries
// pass every file that does. status: the path's status when the caller has it already (it is
// asked for otherwise).
bool authorize_request(connection* conn, const char* path, const file_info* status = nullptr);
// Whether the request may write: put_delete_auth_file is set and its credentials pass it.
bool authorize_write(connection* conn);
void send_auth_challenge(connection* conn);
// Opens the password file that guards path (info's stream stays empty when none does). False when
// the global file cannot be opened or a folder's file has a name too long to look for.
bool open_password_file(connection* conn, const char* path, file_info* info, const file_info* status = nullptr);
// The password file that guards a request (decoded uri; its full path), as authorize_request
// chooses it, named so that two paths guarded alike get the same text; empty when none does.
std::string guarding_password_file(connection* conn, const char* uri, const char* path);
// Whether the request's digest credentials pass the password file (and take a fresh nonce count).
bool check_credentials(connection* conn, file_info* password_file);
// Reads the Authorization header's digest parameters into buffer; false without a user.
bool parse_digest_header(connection* conn, char* buffer, digest_credentials* credentials);
// Parses a digest Authorization value (after "Digest ") held in buffer, in place.
void parse_digest_parameters(char* buffer, digest_credentials* credentials);
bool check_digest_response(const char* method, const char* ha1, const char* uri, const char* nonce,
                           const char* nc, const char* cnonce, const char* qop, const char* response);
// Reads "user:realm:ha1" from one line; true when all three parts are there.
bool parse_password_line(const char* line, char* user, char* realm, char* ha1, int size);

// The table of issued nonces. A nonce is accepted for this many seconds after it was issued.
inline constexpr unsigned long nonce_lifetime_seconds = 3600;
// A nonce is its second times this plus its place among that second's challenges.
inline constexpr uint32_t nonce_seconds_factor = 1000000;
nonce_table* create_nonce_table();
void destroy_nonce_table(nonce_table* table);
uint64_t issue_nonce(server_context* ctx);
bool nonce_was_issued(server_context* ctx, const char* nonce_text);
// The value of a nonce count (1 to 8 hex digits); 0 when it is none.
uint32_t parse_nonce_count(const char* text);
// Takes a use of an issued nonce with its count: false when the nonce is unknown, too old or
// forgotten, or the count was taken already or lies too far below the highest one taken.
bool take_nonce(server_context* ctx, const char* nonce_text, uint32_t count);
// The same with the clock given (seconds since 1970), so that ages can be tested.
uint64_t issue_nonce(server_context* ctx, uint64_t now);
bool nonce_was_issued(server_context* ctx, const char* nonce_text, uint64_t now);
bool take_nonce(server_context* ctx, const char* nonce_text, uint32_t count, uint64_t now);

}  // namespace zelvio::engine
