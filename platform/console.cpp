// The older Windows console's rules (see console.h): plain functions, built on every system.
#include "platform/console.h"

#include <cwctype>

namespace zelvio {

uint16_t legacy_console_attributes(const std::wstring& parameters, uint16_t original, uint16_t current) {
    uint16_t result = current;
    size_t at = 0;
    while (at <= parameters.size()) {
        size_t end = parameters.find(L';', at);
        if (end == std::wstring::npos) end = parameters.size();
        int value = 0;
        for (size_t i = at; i < end && value < 1000; ++i) value = value * 10 + static_cast<int>(parameters[i] - L'0');
        if (value == 0) {
            result = original;
        } else if (value == 1) {
            result = static_cast<uint16_t>(result | console_foreground_intensity);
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

std::wstring with_cr_lf(const std::wstring& text) {
    std::wstring out;
    out.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'\n' && (i == 0 || text[i - 1] != L'\r')) out += L'\r';
        out += text[i];
    }
    return out;
}

std::vector<console_run> console_runs(const std::wstring& text) {
    std::vector<console_run> runs;
    size_t at = 0;
    while (at < text.size()) {
        size_t escape = text.find(L'\x1b', at);
        if (escape == std::wstring::npos) escape = text.size();
        if (escape > at) runs.push_back({false, text.substr(at, escape - at)});
        if (escape == text.size()) break;
        size_t end = escape + 2;
        while (end < text.size() && (std::iswdigit(text[end]) || text[end] == L';')) ++end;
        if (escape + 1 < text.size() && text[escape + 1] == L'[' && end < text.size() && text[end] == L'm') {
            runs.push_back({true, text.substr(escape + 2, end - escape - 2)});
            at = end + 1;
        } else {
            at = escape + 1;
        }
    }
    return runs;
}

}  // namespace zelvio
