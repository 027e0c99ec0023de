// Name rules of file systems: what differs between the systems, stated as facts (name_facts), the
// separator and dot-name rules, and the Windows rules (device names, stream names, names that
// Windows quietly rewrites, the separator form of paths handed to the wide-character API). Plain
// functions without any system call, so that every build compiles and tests every branch.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/system.h"

namespace zelvio {

// What differs between the systems' file names. Rules that depend on it take the facts as a value
// (system_names, this build's, by default), so that both branches compile and are tested on every
// system.
struct name_facts {
    bool backslash_separates;  // "\" separates names in a file path, as "/" does
    bool names_ignore_case;    // the file system takes "A" and "a" for one name
    bool short_names;          // 8.3 short names ("HTPASS~1") reach a file under a second name
    bool dot_names_hidden;     // a leading "." is how the system hides a name (else an attribute does)
};
inline constexpr name_facts posix_names{false, false, false, true};
inline constexpr name_facts windows_names{true, true, true, false};
// macOS volumes ignore letter case unless made otherwise: a rule must hold for every spelling.
inline constexpr name_facts macos_names{false, true, false, true};
inline constexpr name_facts system_names = windows_build ? windows_names : macos_build ? macos_names : posix_names;

// "/" or "\": request paths and Windows paths take either as a separator.
inline bool is_path_separator(char c) { return c == '/' || c == '\\'; }

// A separator of a file path on a system with these facts: "/", and "\" where it separates too.
inline bool is_file_path_separator(char c, const name_facts& facts = system_names) {
    return facts.backslash_separates ? is_path_separator(c) : c == '/';
}

// A path as the system writes it, for people to read: "/" becomes "\" where "\" separates.
std::string system_path_text(const std::string& path, const name_facts& facts = system_names);

// Whether the first n bytes of a and b name the same thing on a system with these facts (ASCII
// case ignored where the file system ignores it).
bool same_name_prefix(const char* a, const char* b, size_t n, const name_facts& facts = system_names);

// A name that begins with ".": hidden by convention (".git", ".env", editors' swap files). The
// server hides such names; the watchers do not watch them.
inline bool is_dot_name(std::string_view name) { return !name.empty() && name[0] == '.'; }

// One path segment (no separators) that Windows resolves to a device instead of a file: CON, PRN,
// AUX, NUL, CONIN$, CONOUT$, COM0-COM9, LPT0-LPT9 (and COM/LPT with a superscript 1-3), in any
// case, with or without an extension, with blanks before the extension.
bool windows_reserved_name(const char* segment);

// A decoded request path that must never reach the Windows file system: ":" anywhere (alternate
// data streams such as "::$DATA") or a reserved device name in any segment ("/" and "\" separate).
// A null path counts as unsafe.
bool windows_unsafe_path(const char* uri_path);

// The last name of the path (trailing separators ignored) does not end in "." or a blank, so
// Windows cannot strip it into the name of another file. Null or empty paths fail.
bool windows_trailing_name_ok(const char* path);

// The separator form of a path for the wide-character API: "/" becomes "\", and after a separator
// at any position but the first, directly following separators are dropped (a leading pair, as in
// a network path, stays). Writes into out (size bytes, terminated). False, with out empty, when the
// path does not fit completely: a cut path would name another file.
bool windows_path_text(const char* path, char* out, size_t size);

// A full path: a drive letter, ":" and a separator, a network path ("\\server\share"), or an
// extended-length path ("\\?\..."); either separator. Anything else depends on a current folder.
bool windows_absolute_path(const char* path);

// The extended-length form of a full path: "C:\a" gives "\\?\C:\a", "\\host\share\a" gives
// "\\?\UNC\host\share\a" (either separator in, "\" out). The system takes such a path as it stands,
// up to 32767 units, and rewrites no name in it, so "." and ".." segments are resolved here as the
// system would have done, never above the drive or the share; a trailing separator stays. A path
// that is extended-length already keeps its names (its separators become "\"). False, with out
// empty, for a path that is not full and for the device namespace ("\\.\").
bool windows_extended_path(const char* path, std::string* out);

// Where ":" and device names are checked in a full path: after a drive prefix ("C:" or "//?/C:",
// either separator), which is the only place a colon belongs.
const char* windows_path_after_drive(const char* path);

}  // namespace zelvio
