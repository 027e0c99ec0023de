// Versions of the linked nghttp2 and zlib (see library_versions.h).
#include "engine/security/library_versions.h"

#include <nghttp2/nghttp2.h>
#include <zlib.h>

namespace zelvio::engine {

std::string third_party_versions() {
    return std::string("nghttp2 ") + nghttp2_version(0)->version_str + ", zlib " + zlibVersion();
}

std::string third_party_problem() {
    // nghttp2 answers null when it is older than the version asked for.
    if (nghttp2_version(NGHTTP2_VERSION_NUM) == nullptr) {
        return std::string("nghttp2 ") + nghttp2_version(0)->version_str + " is older than " NGHTTP2_VERSION
               ", which this program was built with";
    }
    // zlib's interface changes with its first digit.
    if (zlibVersion()[0] != ZLIB_VERSION[0]) {
        return std::string("zlib ") + zlibVersion() + " does not match " ZLIB_VERSION
               ", which this program was built with";
    }
    return "";
}

}  // namespace zelvio::engine
