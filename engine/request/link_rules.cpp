// Links below the document root: where a write would really land, which folder's password file
// guards what a link leads to, and the hiding rules applied to a link's real target.
#include "engine/request/link_rules.h"

#include <cstring>

#include "engine/context.h"
#include "engine/request/hidden_names.h"
#include "engine/request/request.h"
#include "engine/text.h"
#include "platform/path_rules.h"
#include "platform/platform.h"

namespace zelvio::engine {

namespace {

// Whether real lies at or below root; both are real paths with "/" separators.
bool at_or_below(const char* real, const char* root) {
    size_t n = std::strlen(root);
    while (n > 0 && root[n - 1] == '/') --n;
    // Where the file system ignores letter case, the real path keeps the names' own case.
    if (!same_name_prefix(real, root, n)) return false;
    return real[n] == '\0' || real[n] == '/';
}

}  // namespace

bool write_stays_inside_root(const connection* conn, const char* path) {
    const char* root = option_value(conn->server, DOCUMENT_ROOT);
    char root_real[max_path_length];
    if (root == nullptr || !real_path(root, root_real, sizeof root_real)) return false;

    char folder[max_path_length];
    copy_bounded(folder, path, sizeof folder);
    char real[max_path_length];
    for (;;) {
        char* slash = std::strrchr(folder, '/');
        if (slash == nullptr) return false;
        *slash = '\0';
        if (folder[0] == '\0') return at_or_below("/", root_real);
        if (real_path(folder, real, sizeof real)) return at_or_below(real, root_real);
    }
}

link_folder real_folder_through_links(const connection* conn, const char* path, bool is_folder, char* out, size_t size,
                                      const file_info* status) {
    const char* root = option_value(conn->server, DOCUMENT_ROOT);
    if (root == nullptr) return link_folder::none;
    size_t root_length = std::strlen(root);
    while (root_length > 0 && is_path_separator(root[root_length - 1])) --root_length;
    size_t length = std::strlen(path);
    if (length <= root_length || std::strncmp(path, root, root_length) != 0 || !is_path_separator(path[root_length]) ||
        length >= static_cast<size_t>(max_path_length)) {
        return link_folder::none;  // a path outside the root (a rewritten one) has only its own folders
    }

    // Most paths hold no link: one look at each part below the root tells.
    char prefix[max_path_length];
    std::memcpy(prefix, path, length + 1);
    bool linked = false;
    for (size_t i = root_length + 1; i <= length && !linked; ++i) {
        if (i < length && !is_path_separator(path[i])) continue;
        if (is_path_separator(path[i - 1])) continue;
        if (i == length && status != nullptr && status->is_not_link) break;
        prefix[i] = '\0';
        linked = is_link(prefix);
        prefix[i] = path[i];
    }
    if (!linked) return link_folder::none;

    // The real folder: that of the file a link leads to, or the nearest folder that exists.
    char real[max_path_length];
    bool found = false;
    if (!is_folder && real_path(path, real, sizeof real)) {
        char* slash = std::strrchr(real, '/');
        if (slash != nullptr) {
            *(slash == real ? slash + 1 : slash) = '\0';
            found = true;
        }
    }
    size_t cut = length;
    if (!found && !is_folder) {
        while (cut > root_length && !is_path_separator(path[cut - 1])) --cut;
        while (cut > root_length && is_path_separator(path[cut - 1])) --cut;
    }
    while (!found) {
        prefix[cut] = '\0';
        if (real_path(prefix, real, sizeof real)) {
            found = true;
            break;
        }
        if (cut <= root_length) return link_folder::cannot_tell;  // not even the root resolves
        while (cut > root_length && !is_path_separator(path[cut - 1])) --cut;
        while (cut > root_length && is_path_separator(path[cut - 1])) --cut;
    }

    char root_real[max_path_length];
    std::memcpy(prefix, root, root_length);
    prefix[root_length] = '\0';
    if (real_path(prefix, root_real, sizeof root_real) && at_or_below(real, root_real)) {
        size_t real_root_length = std::strlen(root_real);
        while (real_root_length > 0 && root_real[real_root_length - 1] == '/') --real_root_length;
        const char* rest = real + real_root_length;
        int n = std::snprintf(out, size, "%.*s%s", static_cast<int>(root_length), root, rest);
        return n >= 0 && static_cast<size_t>(n) < size ? link_folder::found : link_folder::cannot_tell;
    }
    int n = std::snprintf(out, size, "%s", real);
    return n >= 0 && static_cast<size_t>(n) < size ? link_folder::found : link_folder::cannot_tell;
}

bool link_target_hidden(const connection* conn, const char* path, const file_info* status) {
    if ((status != nullptr && status->is_not_link) || !is_link(path)) return false;
    char real[max_path_length];
    return !real_path(path, real, sizeof real) || is_hidden_path(conn, real);
}

}  // namespace zelvio::engine
