// The hiding rules (see hidden_names.h): password files, hide patterns, stored variants, dot names
// and the long names behind 8.3 short names.
#include "engine/request/hidden_names.h"

#include <cstring>

#include "engine/context.h"
#include "engine/request/content_coding.h"
#include "engine/request/request.h"
#include "engine/text.h"
#include "platform/platform.h"

namespace zelvio::engine {

namespace {

constexpr char password_file_pattern[] = "**.htpasswd$";
constexpr size_t password_file_name_length = sizeof password_file_name - 1;

bool ends_with_password_file_name(const char* text) {
    size_t length = std::strlen(text);
    return length >= password_file_name_length &&
           compare_nocase(text + length - password_file_name_length, password_file_name) == 0;
}

// Where the file system ignores letter case, a pattern hides every spelling of what it names.
bool matches_hide_patterns(const char* patterns, const char* text, const name_facts& facts) {
    if (!facts.names_ignore_case) return match_glob(patterns, std::strlen(patterns), text) > 0;
    std::string folded_patterns(patterns), folded_text(text);
    for (std::string* folded : {&folded_patterns, &folded_text}) {
        for (char& c : *folded) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return match_glob(folded_patterns.c_str(), folded_patterns.size(), folded_text.c_str()) > 0;
}

// An 8.3 short name ("ENV~1" for ".env") reaches a dot name without a dot in the request.
bool short_name_reaches_dot_part(const connection* conn, const char* path, const name_facts& facts) {
    std::string long_form;
    if (!long_form_of_request(conn, path, &long_form, facts)) return true;  // too long to check: refused
    return !long_form.empty() && names_dot_part(long_form.c_str());
}

}  // namespace

bool is_password_file_name(const char* name) { return compare_nocase(name, password_file_name) == 0; }

bool last_name_is_password_file(const std::string& relative) {
    size_t slash = relative.rfind('/');
    return is_password_file_name(relative.c_str() + (slash == std::string::npos ? 0 : slash + 1));
}

bool is_hidden_path(const connection* conn, const char* text, const name_facts& facts) {
    if (facts.short_names) {
        // A file opens under its 8.3 short name as well ("HTPASS~1" for ".htpasswd"): the rules
        // apply to the long name too, and a long name too long to check counts as hidden.
        char long_form[max_path_length];
        long_name other_form = long_path_name(text, long_form, sizeof long_form);
        if (other_form == long_name::too_long) return true;
        if (other_form == long_name::other && is_hidden_path(conn, long_form, facts)) return true;
    }
    if (match_glob(password_file_pattern, sizeof password_file_pattern - 1, text) > 0) return true;
    if (ends_with_password_file_name(text)) return true;
    const char* patterns = option_value(conn->server, HIDE_FILES_PATTERNS);
    if (patterns == nullptr) return false;
    if (matches_hide_patterns(patterns, text, facts)) return true;
    // "NAME.EXT.br" is answered as NAME.EXT, decoded by the browser: a hidden NAME.EXT hides it.
    size_t inner = 0;
    char inner_text[max_path_length];
    if (coding_of_name(text, &inner) == nullptr) return false;
    if (inner >= sizeof inner_text) return true;
    std::memcpy(inner_text, text, inner);
    inner_text[inner] = '\0';
    return matches_hide_patterns(patterns, inner_text, facts);
}

bool names_dot_part(const char* uri) {
    static constexpr std::string_view well_known = ".well-known";
    bool first = true;
    for (const char* p = uri; *p != '\0'; ++p) {
        if (!is_path_separator(*p)) continue;
        const char* part = p + 1;
        size_t length = 0;
        while (part[length] != '\0' && !is_path_separator(part[length])) ++length;
        if (length == 0) continue;
        std::string_view name(part, length);
        if (is_dot_name(name) && !(first && name == well_known)) return true;
        first = false;
    }
    return false;
}

bool has_dot_name(std::string_view relative) {
    for (size_t at = 0; at < relative.size();) {
        size_t next = relative.find('/', at);
        if (is_dot_name(relative.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at))) {
            return true;
        }
        if (next == std::string_view::npos) break;
        at = next + 1;
    }
    return false;
}

bool dot_path_refused(const connection* conn, const char* path, const name_facts& facts) {
    if (conn->server->dotfiles_served || conn->request.uri == nullptr) return false;
    if (names_dot_part(conn->request.uri)) return true;
    return facts.short_names && path != nullptr && short_name_reaches_dot_part(conn, path, facts);
}

bool kept_from_listing(const connection* conn, const char* name, const name_facts& facts) {
    if (is_hidden_path(conn, name, facts)) return true;
    // Where an attribute hides names, a dot name is shown only where it is served.
    return is_dot_name(name) && (facts.dot_names_hidden || !conn->server->dotfiles_served);
}

std::string request_form_below_root(const char* long_form, const char* root_form) {
    size_t n = std::strlen(root_form);
    while (n > 0 && is_path_separator(root_form[n - 1])) --n;
    size_t below = n;
    for (size_t i = 0; i < n; ++i) {
        char a = long_form[i] == '\\' ? '/' : long_form[i];
        char b = root_form[i] == '\\' ? '/' : root_form[i];
        // Elsewhere than below the root's text: the whole form is what counts.
        if (a == '\0' || compare_nocase_n(&a, &b, 1) != 0) {
            below = 0;
            break;
        }
    }
    std::string out(long_form + below);
    for (char& c : out) {
        if (c == '\\') c = '/';
    }
    if (out.empty() || out[0] != '/') out.insert(out.begin(), '/');
    return out;
}

bool long_form_of_request(const connection* conn, const char* path, std::string* out, const name_facts& facts) {
    out->clear();
    if (!facts.short_names) return true;
    if (conn->request.uri == nullptr || std::strchr(conn->request.uri, '~') == nullptr) return true;
    char long_form[max_path_length];
    long_name other = long_path_name(path, long_form, sizeof long_form);
    if (other != long_name::other) return other == long_name::same;
    const char* root = option_value(conn->server, DOCUMENT_ROOT);
    char long_root[max_path_length];
    long_name root_other = long_path_name(root, long_root, sizeof long_root);
    if (root_other == long_name::too_long) return false;
    *out = request_form_below_root(long_form, root_other == long_name::other ? long_root : root);
    return true;
}

}  // namespace zelvio::engine
