// Request dispatch: the target is split from its query, decoded and cleaned in place, mapped under
// the document root, and walked through a fixed chain of decisions until one answers it.
#include "engine/request/dispatch.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "engine/file_access.h"
#include "engine/reload/live_reload.h"
#include "engine/reload/page_console.h"
#include "engine/request/answer.h"
#include "engine/request/fallback_page.h"
#include "engine/request/file_response.h"
#include "engine/request/hidden_names.h"
#include "engine/request/link_rules.h"
#include "engine/request/listing.h"
#include "engine/request/request.h"
#include "engine/request/webdav.h"
#include "engine/security/digest_auth.h"
#include "engine/text.h"
#include "platform/path_rules.h"

namespace zelvio::engine {

namespace {

constexpr int host_buffer_size = 1025;

// A step that can block (a body to receive, a folder to read) is left to a worker: the route is
// kept on the connection, and the worker carries on with resume_dispatch.
dispatch_outcome hand_over(connection* conn, route_kind kind, const char* path, const file_info* info) {
    conn->route = kind;
    conn->route_path.assign(path);
    conn->route_info = info != nullptr ? *info : file_info{};
    return dispatch_outcome::worker;
}

// The longest path text the path buffer takes.
constexpr size_t longest_path = static_cast<size_t>(max_path_length) - 2;

// Writes into the path buffer only what fits whole: a path cut short names another file (cut
// after "a.txt", "a.txt.bak" would be "a.txt"). False, and an empty path, when it does not fit.
bool whole_path(char* path, std::string_view first, const char* rest) {
    fixed_text out(path, longest_path + 1);
    if (out.put(first).put(rest).finish() >= 0) return true;
    path[0] = '\0';
    return false;
}

}  // namespace

void clean_uri(char* text) {
    char* out = text;
    const char* in = text;
    while (*in != '\0') {
        char c = *in++;
        *out++ = c;
        if (is_path_separator(c)) {
            for (;;) {
                if (is_path_separator(*in)) {
                    ++in;
                } else if (in[0] == '.' && in[1] == '.') {
                    in += 2;
                } else if (in[0] == '.' && (in[1] == '\0' || is_path_separator(in[1]))) {
                    // "/./" names the same folder, but would dodge rules that compare the start
                    // of the URI (protect_uri, url_rewrite_patterns).
                    in += 1;
                } else {
                    break;
                }
            }
        }
    }
    *out = '\0';
}

bool map_uri_to_path(connection* conn, char* path, file_info* info) {
    const server_context* ctx = conn->server;
    const char* uri = conn->request.uri;
    *info = file_info{};
    if (uri[0] != '/') {
        // "*" names no file; appended to the root it would name a sibling of the root.
        return whole_path(path, option_value(ctx, DOCUMENT_ROOT), "");
    }
    if (!whole_path(path, option_value(ctx, DOCUMENT_ROOT), uri)) return false;

    text_span pattern, replacement;
    for (const char* list = option_value(ctx, URL_REWRITE_PATTERNS);
         (list = next_list_entry(list, &pattern, &replacement)) != nullptr;) {
        int matched = match_glob(pattern.data(), pattern.size(), uri);
        if (matched > 0) {
            if (!whole_path(path, std::string_view(replacement.data() != nullptr ? replacement.data() : "", replacement.size()),
                            uri + matched)) {
                return false;
            }
            break;
        }
    }

    if (file_status(conn, path, info)) return true;

    // Script-name split: "/x.php/more" is served from "x.php" when the pattern names scripts.
    const char* cgi_pattern = option_value(ctx, CGI_PATTERN);
    size_t path_length = std::strlen(path);
    if (cgi_pattern == nullptr || *cgi_pattern == '\0' || path_length < 3) return true;
    size_t pattern_length = std::strlen(cgi_pattern);
    for (char* p = path + path_length - 1; p > path + 1; --p) {
        if (*p != '/') continue;
        *p = '\0';
        if (match_glob(cgi_pattern, pattern_length, path) > 0) {
            file_info candidate{};
            if (file_status(conn, path, &candidate)) {
                *info = candidate;
                return true;
            }
        }
        *p = '/';
    }
    return true;
}

bool find_index_file(connection* conn, char* path, file_info* info) {
    size_t n = std::strlen(path);
    while (n > 0 && path[n - 1] == '/') --n;
    path[n] = '/';
    size_t room = static_cast<size_t>(max_path_length - 2) - n;
    text_span name;
    for (const char* list = option_value(conn->server, INDEX_FILES);
         (list = next_list_entry(list, &name, nullptr)) != nullptr;) {
        // An empty item would name the folder itself; only a file can be the index.
        if (name.empty() || name.size() > room) continue;
        std::memcpy(path + n + 1, name.data(), name.size());
        path[n + 1 + name.size()] = '\0';
        file_info candidate{};
        if (file_status(conn, path, &candidate) && !candidate.is_directory) {
            *info = candidate;
            return true;
        }
    }
    path[n] = '\0';
    return false;
}

int first_tls_listener(const server_context* ctx) {
    for (size_t i = 0; i < ctx->listeners.size(); ++i) {
        if (ctx->listeners[i].is_tls) return static_cast<int>(i);
    }
    return -1;
}

void send_tls_redirect(connection* conn, int index) {
    // The address the client reached; asked for here only, as no other answer needs it.
    socklen_t local_length = sizeof conn->io.endpoint.local_address;
    if (conn->io.endpoint.sock != invalid_socket) {
        getsockname(conn->io.endpoint.sock, reinterpret_cast<sockaddr*>(&conn->io.endpoint.local_address), &local_length);
    }
    char host[host_buffer_size] = "";
    const char* host_header = find_header(conn, "Host");
    if (host_header == nullptr || std::sscanf(host_header, "%1024[^:]", host) != 1) {
        ipv4_text(ntohl(conn->io.endpoint.local_address.sin_addr.s_addr), host, sizeof host);
    }
    // The host comes from the client: only a plain host name or address is written back.
    for (char* p = host; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c <= ' ' || c == 127 || c == '/' || c == '\\' || c == '?' || c == '#' || c == '@') {
            ipv4_text(ntohl(conn->io.endpoint.local_address.sin_addr.s_addr), host, sizeof host);
            break;
        }
    }
    char location[raw_uri_size];
    percent_encode_path(conn->request.uri, location, sizeof location);
    conn->response_status = 302;
    // No length: the answer ends with the connection.
    send_formatted(conn, closing::after, "HTTP/1.1 302 Found\r\nLocation: https://%s:%d%s\r\n%s\r\n", host,
                   ntohs(conn->server->listeners[static_cast<size_t>(index)].local_address.sin_port), location,
                   conn->server->extra_headers.c_str());
}

