// The program's arguments as UTF-8 (see utf8_arguments.h).
#include "launcher/utf8_arguments.h"

#ifdef _WIN32
#include "platform/windows_headers.h"
#include <shellapi.h>
#endif

utf8_arguments::utf8_arguments(int argc, char** argv) {
#ifdef _WIN32
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide != nullptr) {
        for (int i = 0; i < count; ++i) {
            int bytes = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
            std::string text(bytes > 0 ? static_cast<size_t>(bytes) : 1, '\0');
            if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), bytes, nullptr, nullptr);
            text.resize(text.size() - 1);
            texts_.push_back(std::move(text));
        }
        LocalFree(wide);
    }
#endif
    if (texts_.empty()) {
        for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i) texts_.emplace_back(argv[i]);
    }
    for (const std::string& text : texts_) pointers_.push_back(text.c_str());
    pointers_.push_back(nullptr);
}
