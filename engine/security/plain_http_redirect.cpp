// Plain HTTP on a TLS port: recognising it from the first bytes, and the redirect to https://.
#include "engine/security/plain_http_redirect.h"

#include <cstdio>

#include "engine/request/answer.h"
#include "engine/request/request.h"
#include "engine/security/tls.h"
#include "engine/text.h"
#include "platform/platform.h"

namespace zelvio::engine {

namespace {

constexpr size_t longest_method = 16;
// A browser's head is a few hundred bytes; a longer one is not worth a redirect.
constexpr int head_limit = 8192;

bool is_capital(char c) { return c >= 'A' && c <= 'Z'; }

bool is_host_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// The host part of a Host value (its port dropped), or "" when it is not a plain name, an IPv4
// address or a bracketed IPv6 address: anything else could smuggle text into the Location.
std::string_view host_of(std::string_view value) {
    value = trim(value);
    if (!value.empty() && value.front() == '[') {
        size_t close = value.find(']');
        if (close == std::string_view::npos || close < 2) return {};
        for (char c : value.substr(1, close - 1)) {
            if (!(c == ':' || c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
                return {};
            }
        }
        return value.substr(0, close + 1);
    }
    std::string_view host = value.substr(0, value.find(':'));
    if (host.empty() || host.size() > 253) return {};
    for (char c : host) {
        if (!is_host_character(c)) return {};
    }
    return host;
}

// A target in absolute form reduced to its path; anything else not in origin form is the root.
std::string_view origin_form(std::string_view target) {
    if (target.starts_with("/")) return target;
    size_t scheme = target.find("://");
    size_t path = scheme == std::string_view::npos ? std::string_view::npos : target.find('/', scheme + 3);
    return path == std::string_view::npos ? std::string_view("/") : target.substr(path);
}

// The target as it goes into the Location: origin form kept, absolute form reduced to its path,
// anything else the root; bytes that a header must not carry raw are percent-encoded.
std::string location_target(std::string_view target) {
    target = origin_form(target);
    std::string out;
    for (char c : target) {
        unsigned char b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7f) {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", b);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

// The request line's method and target, or false when the head does not begin with one.
bool request_line(std::string_view head, std::string_view* method, std::string_view* target) {
    std::string_view line = trim(head.substr(0, head.find('\n')));
    size_t first_blank = line.find(' ');
    size_t second_blank = first_blank == std::string_view::npos ? first_blank : line.find(' ', first_blank + 1);
    if (first_blank == std::string_view::npos || second_blank == std::string_view::npos ||
        !looks_like_plain_http(line.substr(0, first_blank + 1)) || !line.substr(second_blank + 1).starts_with("HTTP/")) {
        return false;
    }
    *method = line.substr(0, first_blank);
    *target = line.substr(first_blank + 1, second_blank - first_blank - 1);
    return true;
}

}  // namespace

std::string request_path(std::string_view head, std::string* method) {
    std::string_view verb, target;
    if (!request_line(head, &verb, &target)) return {};
    if (method != nullptr) *method = std::string(verb);
    std::string_view path = origin_form(target);
    return std::string(path.substr(0, path.find_first_of("?#")));
}

std::string plain_page_answer(std::string_view method, std::string_view content_type, std::string_view body,
                              std::string_view extra_headers) {
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: ";
    answer.append(content_type);
    answer.append("\r\nContent-Length: ").append(std::to_string(body.size()));
    answer.append("\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n");
    answer.append(extra_headers);
    answer.append("\r\n");
    if (method != "HEAD") answer.append(body);
    return answer;
}

bool looks_like_plain_http(std::string_view first_bytes) {
    if (first_bytes.empty() || !is_capital(first_bytes[0])) return false;
    for (size_t i = 1; i < first_bytes.size() && i <= longest_method; ++i) {
        if (first_bytes[i] == ' ') return true;
        if (!is_capital(first_bytes[i])) return false;
    }
    return first_bytes.size() <= longest_method;
}

std::string https_redirect_answer(std::string_view head, std::string_view fallback_host, int port,
                                  std::string_view extra_headers) {
    size_t line_end = head.find('\n');
    std::string_view method, target;
    if (!request_line(head, &method, &target)) return {};

    std::string_view host;
    for (size_t at = line_end; at != std::string_view::npos && at + 1 < head.size();) {
        size_t next = head.find('\n', at + 1);
        std::string_view header = head.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
        size_t colon = header.find(':');
        if (colon != std::string_view::npos && compare_nocase(std::string(header.substr(0, colon)).c_str(), "Host") == 0) {
            host = host_of(header.substr(colon + 1));
            break;
        }
        at = next;
    }
    if (host.empty()) host = fallback_host;

    std::string answer = "HTTP/1.1 301 Moved Permanently\r\nLocation: https://";
    answer.append(host);
    if (port != 443) answer.append(":").append(std::to_string(port));
    answer.append(location_target(target));
    // Not kept by the browser: the same port may serve plain HTTP in a later run.
    answer.append("\r\nContent-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n");
    answer.append(extra_headers);
    answer.append("\r\n");
    return answer;
}

plain_http_step step_plain_http_on_tls_port(connection* conn) {
    if (conn->server->plain_http_redirect == 0 || conn->io.seam != nullptr || conn->io.plain_http == first_bytes::tls) {
        return plain_http_step::not_http;
    }
    const socket_handle sock = conn->io.endpoint.sock;
    if (conn->io.plain_http == first_bytes::unseen) {
        char first[longest_method + 1];
        int64_t n = peek_at_socket(sock, first, static_cast<int>(sizeof first));
        if (n == io_would_block) return plain_http_step::waiting;
        if (n <= 0) return plain_http_step::failed;
        if (!looks_like_plain_http(std::string_view(first, static_cast<size_t>(n)))) {
            conn->io.plain_http = first_bytes::tls;
            return plain_http_step::not_http;
        }
        conn->io.plain_http = first_bytes::plain_head;
        if (!take_buffer(conn)) return plain_http_step::failed;
        conn->io.data_len = 0;
    }
    // Each peek shows what has arrived; exactly the bytes up to the end of the head are taken, so
    // nothing that follows it is ever read. The handshake's deadline bounds the whole head.
    int room = (head_limit < conn->io.buf_size ? head_limit : conn->io.buf_size) - conn->io.data_len;
    if (room <= 0) return plain_http_step::failed;
    int64_t got = peek_at_socket(sock, conn->io.buffer + conn->io.data_len, room);
    if (got == io_would_block) return plain_http_step::waiting;
    if (got <= 0) return plain_http_step::failed;
    head_end head = find_head_end(conn->io.buffer, conn->io.data_len + static_cast<int>(got));
    if (head.found == head_scan::forbidden_byte) return plain_http_step::failed;
    const bool complete = head.found == head_scan::complete;
    int take = complete ? head.length - conn->io.data_len : static_cast<int>(got);
    if (receive_from_socket(sock, conn->io.buffer + conn->io.data_len, take) != take) return plain_http_step::failed;
    conn->io.data_len += take;
    if (!complete) return conn->io.data_len < head_limit ? plain_http_step::waiting : plain_http_step::failed;
    const int end = head.length;

    socklen_t length = sizeof conn->io.endpoint.local_address;
    getsockname(sock, reinterpret_cast<sockaddr*>(&conn->io.endpoint.local_address), &length);
    char local[20];
    ipv4_text(ntohl(conn->io.endpoint.local_address.sin_addr.s_addr), local, sizeof local);
    const std::string_view whole_head(conn->io.buffer, static_cast<size_t>(end));
    std::string answer;
    // A page of the embedding program (the HTTPS set-up for phones) answers its few paths.
    if (conn->server->hooks.on_plain_http_request != nullptr) {
        std::string method;
        const std::string path = request_path(whole_head, &method);
        const char* content_type = "application/octet-stream";
        size_t size = 0;
        const char* body = method == "GET" || method == "HEAD"
                               ? conn->server->hooks.on_plain_http_request(path.c_str(), &content_type, &size)
                               : nullptr;
        if (body != nullptr) {
            answer = plain_page_answer(method, content_type, std::string_view(body, size), conn->server->extra_headers);
        }
    }
    if (answer.empty()) {
        answer = https_redirect_answer(whole_head, local, ntohs(conn->io.endpoint.local_address.sin_port),
                                       conn->server->extra_headers);
    }
    if (answer.empty()) return plain_http_step::failed;
    // From here the connection speaks plain text, and ends after this answer.
    end_tls_connection(&conn->io);
    reset_request(conn);
    conn->io.data_len = 0;
    end_connection_after_answer(conn);
    send_data(conn, answer.data(), static_cast<int64_t>(answer.size()));
    return plain_http_step::answered;
}

}  // namespace zelvio::engine
