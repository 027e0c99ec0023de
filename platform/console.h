// The console behind standard output. A POSIX terminal takes UTF-8 and colour sequences through
// stdout. A Windows console takes text as wide characters, and before Windows 10 colours only as
// text attributes; every console text there needs characters beyond the console's code page. The
// rules for the older console are plain functions, compiled and tested on every system.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelvio {

// True when standard output takes colour sequences: POSIX a terminal whose TERM is not "dumb",
// Windows a console once virtual terminal processing could be switched on. Never for a file or a
// pipe. Decided once.
bool console_takes_colours();

// Writes UTF-8 text to a Windows console as wide characters, line feeds as CR LF, colour sequences
// to a virtual terminal console as they are and to an older console as its text attributes; what
// went through stdout before stays before. False, with nothing written, where standard output is
// no Windows console (POSIX, a file, a pipe): the caller writes the bytes through stdout.
bool write_to_console(const std::string& utf8);

// Writes each line of the UTF-8 text black on bright white through an older Windows console's
// attributes, each line end in the console's own colours. False, with nothing written, where
// standard output is no such console.
bool write_lines_black_on_white(const std::string& utf8);

// The UTF-8 text as the console shows it: on Windows in the console's output code page (characters
// it lacks become its replacement character); elsewhere unchanged.
std::string console_code_page_text(const std::string& utf8);

#ifdef _WIN32
// The conversion for a given code page (0 = the system's ANSI code page). Never fails: text that
// cannot be converted at all comes back with every non-ASCII byte as "?".
std::string text_in_code_page(const std::string& utf8, unsigned code_page);
#endif

// An older Windows console's text attributes: foreground blue, green, red and intensity in the low
// four bits, the background's in the next four.
inline constexpr uint16_t console_foreground_intensity = 0x0008;
inline constexpr uint16_t console_black_on_bright_white = 0x00F0;

// The attributes for the parameters of a colour sequence ("33" of "\x1b[33m", "1;31", "0"), given
// the console's own attributes and those in force: what the sequences of the request log and the QR
// code become on an older console.
uint16_t legacy_console_attributes(const std::wstring& parameters, uint16_t original, uint16_t current);

// Line feeds as the C runtime's text mode writes them: each "\n" not already after "\r" gets one.
std::wstring with_cr_lf(const std::wstring& text);

// A text as an older console writes it: runs of plain text, each colour sequence ("\x1b[" digits
// and ";" then "m") as its parameters. An escape character that starts no colour sequence is left
// out and the text after it stays.
struct console_run {
    bool is_colour;
    std::wstring text;  // the plain text, or the colour sequence's parameters
};
std::vector<console_run> console_runs(const std::wstring& text);

}  // namespace zelvio
