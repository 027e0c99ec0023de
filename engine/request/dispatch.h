// Request dispatch: query split, decoding and cleaning, mapping to a path under the document root,
// and the chain of decisions that answers the request.
#pragma once

#include "platform/platform.h"

struct connection;
struct server_context;

void dispatch_request(connection* conn);
// Carries on with the blocking step that dispatch_request left to a worker (conn->route).
void resume_dispatch(connection* conn);
void clean_uri(char* text);
// 1 when the path was formed (info is its status), 0 when the path would not fit whole (path empty).
int map_uri_to_path(connection* conn, char* path, file_info* info);
int find_index_file(connection* conn, char* path, file_info* info);
int first_tls_listener(const server_context* ctx);
void send_tls_redirect(connection* conn, int index);
int is_write_method(const connection* conn);
