// The fallback page: apps built with a client-side router ask for routes that are no files, and
// only their page can answer them. Everything that names a file, another method, a hidden or
// reserved name keeps its 404, so a missing image or script still shows as missing.
#include "engine/request/fallback_page.h"

#include <cstring>
#include <string>

#include "engine/request/answer.h"
#include "engine/context.h"
#include "engine/file_access.h"
#include "engine/request/file_response.h"
#include "engine/request/hidden_names.h"
#include "engine/request/request.h"
#include "engine/security/digest_auth.h"
#include "engine/text.h"
#include "platform/path_rules.h"

namespace zelvio::engine {

namespace {

// The names of the server's own answers ("zelviotestingserver.events", ".console", ".setup"):
// nothing below them is an app's route, with their options off too.
constexpr char reserved_prefix[] = "zelviotestingserver.";
constexpr size_t reserved_prefix_length = sizeof reserved_prefix - 1;

bool is_blank_or_tab(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_blank_or_tab(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank_or_tab(text.back())) text.remove_suffix(1);
    return text;
}

bool equal_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && compare_nocase_n(a.data(), b.data(), a.size()) == 0;
}

// "q=0", "q=0.0" refuse; any other weight, or none, accepts.
bool weight_refuses(std::string_view parameters) {
    while (!parameters.empty()) {
        size_t cut = parameters.find(';');
        std::string_view parameter = trimmed(parameters.substr(0, cut));
        parameters = cut == std::string_view::npos ? std::string_view() : parameters.substr(cut + 1);
        size_t equals = parameter.find('=');
        if (equals == std::string_view::npos || !equal_nocase(trimmed(parameter.substr(0, equals)), "q")) continue;
        std::string_view weight = trimmed(parameter.substr(equals + 1));
        if (weight.empty() || weight[0] != '0') return false;
        for (size_t i = 1; i < weight.size(); ++i) {
            if (weight[i] != '.' && weight[i] != '0') return false;
        }
        return true;
    }
    return false;
}

bool has_reserved_part(const char* uri) {
    for (const char* part = uri; part != nullptr && *part != '\0';) {
        while (is_path_separator(*part)) ++part;
        if (compare_nocase_n(part, reserved_prefix, reserved_prefix_length) == 0) return true;
        while (*part != '\0' && !is_path_separator(*part)) ++part;
    }
    return false;
}

// A value that could name a file outside the root: a ".." part, or a drive or stream name.
bool leaves_root(std::string_view page) {
    if (page.find(':') != std::string_view::npos) return true;
    size_t start = 0;
    while (start <= page.size()) {
        size_t end = start;
        while (end < page.size() && !is_path_separator(page[end])) ++end;
        if (page.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

bool accept_names_html(std::string_view value) {
    while (!value.empty()) {
        size_t cut = value.find(',');
        std::string_view item = value.substr(0, cut);
        value = cut == std::string_view::npos ? std::string_view() : value.substr(cut + 1);
        size_t semicolon = item.find(';');
        std::string_view range = trimmed(item.substr(0, semicolon));
        if (!equal_nocase(range, "text/html")) continue;
        return semicolon == std::string_view::npos || !weight_refuses(item.substr(semicolon + 1));
    }
    return false;
}

bool last_name_has_extension(std::string_view uri) {
    size_t start = 0;
    for (size_t i = 0; i < uri.size(); ++i) {
        if (is_path_separator(uri[i])) start = i + 1;
    }
    return uri.substr(start).find('.') != std::string_view::npos;
}

bool set_up_fallback_page(server_context* ctx) {
    const char* page = option_value(ctx, FALLBACK_PAGE);
    if (page == nullptr || *page == '\0') return true;
    std::string_view relative = page;
    while (!relative.empty() && is_path_separator(relative.front())) relative.remove_prefix(1);
    std::string path = option_value(ctx, DOCUMENT_ROOT);
    while (!path.empty() && is_path_separator(path.back())) path.pop_back();
    path += '/';
    path += relative;
    file_info info{};
    const connection* conn = ctx->log_connection.get();
    if (relative.empty() || leaves_root(relative) || path.size() >= static_cast<size_t>(max_path_length) ||
        !file_status(conn, path.c_str(), &info) || info.is_directory) {
        log_server_error(ctx, "fallback page %s: no such file in the served folder", page);
        return false;
    }
    // A page the server would refuse by its own name is not handed out under another.
    if (is_hidden_path(conn, path.c_str()) || (!ctx->dotfiles_served && has_dot_name(relative))) {
        log_server_error(ctx, "fallback page %s: a hidden name is never served", page);
        return false;
    }
    ctx->fallback_path = path;
    return true;
}

bool wants_fallback_page(const connection* conn, const char* path) {
    if (conn->server->fallback_path.empty()) return false;
    const http_request& request = conn->request;
    if (std::strcmp(request.method, "GET") != 0 && std::strcmp(request.method, "HEAD") != 0) return false;
    if (last_name_has_extension(request.uri) || has_reserved_part(request.uri)) return false;
    const char* accept = find_header(conn, "Accept");
    if (accept == nullptr || !accept_names_html(accept)) return false;
    return !is_hidden_path(conn, path) && !dot_path_refused(conn, path);
}

void serve_fallback_page(connection* conn) {
    const char* path = conn->server->fallback_path.c_str();
    file_info info{};
    // Looked up again for every answer: the page changes while the app is being worked on.
    if (!file_status(conn, path, &info) || info.is_directory) {
        send_error_response(conn, 404, "Not Found", "%s", "File not found");
        return;
    }
    if (!authorize_request(conn, path, &info)) {
        send_auth_challenge(conn);
        return;
    }
    if (check_not_modified(conn, &info)) {
        send_error_response(conn, 304, "Not Modified", "%s", "");
        return;
    }
    serve_file(conn, path, &info);
}

}  // namespace zelvio::engine
