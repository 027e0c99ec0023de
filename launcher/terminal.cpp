// Colours, the QR code and text on the console (see terminal.h).
#include "launcher/terminal.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "launcher/console_text.h"
#include "launcher/qr_code.h"
#include "platform/console.h"

namespace {

// Lines from the request log's thread and the main thread never mix.
std::mutex& console_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

bool terminal_colours() { return zelvio::console_takes_colours(); }

void console_write(const std::string& utf8, bool in_code_page) {
    std::lock_guard<std::mutex> guard(console_lock());
    if (zelvio::write_to_console(utf8)) return;
    std::fputs(in_code_page ? to_console_text(utf8).c_str() : utf8.c_str(), stdout);
}

void print_qr(const qr_code& code) {
    std::fflush(stdout);
    const bool colours = terminal_colours();
    const std::string drawn = draw_qr(code, colours);
    bool written = false;
    if (!colours) {
        // An older console shows it black on bright white through its attributes.
        std::lock_guard<std::mutex> guard(console_lock());
        written = zelvio::write_lines_black_on_white(drawn);
    }
    // Half blocks, which no code page holds: UTF-8 where no console takes them as they are.
    if (!written) console_write(drawn, false);
    std::fflush(stdout);
}

void console_printf(const char* format, ...) {
    char small[512];
    va_list arguments;
    va_start(arguments, format);
    int length = std::vsnprintf(small, sizeof small, format, arguments);
    va_end(arguments);
    if (length < 0) return;
    if (static_cast<size_t>(length) < sizeof small) {
        console_write(small);
        return;
    }
    std::string text(static_cast<size_t>(length) + 1, '\0');
    va_start(arguments, format);
    std::vsnprintf(text.data(), text.size(), format, arguments);
    va_end(arguments);
    text.resize(static_cast<size_t>(length));
    console_write(text);
}
