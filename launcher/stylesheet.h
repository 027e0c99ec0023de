// The listing page's stylesheet, built in and served from memory through the on_open_file hook.
#pragma once

#include <cstddef>

#include "engine/server.h"

inline constexpr const char* stylesheet_name = "zelviotestingserver.css";
inline constexpr const char* stylesheet_url = "/zelviotestingserver.css";

extern const char* const builtin_stylesheet;
extern const size_t builtin_stylesheet_length;

// The on_open_file hook: the stylesheet for "/zelviotestingserver.css", else null.
const char* serve_stylesheet(const connection* conn, const char* path, size_t* size_out);
// The hook's decision for one request: which text to hand out for path, or null to let the engine
// go to the disk. On a hit its length goes to size_out.
const char* choose_stylesheet(const http_request* request, const char* path, size_t* size_out);
// The variant for Firefox 21 and later: every "-moz-" blanked out; made once, thread-safe.
const char* firefox_stylesheet();
