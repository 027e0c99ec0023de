// The console as a terminal: whether standard output shows colours, and writing the QR code,
// which needs characters beyond the console's code page on Windows.
#pragma once

#include <string>

struct qr_code;

// True when standard output is a terminal that takes colour sequences (on Windows, once virtual
// terminal processing could be switched on); never for a file or a pipe. Decided once.
bool terminal_colours();

// Prints the code at the current position of standard output (flushed before and after): on a
// terminal black on white whatever its theme, otherwise as plain half blocks.
void print_qr(const qr_code& code);
