// Plain HTTP on a TLS port: recognising it from the first bytes, and the redirect to https://.
#include "engine/security/plain_http_redirect.h"

#include <chrono>
#include <cstdio>

#include "engine/request/request.h"
#include "engine/text.h"
#include "platform/platform.h"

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

// The target as it goes into the Location: origin form kept, absolute form reduced to its path,
// anything else the root; bytes that a header must not carry raw are percent-encoded.
std::string location_target(std::string_view target) {
    if (!target.starts_with("/")) {
        size_t scheme = target.find("://");
        size_t path = scheme == std::string_view::npos ? std::string_view::npos : target.find('/', scheme + 3);
        target = path == std::string_view::npos ? std::string_view("/") : target.substr(path);
    }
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

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int peek(socket_handle sock, char* buffer, int size, int flags) {
#ifdef _WIN32
    return recv(sock, buffer, size, flags);
#else
    return static_cast<int>(recv(sock, buffer, static_cast<size_t>(size), flags));
#endif
}

}  // namespace

bool looks_like_plain_http(std::string_view first_bytes) {
    if (first_bytes.empty() || !is_capital(first_bytes[0])) return false;
    for (size_t i = 1; i < first_bytes.size() && i <= longest_method; ++i) {
        if (first_bytes[i] == ' ') return true;
        if (!is_capital(first_bytes[i])) return false;
    }
    return first_bytes.size() <= longest_method;
}

std::string https_redirect_answer(std::string_view head, std::string_view fallback_host, int port) {
    size_t line_end = head.find('\n');
    std::string_view line = trim(head.substr(0, line_end));
    size_t first_blank = line.find(' ');
    size_t second_blank = first_blank == std::string_view::npos ? first_blank : line.find(' ', first_blank + 1);
    if (first_blank == std::string_view::npos || second_blank == std::string_view::npos ||
        !looks_like_plain_http(line.substr(0, first_blank + 1)) || !line.substr(second_blank + 1).starts_with("HTTP/")) {
        return {};
    }
    std::string_view target = line.substr(first_blank + 1, second_blank - first_blank - 1);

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
    answer.append("\r\nContent-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");
    return answer;
}

bool answer_plain_http_on_tls_port(connection* conn) {
    if (conn->server->plain_http_redirect == 0 || conn->seam != nullptr) return false;
    const socket_handle sock = conn->endpoint.sock;
    char head[head_limit];
    int n = peek(sock, head, static_cast<int>(longest_method + 1), MSG_PEEK);
    if (n <= 0 || !looks_like_plain_http(std::string_view(head, static_cast<size_t>(n)))) return false;

    // Each peek shows what has arrived; exactly the bytes up to the end of the head are taken, so
    // nothing that follows it is ever read. The whole head must come within one time-out.
    const int timeout_ms = conn->server->request_timeout_ms;
    const int64_t deadline = now_ms() + (timeout_ms > 0 ? timeout_ms : 30000);
    int length = 0;
    while (length < head_limit) {
        int64_t left = deadline - now_ms();
        if (left <= 0) return true;
        set_receive_timeout(sock, static_cast<int>(left));
        int got = peek(sock, head + length, head_limit - length, MSG_PEEK);
        if (got <= 0) return true;
        int end = request_head_length(head, length + got);
        if (end < 0) return true;
        int take = end > 0 ? end - length : got;
        if (peek(sock, head + length, take, 0) != take) return true;
        length += take;
        if (end > 0) break;
    }
    if (length >= head_limit) return true;

    char local[20];
    ipv4_text(ntohl(conn->endpoint.local_address.sin_addr.s_addr), local, sizeof local);
    const std::string answer = https_redirect_answer(std::string_view(head, static_cast<size_t>(length)), local,
                                                     ntohs(conn->endpoint.local_address.sin_port));
#ifdef _WIN32
    constexpr int flags = 0;
#else
    constexpr int flags = MSG_NOSIGNAL;
#endif
    for (size_t sent = 0; sent < answer.size();) {
#ifdef _WIN32
        int done = send(sock, answer.data() + sent, static_cast<int>(answer.size() - sent), flags);
#else
        ssize_t done = send(sock, answer.data() + sent, answer.size() - sent, flags);
#endif
        if (done <= 0) break;
        sent += static_cast<size_t>(done);
    }
    return true;
}
