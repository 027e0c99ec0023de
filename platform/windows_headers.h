// The system's header for the files that call the Windows API directly: trimmed to the core (no old
// socket header, which would clash with winsock2.h) and without the min and max macros, which would
// break std::min and std::max. Nothing on other systems.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <windows.h>
#endif
