// The console as a terminal: whether standard output shows colours, and writing to it. On
// Windows every console text needs characters beyond the console's code page, the QR code's
// blocks and the names of folders alike.
#pragma once

#include <string>

struct qr_code;

// True when standard output is a terminal that takes colour sequences (on Windows, once virtual
// terminal processing could be switched on); never for a file or a pipe. Decided once.
bool terminal_colours();

// Prints the code at the current position of standard output (flushed before and after): on a
// terminal black on white whatever its theme, otherwise as plain half blocks.
void print_qr(const qr_code& code);

// Writes UTF-8 text to standard output, whole. On a Windows console as wide characters, line feeds
// as CR LF, colour sequences ("\x1b[33m" ... "\x1b[0m") to a virtual-terminal console as they are
// and to an older console as its text attributes. Everywhere else (POSIX, a file, a pipe) through
// stdout as before: the bytes of to_console_text, or the UTF-8 bytes themselves when the text has
// always gone out unconverted (in_code_page false). Lines from several threads never mix.
void console_write(const std::string& utf8, bool in_code_page = true);
// printf-style, then console_write.
#if defined(__MINGW32__)
void console_printf(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
#elif defined(__GNUC__)
void console_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
#else
void console_printf(const char* format, ...);
#endif
