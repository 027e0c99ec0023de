// The libraries of others that the engine links: nghttp2 (HTTP/2) and zlib (compression).
#pragma once

#include <string>

namespace zelvio::engine {

// "nghttp2 X, zlib Y": the versions of the libraries linked into this program.
std::string third_party_versions();

// Why the linked libraries cannot serve, or "" when they can. Where they are shared libraries, the
// system's copy may be older than the headers the program was built with.
std::string third_party_problem();

}  // namespace zelvio::engine
