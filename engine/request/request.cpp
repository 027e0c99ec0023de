// Parsing requests in place in the connection's buffer, their checks, and what follows an answer:
// the done hook, the access log, and the bytes of a pipelined next request kept.
#include "engine/request/request.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "engine/request/answer.h"
#include "engine/request/dispatch.h"
#include "engine/security/access_control.h"
#include "engine/text.h"

namespace zelvio::engine {

namespace {

constexpr const char* known_methods[] = {"GET", "POST", "HEAD", "CONNECT", "PUT", "DELETE", "OPTIONS", "PROPFIND"};

}  // namespace

void reset_request(connection* conn) {
    conn->body_consumed = 0;
    conn->bytes_sent = 0;
    conn->response_status = -1;
    conn->request_len = 0;
    conn->close_after_response = false;
    conn->io.close_after_answer = false;
    conn->content_length = 0;
    conn->head_status = 0;
    conn->head_ambiguous = false;
    http_request& request = conn->request;
    request.method = nullptr;
    request.uri = nullptr;
    request.version = nullptr;
    request.query = nullptr;
    request.user_name = nullptr;
    request.header_count = 0;
    conn->raw_uri.clear();
    conn->dispatched = false;
    conn->route = route_kind::none;
    conn->nonce_stale = false;
    conn->nonce_taken = false;
}

namespace {

// A coded body (the engine decodes none), lengths that disagree, or a head that reads more than one
// way (a proxy in front may have found a length where this parser found none) leave the body's end
// unknown. Taken as no length, the answer closes the connection and an upload gets 411, so no byte
// of the body can ever be read as a request of its own.
bool body_length_in_doubt(const connection* conn) {
    if (conn->head_ambiguous) return true;
    const http_request& request = conn->request;
    const char* first = nullptr;
    for (int i = 0; i < request.header_count; ++i) {
        const char* name = request.headers[i].name;
        if (compare_nocase(name, "Transfer-Encoding") == 0) return true;
        if (compare_nocase(name, "Content-Length") != 0) continue;
        if (first == nullptr) {
            first = request.headers[i].value;
        } else if (parse_leading_integer(first) != parse_leading_integer(request.headers[i].value)) {
            return true;
        }
    }
    return false;
}

// A length is decimal digits and nothing else (blanks after them aside): "+5", "0x23" or "0, 35"
// would each be read as some number by someone, and not the same one by everyone.
bool is_decimal_length(const char* value) {
    const char* p = value;
    while (*p >= '0' && *p <= '9') ++p;
    if (p == value) return false;
    while (*p == ' ') ++p;
    return *p == '\0';
}

bool lengths_are_numbers(const connection* conn) {
    const http_request& request = conn->request;
    for (int i = 0; i < request.header_count; ++i) {
        if (compare_nocase(request.headers[i].name, "Content-Length") == 0 &&
            !is_decimal_length(request.headers[i].value)) {
            return false;
        }
    }
    return true;
}

// Bytes that some readers take as a line break or as part of the line before, and others do not:
// a carriage return without its line feed, and a line that begins with a blank (an obsolete
// continuation, which this parser would merge into the next header's name).
bool head_reads_two_ways(const char* head, int length) {
    for (int i = 0; i < length; ++i) {
        if (head[i] == '\r' && (i + 1 >= length || head[i + 1] != '\n')) return true;
        if (head[i] == '\n' && i + 1 < length && head[i + 1] == ' ') return true;
    }
    return false;
}

// The length of the empty line at the start of the buffer (CR LF or LF), or 0.
int leading_empty_line(const connection* conn) {
    if (conn->io.data_len >= 1 && conn->io.buffer[0] == '\n') return 1;
    if (conn->io.data_len >= 2 && conn->io.buffer[0] == '\r' && conn->io.buffer[1] == '\n') return 2;
    return 0;
}

void set_error(char* error_text, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(error_text, request_error_text_size, format, args);
    va_end(args);
}

}  // namespace

connection_ptr new_connection(server_context* ctx) {
    connection_ptr conn(new (std::nothrow) connection());
    if (conn == nullptr) return nullptr;
    conn->server = ctx;
    conn->request.user_data = ctx->user_data;
    // An HTTP/1.1 request answers on the transport it was read from.
    transport& io = conn->io;
    io.server = ctx;
    io.endpoint.sock = invalid_socket;
    io.bytes_counted = &conn->bytes_sent;
    conn->sink = {&transport_answers, &io};
    conn->slot.conn = conn.get();
    conn->slot.io = &io;
    return conn;
}

connection_ptr allocate_connection(server_context* ctx) {
    connection_ptr conn = new_connection(ctx);
    if (conn != nullptr && !take_buffer(conn.get())) conn.reset();
    return conn;
}

void connection_deleter::operator()(connection* conn) const { free_connection(conn); }

void free_connection(connection* conn) {
    if (conn == nullptr) return;
    set_user_name(conn, nullptr);
    release_buffer(conn);
    delete conn;
}

bool take_buffer(connection* conn) { return transport_take_buffer(&conn->io); }

void release_buffer(connection* conn) {
    transport_release_buffer(&conn->io);
    conn->head_scanned = 0;
}

void set_user_name(connection* conn, const char* name) {
    delete[] conn->request.user_name;
    conn->request.user_name = name != nullptr ? duplicate_string(name).release() : nullptr;
}

head_end find_head_end(const char* bytes, int count) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes);
    for (int p = 0; p < count - 1; ++p) {
        unsigned char c = s[p];
        if (c < 128 && (c < 32 || c > 126) && c != '\r' && c != '\n') return {head_scan::forbidden_byte, 0};
        if (c == '\n') {
            if (s[p + 1] == '\n') return {head_scan::complete, p + 2};
            if (p + 2 < count && s[p + 1] == '\r' && s[p + 2] == '\n') return {head_scan::complete, p + 3};
        }
    }
    return {head_scan::incomplete, 0};
}

