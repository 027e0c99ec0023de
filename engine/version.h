// The product version, shown in listing pages and in the launcher's help. The Windows build keeps
// its own, shorter number.
#pragma once

#include "platform/system.h"

namespace zelvio::engine {

inline constexpr const char* product_version = windows_build ? "1.21" : "1.21.2";

}  // namespace zelvio::engine
