// Which names the server never shows nor serves: password files, the hide patterns (and a stored
// compressed variant of a hidden name), and paths with a part that begins with "." other than
// /.well-known/. Listing, dispatch, WebDAV, the password search, links and live reload all ask
// here; the watchers, which cannot include the engine, share the dot rule through
// platform/path_rules.h (is_dot_name), which this module builds on.
#pragma once

#include <string>
#include <string_view>

#include "platform/path_rules.h"

namespace zelvio::engine {

struct connection;

// The name of the password file that guards its folder.
inline constexpr char password_file_name[] = ".htpasswd";

// Whether name (one name, no folder) is the password file's, in any letter case.
bool is_password_file_name(const char* name);
// The same for the last name of a path relative to the root, "/" between its names.
bool last_name_is_password_file(const std::string& relative);

// Whether text (a name or a path) is covered by the hiding rules: it ends with the password file's
// name in any letter case (case-insensitive file systems would serve ".HTPASSWD" otherwise), or a
// hide pattern matches it or the name of which it is a stored variant ("NAME.EXT.br"). Where short
// names exist, the rules apply to the long name too, and one too long to check counts as hidden.
bool is_hidden_path(const connection* conn, const char* text, const name_facts& facts = system_names);

// Whether a decoded, cleaned request path has a part that begins with "." (".env", ".git/"), other
// than a first part ".well-known", where app and asset links are looked for.
bool names_dot_part(const char* uri);

// Whether a path relative to the root, "/" between its names, has any name that begins with ".".
bool has_dot_name(std::string_view relative);

// Whether the request's path (mapped to path) is one of those and the server does not serve them
// (serve_dotfiles). Where short names exist, a short name that reaches one counts too.
bool dot_path_refused(const connection* conn, const char* path, const name_facts& facts = system_names);

// Whether a folder entry's name keeps it out of a listing and PROPFIND: the hiding rules, and a dot
// name where the system hides by the dot (elsewhere an attribute hides, and a dot name is listed
// where it is served).
bool kept_from_listing(const connection* conn, const char* name, const name_facts& facts = system_names);

// Where a request whose target holds an 8.3 short name ("ENV~1" for ".env", "PRIVAT~1") really
// leads: the long form of its path (mapped to path) below the root, "/" between names, as a target
// would name it. Empty when the target names nothing short (always, where no short names exist);
// false when the long form cannot be told (too long), which callers take as refused.
bool long_form_of_request(const connection* conn, const char* path, std::string* out,
                          const name_facts& facts = system_names);

// The part of long_form (a full path) below root_form, "/" between names and "/" first; the whole
// form when it does not lie below the root's text. Both use either separator; letter case is
// ignored, as on the systems that have short names.
std::string request_form_below_root(const char* long_form, const char* root_form);

}  // namespace zelvio::engine
