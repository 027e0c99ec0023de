// Links below the document root. Reading follows them, as users make them on purpose (an asset
// folder linked into a site is served as if it lay there). Writing is never led out of the root
// by one, and a link cannot show a hidden file under another name.
#pragma once

#include <cstddef>

#include "platform/platform.h"

namespace zelvio::engine {

struct connection;

// True when the folder that holds (or would hold) path lies, every link resolved, at or below the
// document root's real path. For a folder still to be made, its nearest existing folder decides.
bool write_stays_inside_root(const connection* conn, const char* path);

// Where the password files that guard path are looked for when a link lies on its way below the
// document root (path itself included): the real folder it lies in (path itself when is_folder),
// or the nearest existing folder above, written under the document root's own text when it lies
// below the root's real path: found with out set; none when no link lies on the way (path's own
// folders decide); cannot_tell when that folder cannot be named (its name does not fit, or not
// even the root resolves). A status of path that saw it is no link spares asking that again.
enum class link_folder { none, found, cannot_tell };
link_folder real_folder_through_links(const connection* conn, const char* path, bool is_folder, char* out, size_t size,
                                      const file_info* status = nullptr);

// True when the last component of path is a link whose real target the hiding rules cover, or
// whose target cannot be resolved. status as above.
bool link_target_hidden(const connection* conn, const char* path, const file_info* status = nullptr);

}  // namespace zelvio::engine
