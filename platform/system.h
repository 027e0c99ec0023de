// Which system this build is for, as a constant, so that what differs is decided in ordinary code
// and both branches compile everywhere: the name facts of path_rules.h, the version text, the
// conventions of user_files.h.
#pragma once

namespace zelvio {

#ifdef _WIN32
inline constexpr bool windows_build = true;
#else
inline constexpr bool windows_build = false;
#endif
#ifdef __APPLE__
inline constexpr bool macos_build = true;
#else
inline constexpr bool macos_build = false;
#endif

// The command that opens an address in the user's browser (start_program takes Windows' "start"
// as that).
inline constexpr const char* browser_open_command = windows_build ? "start" : macos_build ? "open" : "xdg-open";

}  // namespace zelvio
