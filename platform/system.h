// Which system this build is for, as a constant, so that what differs is decided in ordinary code
// and both branches compile everywhere: the name facts of path_rules.h, the version text.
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

}  // namespace zelvio