bool is_known_method(const char* method) {
    for (const char* known : known_methods) {
        if (std::strcmp(method, known) == 0) return true;
    }
    return false;
}

const char* find_header(const connection* conn, const char* name) {
    const http_request& request = conn->request;
    for (int i = 0; i < request.header_count; ++i) {
        if (compare_nocase(request.headers[i].name, name) == 0) return request.headers[i].value;
    }
    return nullptr;
}

void parse_header_lines(connection* conn, char* cursor) {
    http_request& request = conn->request;
    for (int i = 0; i < max_request_headers; ++i) {
        bool at_end = *cursor == '\0';
        char* name = split_token(&cursor, ":", " ", 0);
        char* value = split_token(&cursor, "\r\n", "\r\n", 0);
        if (*name == '\0') {
            // A line that starts with its colon ends the headers early: the rest go unseen.
            if (!at_end) conn->head_ambiguous = true;
            return;
        }
        // A line without a colon runs on into the next line, whose header is then lost in this name.
        if (std::strpbrk(name, "\r\n") != nullptr) conn->head_ambiguous = true;
        // "Content-Length : 5" is no header of that name here, but is one to lenient readers.
        if (name[std::strlen(name) - 1] == ' ') conn->head_status = 400;
        request.headers[request.header_count].name = name;
        request.headers[request.header_count].value = value;
        ++request.header_count;
    }
    // Headers past the table would go unseen, a length among them too.
    if (*cursor != '\0') conn->head_status = 431;
}

bool parse_request_head(connection* conn) {
    head_end end = find_head_end(conn->io.buffer, conn->io.data_len);
    if (end.found != head_scan::complete) return false;
    const int n = end.length;
    if (head_reads_two_ways(conn->io.buffer, n)) conn->head_ambiguous = true;
    conn->io.buffer[n - 1] = '\0';
    char* cursor = conn->io.buffer;
    while (*cursor == ' ' || *cursor == '\r' || *cursor == '\n') ++cursor;
    char* method = split_token(&cursor, " ", " ", 0);
    char* target = split_token(&cursor, " ", " ", 0);
    char* version = split_token(&cursor, "\r\n", "\r\n", 0);
    if (!is_known_method(method) || std::strncmp(version, "HTTP/", 5) != 0) return false;
    conn->request.method = method;
    conn->request.uri = target;
    conn->request.version = version + 5;
    conn->raw_uri.assign(target);
    parse_header_lines(conn, cursor);
    return true;
}

