// Digest authentication against password files: which file protects a request, reading its lines,
// matching the Authorization header against them, and the 401 challenge.
#include "engine/security/digest_auth.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "engine/file_access.h"
#include "engine/request/answer.h"
#include "engine/request/hidden_names.h"
#include "engine/request/link_rules.h"
#include "engine/request/request.h"
#include "engine/text.h"
#include "platform/path_rules.h"

namespace zelvio::engine {

namespace {

constexpr int password_line_size = 256;  // a line is read as at most 255 bytes

// Hands out the lines of a password file one at a time, from its stream or its memory content.
class line_reader {
public:
    explicit line_reader(const file_info* file) : file_(file) {}

    // False at the end of the content.
    bool next(char line[password_line_size]) {
        if (file_->memory_data != nullptr) return next_from_memory(line);
        if (file_->stream == nullptr) return false;
        // The rest of a longer line comes back as the next line.
        return std::fgets(line, password_line_size, file_->stream) != nullptr;
    }

private:
    bool next_from_memory(char line[password_line_size]) {
        size_t size = file_->size > 0 ? static_cast<size_t>(file_->size) : 0;
        if (offset_ >= size) return false;
        const char* start = file_->memory_data + offset_;
        size_t left = size - offset_;
        const void* feed = std::memchr(start, '\n', left);
        size_t length = feed != nullptr ? static_cast<size_t>(static_cast<const char*>(feed) - start) : left;
        // The rest of a longer line is skipped: the next line starts after its line feed.
        size_t kept = length < password_line_size - 1 ? length : password_line_size - 1;
        std::memcpy(line, start, kept);
        line[kept] = '\0';
        offset_ += feed != nullptr ? length + 1 : length;
        return true;
    }

