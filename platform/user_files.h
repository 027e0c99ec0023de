// Files a program keeps for its user (a certificate and its key, say): where the system's
// conventions put them, and keeping them where no other account can change them. Whoever else can
// write to such a folder could swap in a certificate whose key they know.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/system.h"

namespace zelvio {

// Where a user's programs keep their settings: Windows the roaming profile folder (APPDATA); macOS
// "Library/Application Support" in the home folder; elsewhere XDG_CONFIG_HOME, or ".config" in the
// home folder.
enum class settings_convention { xdg, macos, windows };
inline constexpr settings_convention system_settings_convention =
    windows_build ? settings_convention::windows : macos_build ? settings_convention::macos : settings_convention::xdg;

// The folder `name` in the settings folder of the convention, "/" separating, found through
// `environment` (a variable's value, empty when unset). Relative POSIX values are ignored, as the
// base directory rules have it. Empty when the environment names no base.
std::string configuration_folder(const std::string& name, settings_convention convention,
                                 const std::function<std::string(const char*)>& environment);
// The same for this system, from the process's environment.
std::string configuration_folder(const std::string& name);

// Makes the folder where it is missing and checks that it can hold kept files: empty when it can,
// otherwise why not. POSIX: the folders above it are made as any program would; it is made
// private, must be a folder of this account's that no other can write to, and lie in one that
// others cannot write to (unless the sticky bit stops them). Windows: the user's profile folders
// belong to the user; their access lists are left as they are.
std::string use_private_folder(const std::string& folder);

// A kept file's bytes into out, true when it is usable: at most `largest` bytes and, on POSIX, a
// plain file of this account's, reached through no link, and for a secret readable by no one else.
bool read_kept_file(const std::string& path, bool secret, size_t largest, std::string* out);

// Writes the file anew, whole or not at all: through a temporary file beside it (written out to the
// disk on POSIX, private there for a secret) renamed over it. Empty when done, otherwise why not.
std::string write_kept_file(const std::string& path, const std::string& text, bool secret);

// An exclusive lock on the file at path (made where missing), held while the object lives; the
// system lets go of it when the program ends, however it ends. Waits for another holder. Without
// the file nothing is locked and the caller goes on as it would alone.
class file_lock {
public:
    explicit file_lock(const std::string& path);
    ~file_lock();
    file_lock(const file_lock&) = delete;
    file_lock& operator=(const file_lock&) = delete;

private:
    intptr_t handle_ = -1;  // a descriptor, or a Windows handle
};

}  // namespace zelvio
