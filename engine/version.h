// The product version, shown in listing pages and in the launcher's help. The Windows build keeps
// its own, shorter number.
#pragma once

namespace zelvio::engine {

#ifdef _WIN32
inline constexpr char product_version[] = "1.21";
#else
inline constexpr char product_version[] = "1.21.2";
#endif

}  // namespace zelvio::engine
