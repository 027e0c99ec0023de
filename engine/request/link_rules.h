// Links below the document root. Reading follows them, as users make them on purpose (an asset
// folder linked into a site is served as if it lay there). Writing is never led out of the root
// by one, and a link cannot show a hidden file under another name.
#pragma once

namespace zelvio::engine {

struct connection;

// 1 when the folder that holds (or would hold) path lies, every link resolved, at or below the
// document root's real path. For a folder still to be made, its nearest existing folder decides.
int write_stays_inside_root(const connection* conn, const char* path);

// True when the last component of path is a link whose real target the hiding rules cover, or
// whose target cannot be resolved.
bool link_target_hidden(const connection* conn, const char* path);

}  // namespace zelvio::engine
