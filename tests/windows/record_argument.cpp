// Started by the start_program test: writes the number of arguments it received and the first one
// (UTF-8) to the file named by ZTS_RECORD_FILE, through a temporary name so a reader never sees
// half of it.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

int main() {
    wchar_t target[MAX_PATH];
    DWORD got = GetEnvironmentVariableW(L"ZTS_RECORD_FILE", target, MAX_PATH);
    if (got == 0 || got >= MAX_PATH) return 2;
    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (arguments == nullptr) return 3;
    std::string text = std::to_string(count - 1) + "\n";
    if (count > 1) {
        char buffer[4096] = {};
        WideCharToMultiByte(CP_UTF8, 0, arguments[1], -1, buffer, sizeof buffer - 1, nullptr, nullptr);
        text += buffer;
    }
    LocalFree(arguments);
    std::wstring partial = std::wstring(target) + L".part";
    FILE* out = _wfopen(partial.c_str(), L"wb");
    if (out == nullptr) return 4;
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
    return MoveFileExW(partial.c_str(), target, MOVEFILE_REPLACE_EXISTING) ? 0 : 5;
}
