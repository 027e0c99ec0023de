// Links below the document root: where a write would really land, and the hiding rules applied
// to a link's real target.
#include "engine/request/link_rules.h"

#include <cstring>

#include "engine/context.h"
#include "engine/request/listing.h"
#include "engine/request/request.h"
#include "engine/text.h"
#include "platform/platform.h"

namespace zelvio::engine {

namespace {

// Whether real lies at or below root; both are real paths with "/" separators.
bool at_or_below(const char* real, const char* root) {
    size_t n = std::strlen(root);
    while (n > 0 && root[n - 1] == '/') --n;
#ifdef _WIN32
    // The file system ignores letter case; the real path keeps the names' own case.
    if (compare_nocase_n(real, root, n) != 0) return false;
#else
    if (std::strncmp(real, root, n) != 0) return false;
#endif
    return real[n] == '\0' || real[n] == '/';
}

}  // namespace

int write_stays_inside_root(const connection* conn, const char* path) {
    const char* root = option_value(conn->server, DOCUMENT_ROOT);
    char root_real[max_path_length];
    if (root == nullptr || !real_path(root, root_real, sizeof root_real)) return 0;

    char folder[max_path_length];
    copy_bounded(folder, path, sizeof folder);
    char real[max_path_length];
    for (;;) {
        char* slash = std::strrchr(folder, '/');
        if (slash == nullptr) return 0;
        *slash = '\0';
        if (folder[0] == '\0') return at_or_below("/", root_real) ? 1 : 0;
        if (real_path(folder, real, sizeof real)) return at_or_below(real, root_real) ? 1 : 0;
    }
}

bool link_target_hidden(const connection* conn, const char* path) {
    if (!is_link(path)) return false;
    char real[max_path_length];
    return !real_path(path, real, sizeof real) || is_hidden_path(conn, real);
}

}  // namespace zelvio::engine
