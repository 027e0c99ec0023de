// Texts for the console (see console_text.h).
#include "launcher/console_text.h"

#include "platform/console.h"
#include "platform/path_rules.h"

std::string to_console_text(const std::string& utf8) { return zelvio::console_code_page_text(utf8); }

std::string shown_path(const std::string& path) { return zelvio::system_path_text(path); }

std::string one_line(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
    }
    return out;
}
