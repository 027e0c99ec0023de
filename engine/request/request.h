// The per-connection record and the request loop: reading a request head into the connection's
// buffer, splitting it in place into method, target, version and headers, and serving one request
// after the other while keep-alive allows.
#pragma once

#include <cstdint>

#include "engine/context.h"
#include "engine/server.h"

inline constexpr int connection_buffer_size = 16384;
inline constexpr int request_error_text_size = 100;
inline constexpr int raw_uri_size = connection_buffer_size;

// Where a connection's bytes go when it is driven without a socket (tests, fuzzers).
struct io_seam {
    int (*receive)(void* state, char* buffer, int capacity);          // as receive_data
    int64_t (*send)(void* state, const char* data, int64_t length);   // bytes accepted
    void* state;
};

struct connection {
    http_request request;            // first member: hooks reach it through the connection
    server_context* server;
    void* tls_object;                // null for a plain connection
    socket_entry endpoint;
    int64_t start_time;
    int64_t bytes_sent;
    int64_t content_length;
    int64_t body_consumed;
    char* buffer;
    int close_after_response;
    int buf_size;
    int request_len;
    int data_len;
    int response_status;
    int head_status;                 // 0, or the status that refuses the head (400, 431)
    int head_ambiguous;              // the head reads more than one way: its body's length is in doubt
    const io_seam* seam;             // null: the socket (or TLS object) is used
    char raw_uri[raw_uri_size];      // the request target as the client sent it
};

// Allocates a zeroed connection with its buffer behind it (one block); free with free_connection.
connection* allocate_connection(server_context* ctx);
void free_connection(connection* conn);

void process_new_connection(connection* conn);
int getreq(connection* conn, char* error_text);
// Answers a head that getreq marked with head_status, and closes the connection after it.
void refuse_head(connection* conn, char* error_text);
int read_request(connection* conn);
int request_head_length(const char* bytes, int count);
int parse_request_head(connection* conn);
void parse_header_lines(connection* conn, char* cursor);
int is_known_method(const char* method);
const char* find_header(const connection* conn, const char* name);
