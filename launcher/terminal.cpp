// Colours and the QR code on the console (see terminal.h).
#include "launcher/terminal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launcher/qr_code.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <vector>
#else
#include <unistd.h>
#endif

#ifdef _WIN32

namespace {

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

enum class console_kind { none, legacy, virtual_terminal };

console_kind stdout_console() {
    static const console_kind kind = [] {
        HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
        DWORD mode = 0;
        if (out == INVALID_HANDLE_VALUE || out == nullptr || !GetConsoleMode(out, &mode)) return console_kind::none;
        if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
            SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
            return console_kind::virtual_terminal;
        }
        return console_kind::legacy;  // before Windows 10: attributes instead of sequences
    }();
    return kind;
}

std::wstring wide(const std::string& utf8) {
    int units = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(units > 0 ? units : 0), L'\0');
    if (units > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), units);
    return out;
}

void write_console(HANDLE out, const std::wstring& text) {
    DWORD written = 0;
    WriteConsoleW(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

bool terminal_colours() { return stdout_console() == console_kind::virtual_terminal; }

void print_qr(const qr_code& code) {
    std::fflush(stdout);
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    switch (stdout_console()) {
        case console_kind::virtual_terminal:
            write_console(out, wide(draw_qr(code, true)));
            break;
        case console_kind::legacy: {
            // Black on bright white through the console's attributes, line by line, so that the
            // line ends keep the console's own colours.
            CONSOLE_SCREEN_BUFFER_INFO info{};
            GetConsoleScreenBufferInfo(out, &info);
            const std::wstring text = wide(draw_qr(code, false));
            for (size_t at = 0; at < text.size();) {
                size_t end = text.find(L'\n', at);
                if (end == std::wstring::npos) end = text.size();
                SetConsoleTextAttribute(out, BACKGROUND_RED | BACKGROUND_GREEN | BACKGROUND_BLUE | BACKGROUND_INTENSITY);
                write_console(out, text.substr(at, end - at));
                SetConsoleTextAttribute(out, info.wAttributes);
                write_console(out, L"\r\n");
                at = end + 1;
            }
            break;
        }
        case console_kind::none:
            std::fputs(draw_qr(code, false).c_str(), stdout);
            break;
    }
    std::fflush(stdout);
}

#else

bool terminal_colours() {
    static const bool colours = [] {
        const char* term = std::getenv("TERM");
        return isatty(STDOUT_FILENO) == 1 && (term == nullptr || std::strcmp(term, "dumb") != 0);
    }();
    return colours;
}

void print_qr(const qr_code& code) {
    std::fflush(stdout);
    std::fputs(draw_qr(code, terminal_colours()).c_str(), stdout);
    std::fflush(stdout);
}

#endif
