// WebDAV PROPFIND and the write methods PUT and DELETE.
#include "engine/request/webdav.h"

#include "engine/connection_io.h"
#include "engine/request/request.h"

void handle_propfind(connection* conn, const file_info* info, const char* path) {
    (void)info;
    (void)path;
    send_error_response(conn, 501, "Not Implemented", "%s", "PROPFIND");
}

void handle_put(connection* conn, const char* path) {
    (void)path;
    send_error_response(conn, 501, "Not Implemented", "%s", "PUT");
}

void handle_delete(connection* conn, const char* path) {
    (void)path;
    send_error_response(conn, 501, "Not Implemented", "%s", "DELETE");
}