bool is_write_method(const connection* conn) {
    const char* method = conn->request.method;
    return method != nullptr && (std::strcmp(method, "PUT") == 0 || std::strcmp(method, "DELETE") == 0);
}

namespace {

// The chain of decisions; an answer made on the way is reported as answered.
dispatch_outcome decide(connection* conn) {
    http_request& request = conn->request;
    server_context* ctx = conn->server;

    if (char* question = std::strchr(request.uri, '?')) {
        *question = '\0';
        request.query = question + 1;
    } else {
        request.query = nullptr;
    }
    size_t length = std::strlen(request.uri);
    percent_decode(request.uri, length, request.uri, length + 1);
    clean_uri(request.uri);

    // Nothing is looked up, read, written or removed under a path that could only be had cut.
    if (std::strlen(request.uri) > longest_path) {
        send_error_response(conn, 414, "URI Too Long", "%s", "URI too long");
        return dispatch_outcome::answered;
    }
    char path[max_path_length];
    file_info info{};
    if (!map_uri_to_path(conn, path, &info)) {
        send_error_response(conn, 404, "Not Found", "%s", "File not found");
        return dispatch_outcome::answered;
    }

    if (!conn->io.endpoint.is_tls && conn->io.endpoint.redirect_to_tls) {
        int index = first_tls_listener(ctx);
        if (index >= 0) {
            send_tls_redirect(conn, index);
            return dispatch_outcome::answered;
        }
    }
    bool write_method = is_write_method(conn);
    // The status of the mapped path is known already, but for "*", which maps to the root unasked.
    if (!write_method && !authorize_request(conn, path, request.uri[0] == '/' ? &info : nullptr)) {
        send_auth_challenge(conn);
        return dispatch_outcome::answered;
    }
    if (ctx->hooks.on_request != nullptr && ctx->hooks.on_request(conn) != 0) return dispatch_outcome::answered;
    if (ctx->reload != nullptr && is_change_stream_request(conn)) {
        open_change_stream(conn, path);
        return dispatch_outcome::stream;
    }
    if (ctx->console_level != 0 && is_console_request(conn)) {
        return answer_console_request(conn) ? dispatch_outcome::batch : dispatch_outcome::answered;
    }
    if (std::strcmp(request.method, "OPTIONS") == 0) {
        conn->response_status = 200;
        // No length: the answer ends with the connection.
        send_formatted(conn, closing::after, "HTTP/1.1 200 OK\r\nAllow: GET, POST, HEAD, CONNECT, PUT, DELETE, OPTIONS\r\nDAV: 1\r\n%s\r\n",
                       ctx->extra_headers.c_str());
        return dispatch_outcome::answered;
    }
    if (write_method) {
        bool put = std::strcmp(request.method, "PUT") == 0;
        if (!authorize_write(conn)) {
            send_auth_challenge(conn);
            return dispatch_outcome::answered;
        }
        return hand_over(conn, put ? route_kind::put : route_kind::remove, path, nullptr);
    }
    // A route of an app that routes on the client: no file, so its page answers.
    if (!file_exists(info) && wants_fallback_page(conn, path)) {
        serve_fallback_page(conn);
        return dispatch_outcome::answered;
    }
    if (!file_exists(info) || is_hidden_path(conn, path) || dot_path_refused(conn, path) ||
        (info.memory_data == nullptr && link_target_hidden(conn, path, &info))) {
        send_error_response(conn, 404, "Not Found", "%s", "File not found");
        return dispatch_outcome::answered;
    }
    size_t uri_length = std::strlen(request.uri);
    if (info.is_directory && (uri_length == 0 || request.uri[uri_length - 1] != '/')) {
        char location[raw_uri_size];
        percent_encode_path(request.uri, location, sizeof location);
        conn->response_status = 301;
        // No length: the answer ends with the connection.
        send_formatted(conn, closing::after, "HTTP/1.1 301 Moved Permanently\r\nLocation: %s/\r\n%s\r\n", location,
                       ctx->extra_headers.c_str());
        return dispatch_outcome::answered;
    }
    if (std::strcmp(request.method, "PROPFIND") == 0) {
        return hand_over(conn, route_kind::propfind, path, &info);
    }
    if (info.is_directory) {
        bool index = find_index_file(conn, path, &info);
        if (index && info.memory_data == nullptr && link_target_hidden(conn, path, &info)) {
            send_error_response(conn, 404, "Not Found", "%s", "File not found");
            return dispatch_outcome::answered;
        }
        // The folder's login was checked; an index file linked in from elsewhere has its own.
        if (index && info.memory_data == nullptr && is_link(path) && !authorize_request(conn, path, &info)) {
            send_auth_challenge(conn);
            return dispatch_outcome::answered;
        }
        if (!index) {
            if (ctx->listing_enabled) return hand_over(conn, route_kind::listing, path, nullptr);
            send_error_response(conn, 403, "Directory Listing Denied", "Directory listing denied");
            return dispatch_outcome::answered;
        }
    }
    if (check_not_modified(conn, &info)) {
        send_error_response(conn, 304, "Not Modified", "%s", "");
        return dispatch_outcome::answered;
    }
    serve_file(conn, path, &info);
    return dispatch_outcome::answered;
}

}  // namespace

dispatch_outcome answer_made(const connection* conn) {
    return answer_in_flight(conn) ? dispatch_outcome::sending : dispatch_outcome::answered;
}

dispatch_outcome dispatch_request(connection* conn) {
    dispatch_outcome outcome = decide(conn);
    return outcome == dispatch_outcome::answered ? answer_made(conn) : outcome;
}

dispatch_outcome resume_dispatch(connection* conn) {
    const char* path = conn->route_path.c_str();
    switch (conn->route) {
        case route_kind::put: handle_put(conn, path); break;
        case route_kind::remove: handle_delete(conn, path); break;
        case route_kind::propfind: handle_propfind(conn, &conn->route_info, path); break;
        case route_kind::listing: send_directory_listing(conn, path); break;
        case route_kind::none: break;
    }
    conn->route = route_kind::none;
    return answer_made(conn);
}

}  // namespace zelvio::engine
