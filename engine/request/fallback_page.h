// The fallback page of an app that routes on the client: a reload on "/settings/profile" asks the
// server for a path only the app's script knows, and gets the app's page instead of a 404.
#pragma once

#include <string_view>

namespace zelvio::engine {

struct connection;
struct server_context;

// Reads fallback_page (a path relative to the root) at start; false, with the reason logged, when
// it names no file.
bool set_up_fallback_page(server_context* ctx);

// Whether a request whose path (mapped to path) names nothing gets the fallback page: a GET or HEAD
// for a name without an extension, asked for by a browser that takes HTML, and not a hidden or
// reserved path.
bool wants_fallback_page(const connection* conn, const char* path);

// Answers with the fallback page (its type and validators, or 304), or with the challenge of the
// password file that guards the page itself.
void serve_fallback_page(connection* conn);

// Pure parts, for tests: whether an Accept value takes text/html by name with a weight above 0,
// and whether the last name of a decoded path has an extension.
bool accept_names_html(std::string_view value);
bool last_name_has_extension(std::string_view uri);

}  // namespace zelvio::engine
