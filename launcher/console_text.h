// Texts for the console: the Windows console shows bytes in its output code page, not UTF-8, and
// paths with backslashes.
#pragma once

#include <string>
#include <string_view>

// The UTF-8 text as the console shows it: on Windows converted to the console's output code page
// (characters it lacks become its replacement character); elsewhere unchanged.
std::string to_console_text(const std::string& utf8);

// Text for one console line: control characters, which would break it, become "?".
std::string one_line(std::string_view text);

// A path as the system writes it: on Windows with "\" separators; elsewhere unchanged.
std::string shown_path(const std::string& path);