namespace {

// What the head in the buffer is, once reading ended (conn->outcome): true for a parsed request,
// false with an error text.
bool check_request_head(connection* conn, char* error_text) {
    error_text[0] = '\0';
    if (conn->outcome == head_outcome::too_large) {
        set_error(error_text, "%s", "Request Too Large");
    } else if (conn->outcome == head_outcome::closed) {
        set_error(error_text, "%s", "Client closed connection");
    } else if (!parse_request_head(conn)) {
        set_error(error_text, "Bad request: [%.*s]", conn->io.data_len, conn->io.buffer);
    } else {
        if (const char* length = find_header(conn, "Content-Length")) {
            conn->content_length = parse_leading_integer(length);
        } else {
            const char* method = conn->request.method;
            conn->content_length =
                (compare_nocase(method, "POST") == 0 || compare_nocase(method, "PUT") == 0) ? -1 : 0;
        }
        if (body_length_in_doubt(conn)) conn->content_length = -1;
        if (conn->head_status == 0 && !lengths_are_numbers(conn)) conn->head_status = 400;
    }
    return error_text[0] == '\0';
}

void refuse_head(connection* conn, char* error_text) {
    // Nothing after a refused head can be trusted to start a request.
    conn->content_length = -1;
    if (conn->head_status == 431) {
        set_error(error_text, "%s", "Too many headers");
        send_error_response(conn, closing::after, 431, "Request Header Fields Too Large", "%s", error_text);
    } else {
        set_error(error_text, "%s", lengths_are_numbers(conn) ? "Blank before a header's colon" : "Content-Length is not a number");
        send_error_response(conn, closing::after, 400, "Bad Request", "%s", error_text);
    }
}

// The checks of a parsed (or failed) head, then its error answer or its dispatch.
dispatch_outcome answer_request(connection* conn, bool head_ok, char* error_text) {
    if (!head_ok) {
        send_error_response(conn, closing::after, 500, "Server Error", "%s", error_text);
    } else if (conn->head_status != 0) {
        refuse_head(conn, error_text);
    } else if (conn->request.uri[0] != '/' && std::strcmp(conn->request.uri, "*") != 0) {
        set_error(error_text, "Invalid URI: [%s]", conn->request.uri);
        send_error_response(conn, 400, "Bad Request", "%s", error_text);
    } else if (std::strcmp(conn->request.version, "1.0") != 0 &&
               std::strcmp(conn->request.version, "1.1") != 0) {
        set_error(error_text, "Bad HTTP version: [%s]", conn->request.version);
        send_error_response(conn, 505, "Bad HTTP version", "%s", error_text);
    }
    if (error_text[0] != '\0') return answer_made(conn);
    conn->dispatched = true;
    conn->head_read_ms = steady_milliseconds();
    return dispatch_request(conn);
}

}  // namespace

bool skip_leading_empty_line(connection* conn) {
    int empty = leading_empty_line(conn);
    if (empty == 0) return false;
    conn->io.data_len -= empty;
    std::memmove(conn->io.buffer, conn->io.buffer + empty, static_cast<size_t>(conn->io.data_len));
    conn->head_scanned = 0;
    return true;
}

dispatch_outcome serve_buffered_request(connection* conn, head_outcome outcome) {
    char error_text[request_error_text_size];
    reset_request(conn);
    conn->outcome = outcome;
    conn->request_len = 0;
    if (outcome == head_outcome::complete) {
        head_end end = find_head_end(conn->io.buffer, conn->io.data_len);
        if (end.found == head_scan::complete) {
            conn->request_len = end.length;
        } else {
            conn->outcome = head_outcome::closed;
        }
    }
    dispatch_outcome done = answer_request(conn, check_request_head(conn, error_text), error_text);
    if (done == dispatch_outcome::answered || done == dispatch_outcome::sending) end_answer(conn);
    return done;
}

bool finish_request(connection* conn) {
    server_context* ctx = conn->server;
    if (conn->dispatched) {
        if (ctx->hooks.on_request_done != nullptr) ctx->hooks.on_request_done(conn, conn->response_status);
        write_access_log(conn);
    }
    set_user_name(conn, nullptr);

    // keep_alive_allowed also ends connections whose body has no length or is still in the socket.
    // The transport may have ended it too: a file body that came short, a spill file that took no more.
    bool keep = ctx->run_state == server_run_state::running && ctx->keep_alive_enabled && !conn->io.io_broken &&
                !conn->io.close_after_answer && keep_alive_allowed(conn);

    int discard_len = conn->io.data_len;
    if (conn->content_length >= 0 && conn->request_len > 0 &&
        conn->content_length < conn->io.data_len - conn->request_len) {
        discard_len = conn->request_len + static_cast<int>(conn->content_length);
    }
    if (conn->io.buffer != nullptr) {
        std::memmove(conn->io.buffer, conn->io.buffer + discard_len, static_cast<size_t>(conn->io.data_len - discard_len));
    }
    conn->io.data_len -= discard_len;
    conn->head_scanned = 0;
    return keep;
}

}  // namespace zelvio::engine
