// Texts for the console (see console_text.h).
#include "launcher/console_text.h"

#ifdef _WIN32
#include "platform/windows_headers.h"

#include <vector>

namespace {

std::string ascii_only(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    }
    return out;
}

}  // namespace

std::string text_in_code_page(const std::string& utf8, unsigned code_page) {
    if (utf8.empty()) return utf8;
    if (code_page == CP_UTF8) return utf8;
    int size = static_cast<int>(utf8.size());
    // Invalid UTF-8 becomes U+FFFD here, which the code page then shows as it can.
    int units = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    if (units <= 0) return ascii_only(utf8);
    std::vector<wchar_t> wide(static_cast<size_t>(units));
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), units);

    // Characters the code page lacks become its default character. No flags and no default
    // character of our own: some code pages (UTF-7, the ISO-2022 ones, ...) refuse either.
    int bytes = WideCharToMultiByte(code_page, 0, wide.data(), units, nullptr, 0, nullptr, nullptr);
    if (bytes > 0) {
        std::string out(static_cast<size_t>(bytes), '\0');
        if (WideCharToMultiByte(code_page, 0, wide.data(), units, out.data(), bytes, nullptr, nullptr) == bytes) {
            return out;
        }
    }
    return ascii_only(utf8);
}

std::string to_console_text(const std::string& utf8) {
    // Without a console (output redirected by a program without one) the console code page is 0;
    // a console would open with the OEM code page.
    UINT code_page = GetConsoleOutputCP();
    return text_in_code_page(utf8, code_page != 0 ? code_page : GetOEMCP());
}

std::string shown_path(const std::string& path) {
    std::string out = path;
    for (char& c : out) {
        if (c == '/') c = '\\';
    }
    return out;
}

#else

std::string to_console_text(const std::string& utf8) { return utf8; }

std::string shown_path(const std::string& path) { return path; }

#endif
