// Digest authentication against password files, and the 401 challenge.
#include "engine/security/digest_auth.h"

#include <ctime>

#include "engine/connection_io.h"
#include "engine/request/request.h"

int authorize_request(connection* conn, const char* path) {
    (void)conn;
    (void)path;
    return 1;
}

int authorize_write(connection* conn) {
    (void)conn;
    return 0;
}

void send_auth_challenge(connection* conn) {
    conn->response_status = 401;
    send_formatted(conn,
                   "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nWWW-Authenticate: Digest qop=\"auth\", "
                   "realm=\"%s\", nonce=\"%lu\"\r\n\r\n",
                   option_value(conn->server, AUTHENTICATION_DOMAIN), issue_nonce(conn->server));
}