    const file_info* file_;
    size_t offset_ = 0;
};

// A folder's password file: taken (opened, or named), none there (not reported), or a name that does
// not fit a path. A cut name would be some other file, and taking it as missing would leave the folder
// open, so that folder counts as guarded by a file nobody can present.
enum class folder_password : uint8_t { taken, none, name_too_long };

// folder[0..length) + "/.htpasswd" when it exists and take(name) accepts it.
template <typename Take>
folder_password take_folder_password_file(connection* conn, const char* folder, size_t length, Take take) {
    char name[max_path_length];
    fixed_text out(name, sizeof name);
    if (out.put(std::string_view(folder, length)).put("/").put(password_file_name).finish() < 0) {
        return folder_password::name_too_long;
    }
    // Most folders have none: a status query answers that without setting up a stdio stream.
    file_info probe{};
    if (!file_status(conn, name, &probe) || probe.is_directory) return folder_password::none;
    return take(name) ? folder_password::taken : folder_password::none;
}

// Folders are cut at the file system's separators: where "\" separates names too, a folder must not
// escape its parent's password file by it.

// The length of root without trailing separators, so that "/srv/site/" and "/srv/site" agree.
size_t root_length(const char* root) {
    size_t n = root != nullptr ? std::strlen(root) : 0;
    while (n > 0 && is_file_path_separator(root[n - 1])) --n;
    return n;
}

// Whether folder[0..length) lies strictly inside the document root.
bool below_root(const char* folder, size_t length, const char* root, size_t root_len) {
    return root != nullptr && length > root_len && std::strncmp(folder, root, root_len) == 0 &&
           is_file_path_separator(folder[root_len]);
}

// Opens file_name as a password file; logs "Can't open" when that fails.
bool open_named_password_file(connection* conn, text_span file_name, file_info* info) {
    char name[max_path_length];
    const char* text = file_name.data() != nullptr ? file_name.data() : "";
    if (file_name.size() >= sizeof name) {
        format_bounded(conn, name, sizeof name, "%.*s", static_cast<int>(sizeof name - 1), text);
        log_error(conn, "Can't open %s: %s", name, std::strerror(ENAMETOOLONG));
        return false;
    }
    std::memcpy(name, text, file_name.size());
    name[file_name.size()] = '\0';
    if (!open_file(conn, name, "r", info)) {
        log_error(conn, "Can't open %s: %s", name, system_error_text());
        return false;
    }
    return true;
}

// A protect_uri prefix test. Where file systems ignore letter case, "/PRIVATE/x" names the same
// file as "/private/x" and must be protected alike.
bool uri_starts_with(const char* uri, text_span prefix) { return same_name_prefix(uri, prefix.data(), prefix.size()); }

enum class protect_uri_match { none, found, unusable };

// The first protect_uri entry whose prefix the request's target starts with. Where 8.3 short names
// exist, one ("/PRIVAT~1/x") names the same file as its long name, so the long form of the target
// is matched as well; one that cannot be told matches nothing safely, so it is unusable.
protect_uri_match find_protect_uri(connection* conn, const char* uri, const char* path, text_span* file_name) {
    std::string long_uri;
    if (path != nullptr && !long_form_of_request(conn, path, &long_uri)) return protect_uri_match::unusable;
    size_t uri_length = std::strlen(uri);
    text_span prefix;
    for (const char* list = option_value(conn->server, PROTECT_URI);
         (list = next_list_entry(list, &prefix, file_name)) != nullptr;) {
        if (prefix.size() == 0) return protect_uri_match::found;
        if (prefix.size() <= uri_length && uri_starts_with(uri, prefix)) return protect_uri_match::found;
        if (prefix.size() <= long_uri.size() && uri_starts_with(long_uri.c_str(), prefix)) {
            return protect_uri_match::found;
        }
    }
    return protect_uri_match::none;
}

// Defined with the search below.
bool check_real_folder_password(connection* conn, const char* path, const file_info* status);

}  // namespace

bool authorize_request(connection* conn, const char* path, const file_info* status) {
    const char* uri = conn->request.uri != nullptr ? conn->request.uri : "";
    opened_file file;

    // Only the first matching item counts.
    text_span file_name;
    switch (find_protect_uri(conn, uri, path, &file_name)) {
        case protect_uri_match::unusable: return false;
        case protect_uri_match::found:
            if (!open_named_password_file(conn, file_name, &file.info)) return false;
            return check_credentials(conn, &file.info);
        case protect_uri_match::none: break;
    }

    if (!open_password_file(conn, path, &file.info, status)) return false;
    bool passed = file.has_content() ? check_credentials(conn, &file.info) : true;
    return passed && check_real_folder_password(conn, path, status);
}

namespace {

// Whether path names a folder, by the status the caller has or by asking.
bool names_folder(connection* conn, const char* path, const file_info* status) {
    file_info asked{};
    return status != nullptr ? file_exists(*status) && status->is_directory
                             : file_status(conn, path, &asked) && asked.is_directory;
}

// The nearest folder password file that take(name) accepts, from folder[0..length) up to the
// document root: taken, none, or a name too long to look for. A folder outside the root (a
// rewritten path) has only its own file.
template <typename Take>
folder_password take_password_file_upwards(connection* conn, const char* folder, size_t length, Take take) {
    const char* root = option_value(conn->server, DOCUMENT_ROOT);
    size_t root_len = root_length(root);
    for (;;) {
        folder_password found = take_folder_password_file(conn, folder, length, take);
        if (found != folder_password::none) return found;
        if (!below_root(folder, length, root, root_len)) return folder_password::none;
        while (length > root_len && !is_file_path_separator(folder[length - 1])) --length;
        while (length > root_len && is_file_path_separator(folder[length - 1])) --length;
    }
}

// The nearest folder password file of path that take(name) accepts, from path's folder up to the
// document root: taken, none, or a name too long to look for.
template <typename Take>
folder_password take_nearest_password_file(connection* conn, const char* path, const file_info* status, Take take) {
    // The folder of the request: the path itself when it is a folder, else the part before its
    // last separator (a separator at the very start does not count).
    size_t length = std::strlen(path);
    if (!names_folder(conn, path, status)) {
        size_t cut = length;
        while (cut > 1 && !is_file_path_separator(path[cut - 1])) --cut;
        length = cut > 1 ? cut - 1 : 0;
    }
    while (length > 0 && is_file_path_separator(path[length - 1])) --length;
    return take_password_file_upwards(conn, path, length, take);
}

// The same from the folder that a link on path's way really leads to: none when no link lies on
// the way. A file linked in from a protected folder is guarded by that folder's file too.
template <typename Take>
folder_password take_real_folder_password_file(connection* conn, const char* path, const file_info* status,
                                               Take take) {
    char folder[max_path_length];
    switch (real_folder_through_links(conn, path, names_folder(conn, path, status), folder, sizeof folder, status)) {
        case link_folder::cannot_tell: return folder_password::name_too_long;
        case link_folder::none: return folder_password::none;
        case link_folder::found: break;
    }
    size_t length = std::strlen(folder);
    while (length > 0 && is_file_path_separator(folder[length - 1])) --length;
    return take_password_file_upwards(conn, folder, length, take);
}

// Whether name is the file that path's own folders take (found there by another way).
bool is_own_password_file(connection* conn, const char* path, const file_info* status, const std::string& name) {
    std::string own;
    auto name_own = [&own](const char* found) {
        own = found;
        return true;
    };
    if (take_nearest_password_file(conn, path, status, name_own) != folder_password::taken) return false;
    if (own == name) return true;
    char own_real[max_path_length];
    char found_real[max_path_length];
    return real_path(own.c_str(), own_real, sizeof own_real) && real_path(name.c_str(), found_real, sizeof found_real) &&
           std::strcmp(own_real, found_real) == 0;
}

// The name of the password file of path's real folder when a link lies on the way and it is another
// file than that of path's own folders; empty when there is none, false for a name too long to
// look for.
bool other_real_folder_password_file(connection* conn, const char* path, const file_info* status,
                                     std::string* name) {
    name->clear();
    auto name_it = [name](const char* found) {
        *name = found;
        return true;
    };
    folder_password real = take_real_folder_password_file(conn, path, status, name_it);
    if (real == folder_password::name_too_long) return false;
    if (real == folder_password::taken && is_own_password_file(conn, path, status, *name)) name->clear();
    return true;
}

// After the check of path's own folders: the password file of the folder a link leads to, if it is
// another one, must accept the same credentials. True when it does or there is none.
bool check_real_folder_password(connection* conn, const char* path, const file_info* status) {
    if (option_value(conn->server, GLOBAL_AUTH_FILE) != nullptr || path == nullptr) return true;
    opened_file file;
    std::string name;
    // As on the own way up, a file that cannot be opened is passed over.
    auto open_it = [conn, &file, &name](const char* found) {
        if (!open_file(conn, found, "r", &file.info)) return false;
        name = found;
        return true;
    };
    folder_password real = take_real_folder_password_file(conn, path, status, open_it);
    if (real == folder_password::name_too_long) return false;
    if (real == folder_password::none || !file.has_content()) return true;
    return is_own_password_file(conn, path, status, name) || check_credentials(conn, &file.info);
}

}  // namespace

bool open_password_file(connection* conn, const char* path, file_info* info, const file_info* status) {
    if (const char* global_file = option_value(conn->server, GLOBAL_AUTH_FILE)) {
        if (!open_file(conn, global_file, "r", info)) {
            log_error(conn, "fopen(%s): %s", global_file, system_error_text());
            return false;
        }
        return true;
    }
    if (path == nullptr) return true;
    auto open_it = [conn, info](const char* name) { return open_file(conn, name, "r", info); };
    return take_nearest_password_file(conn, path, status, open_it) != folder_password::name_too_long;
}

std::string guarding_password_file(connection* conn, const char* uri, const char* path) {
    text_span file_name;
    switch (find_protect_uri(conn, uri, path, &file_name)) {
        case protect_uri_match::unusable: return std::string("unusable ") + path;
        case protect_uri_match::found:
            return "protect_uri " + std::string(file_name.data() != nullptr ? file_name.data() : "", file_name.size());
        case protect_uri_match::none: break;
    }
    if (const char* global_file = option_value(conn->server, GLOBAL_AUTH_FILE)) return "global " + std::string(global_file);
    std::string guard;
    auto name_it = [&guard](const char* name) {
        guard = name;
        return true;
    };
    // A folder whose file cannot be looked for is closed to every login, and so to every stream.
    std::string real;
    if (take_nearest_password_file(conn, path, nullptr, name_it) == folder_password::name_too_long ||
        !other_real_folder_password_file(conn, path, nullptr, &real)) {
        return std::string("unusable ") + path;
    }
    // Both files guard a path that a link leads into a protected folder.
    if (!real.empty()) guard += guard.empty() ? real : "\n" + real;
    return guard;
}

bool authorize_write(connection* conn) {
    const char* file_name = option_value(conn->server, PUT_DELETE_AUTH_FILE);
    if (file_name == nullptr) return false;
    opened_file file;
    if (!open_file(conn, file_name, "r", &file.info)) return false;
    return check_credentials(conn, &file.info);
}

bool check_credentials(connection* conn, file_info* password_file) {
    char header[digest_header_size];
    digest_credentials credentials{};
    if (!parse_digest_header(conn, header, &credentials)) return false;
    // The credentials must have been made for this request.
    if (credentials.uri == nullptr || conn->raw_uri != credentials.uri) return false;
    uint32_t count = parse_nonce_count(credentials.nc);
    if (count == 0) return false;

    const char* domain = option_value(conn->server, AUTHENTICATION_DOMAIN);
    if (domain == nullptr) return false;
    char line[password_line_size];
    char user[password_line_size];
    char realm[password_line_size];
    char ha1[password_line_size];
    line_reader reader(password_file);
    while (reader.next(line)) {
        if (!parse_password_line(line, user, realm, ha1, password_line_size)) continue;
        if (std::strcmp(user, credentials.user) != 0 || std::strcmp(realm, domain) != 0) continue;
        // The first line for this user and realm decides.
        if (!check_digest_response(conn->request.method, ha1, credentials.uri, credentials.nonce, credentials.nc,
                                   credentials.cnonce, credentials.qop, credentials.response)) {
            return false;
        }
        // The password was right: only a nonce of this server's, used with a count not seen before,
        // lets it in. Otherwise the client is told to take a fresh nonce, which a browser does
        // without asking its user again; a captured request sent again gets no further than that.
        // A request that more than one password file guards (a link, an index file) takes its
        // count once, at the first file.
        if (conn->nonce_taken) return true;
        if (take_nonce(conn->server, credentials.nonce, count)) {
            conn->nonce_taken = true;
            return true;
        }
        conn->nonce_stale = true;
        return false;
    }
    return false;
}

bool parse_digest_header(connection* conn, char* buffer, digest_credentials* credentials) {
    *credentials = digest_credentials{};
    const char* value = find_header(conn, "Authorization");
    if (value == nullptr || compare_nocase_n(value, "Digest ", 7) != 0) return false;
    copy_bounded(buffer, value + 7, digest_header_size);
    parse_digest_parameters(buffer, credentials);
    if (credentials->user == nullptr) return false;
    // Kept for the access log, whatever the password check says.
    set_user_name(conn, credentials->user);
    return true;
}

void send_auth_challenge(connection* conn) {
    conn->response_status = 401;
    // Without keep-alive the answer stays as it always was and ends the connection; with it, the
    // client learns whether it may send its credentials on the same connection.
    const char* connection_header = "";
    if (conn->server->keep_alive_enabled) {
        connection_header = keep_alive_allowed(conn) ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    }
    send_formatted(conn,
                   "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n%sWWW-Authenticate: Digest qop=\"auth\", "
                   "realm=\"%s\", nonce=\"%" PRIu64 "\"%s\r\n%s\r\n",
                   connection_header, option_value(conn->server, AUTHENTICATION_DOMAIN), issue_nonce(conn->server),
                   conn->nonce_stale ? ", stale=true" : "", conn->server->extra_headers.c_str());
}

}  // namespace zelvio::engine
