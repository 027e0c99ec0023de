// Colours, the QR code and text on the console (see terminal.h).
#include "launcher/terminal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "launcher/console_text.h"
#include "launcher/qr_code.h"

#ifdef _WIN32
#include "platform/windows_headers.h"

#include <cwctype>
#else
#include <unistd.h>
#endif

namespace {

// Lines from the request log's thread and the main thread never mix.
std::mutex& console_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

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

// Line feeds as the runtime's text mode writes them.
std::wstring with_cr_lf(const std::wstring& text) {
    std::wstring out;
    out.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'\n' && (i == 0 || text[i - 1] != L'\r')) out += L'\r';
        out += text[i];
    }
    return out;
}

// An older console takes no colour sequences: the text between them is written, and each one sets
// the attributes it stands for. The console's own attributes are back at the end.
void write_with_attributes(HANDLE out, const std::wstring& text) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    GetConsoleScreenBufferInfo(out, &info);
    WORD current = info.wAttributes;
    size_t at = 0;
    while (at < text.size()) {
        size_t escape = text.find(L'\x1b', at);
        if (escape == std::wstring::npos) escape = text.size();
        if (escape > at) write_console(out, text.substr(at, escape - at));
        if (escape == text.size()) break;
        size_t end = escape + 2;
        while (end < text.size() && (std::iswdigit(text[end]) || text[end] == L';')) ++end;
        if (escape + 1 < text.size() && text[escape + 1] == L'[' && end < text.size() && text[end] == L'm') {
            current = legacy_console_attributes(text.substr(escape + 2, end - escape - 2), info.wAttributes, current);
            SetConsoleTextAttribute(out, current);
            at = end + 1;
        } else {
            at = escape + 1;  // not a colour: the escape character is left out
        }
    }
    SetConsoleTextAttribute(out, info.wAttributes);
}

}  // namespace

bool terminal_colours() { return stdout_console() == console_kind::virtual_terminal; }

uint16_t legacy_console_attributes(const std::wstring& parameters, uint16_t original, uint16_t current) {
    uint16_t result = current;
    size_t at = 0;
    while (at <= parameters.size()) {
        size_t end = parameters.find(L';', at);
        if (end == std::wstring::npos) end = parameters.size();
        int value = 0;
        for (size_t i = at; i < end && value < 1000; ++i) value = value * 10 + (parameters[i] - L'0');
        if (value == 0) {
            result = original;
        } else if (value == 1) {
            result = static_cast<uint16_t>(result | FOREGROUND_INTENSITY);
        } else if ((value >= 30 && value <= 37) || (value >= 40 && value <= 47)) {
            // ANSI numbers red 1, green 2, blue 4; the console's bits are blue 1, green 2, red 4.
            int ansi = value % 10;
            int bits = ((ansi & 1) != 0 ? 4 : 0) | (ansi & 2) | ((ansi & 4) != 0 ? 1 : 0);
            result = value < 40 ? static_cast<uint16_t>((result & ~0x0007) | bits)
                                : static_cast<uint16_t>((result & ~0x0070) | (bits << 4));
        }
        at = end + 1;
    }
    return result;
}

void console_write(const std::string& utf8, bool in_code_page) {
    std::lock_guard<std::mutex> guard(console_lock());
    const console_kind kind = stdout_console();
    if (kind == console_kind::none) {
        std::fputs(in_code_page ? to_console_text(utf8).c_str() : utf8.c_str(), stdout);
        return;
    }
    std::fflush(stdout);  // what went through stdout before stays before
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    const std::wstring text = with_cr_lf(wide(utf8));
    if (kind == console_kind::virtual_terminal) {
        write_console(out, text);
    } else {
        write_with_attributes(out, text);
    }
}

void print_qr(const qr_code& code) {
    std::fflush(stdout);
    switch (stdout_console()) {
        case console_kind::virtual_terminal:
            console_write(draw_qr(code, true));
            break;
        case console_kind::legacy: {
            // Black on bright white through the console's attributes, line by line, so that the
            // line ends keep the console's own colours.
            std::lock_guard<std::mutex> guard(console_lock());
            HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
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

void console_write(const std::string& utf8, bool) {
    std::lock_guard<std::mutex> guard(console_lock());
    std::fputs(utf8.c_str(), stdout);
}

void print_qr(const qr_code& code) {
    std::fflush(stdout);
    console_write(draw_qr(code, terminal_colours()));
    std::fflush(stdout);
}

#endif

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
