// A plain HTTP request that reaches a TLS port (someone typed "http://" out of habit) is answered
// with a redirect to the same target over https:// instead of a handshake that can only fail.
#pragma once

#include <string>
#include <string_view>

namespace zelvio::engine {

struct connection;

// Whether the first bytes of a connection are the start of an HTTP request line: a method in
// capital letters followed by a blank, or only capital letters so far. A TLS record starts with
// its content type (20..24), which is never a letter.
bool looks_like_plain_http(std::string_view first_bytes);

// The whole 301 answer to a request head (request line and headers, up to the empty line): the
// same target on https://, the host of the Host header (or fallback_host when it has none that
// can be used), and the port the request came to (left out when it is 443). Empty when the head
// does not begin with a request line; then nothing is answered. extra_headers ("Name: value\r\n"
// lines) go into it as into every other answer.
std::string https_redirect_answer(std::string_view head, std::string_view fallback_host, int port,
                                  std::string_view extra_headers = {});

// The whole 200 answer for a page that a hook gives for plain HTTP on the TLS port: not kept
// (the page may change with the next run), closing the connection, no body for HEAD.
std::string plain_page_answer(std::string_view method, std::string_view content_type, std::string_view body,
                              std::string_view extra_headers = {});
// The path part of a request head's target (origin or absolute form), without its query; empty
// when the head does not begin with a request line.
std::string request_path(std::string_view head, std::string* method);

// One step, never waiting, for a connection to a TLS port whose server redirects plain HTTP: when
// its first bytes look like HTTP, its head (and nothing after it) is read as it arrives, and the
// redirect is sent, or the page the on_plain_http_request hook gives for its path (answered: what the socket did not take waits as any answer's bytes do, and the
// connection closes after it). not_http: the handshake goes on.
enum class plain_http_step { not_http, waiting, answered, failed };
plain_http_step step_plain_http_on_tls_port(connection* conn);

}  // namespace zelvio::engine
