// The Windows side of what the program around the engine asks of the system (platform.h,
// console.h, user_files.h): console events, the wide command line and environment, the host
// name's addresses, the console, and the files kept for the user.
#include "platform/windows_headers.h"

#include "platform/console.h"
#include "platform/platform.h"
#include "platform/user_files.h"

#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace zelvio {

namespace {

std::atomic<int> stop_requests{0};
HANDLE stop_event = nullptr;

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            break;
        default:
            return FALSE;
    }
    if (stop_requests.fetch_add(1) > 0) ExitProcess(130);
    SetEvent(stop_event);
    // After a close event the process ends as soon as this returns: wait for the main thread,
    // which ends the process once it has stopped (the system allows a few seconds for it).
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) Sleep(INFINITE);
    return TRUE;
}

std::string utf8_text(const wchar_t* text, int units) {
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text, units, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, text, units, out.data(), bytes, nullptr, nullptr);
    return out;
}

std::wstring wide(const std::string& utf8) {
    int units = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(units > 0 ? units : 0), L'\0');
    if (units > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), units);
    return out;
}

}  // namespace

void install_stop_handlers() {
    stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void wait_for_stop_request() {
    if (stop_event == nullptr) {
        for (;;) Sleep(INFINITE);
    }
    WaitForSingleObject(stop_event, INFINITE);
}

std::vector<std::string> program_arguments(int argc, char** argv) {
    std::vector<std::string> texts;
    int count = 0;
    wchar_t** wide_arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide_arguments != nullptr) {
        for (int i = 0; i < count; ++i) {
            int bytes = WideCharToMultiByte(CP_UTF8, 0, wide_arguments[i], -1, nullptr, 0, nullptr, nullptr);
            std::string text(bytes > 0 ? static_cast<size_t>(bytes) : 1, '\0');
            if (bytes > 0) {
                WideCharToMultiByte(CP_UTF8, 0, wide_arguments[i], -1, text.data(), bytes, nullptr, nullptr);
            }
            text.resize(text.size() - 1);
            texts.push_back(std::move(text));
        }
        LocalFree(wide_arguments);
    }
    if (texts.empty()) {
        for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i) texts.emplace_back(argv[i]);
    }
    return texts;
}

std::string environment_variable(const char* name) {
    std::wstring wide_name;
    for (const char* c = name; *c != '\0'; ++c) wide_name += static_cast<wchar_t>(static_cast<unsigned char>(*c));
    std::vector<wchar_t> buffer(32768);
    DWORD length = GetEnvironmentVariableW(wide_name.c_str(), buffer.data(), 32768);
    if (length == 0 || length >= 32768) return "";
    return utf8_text(buffer.data(), static_cast<int>(length));
}

std::string account_name() { return environment_variable("USERNAME"); }

std::string system_host_name() {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) return "";
    return host;
}

// Windows reports the computer's addresses through its host name. The sockets library must be
// started first (version 2.2; harmless when the engine already did, and never cleaned up).
std::vector<std::string> local_ipv4_addresses() {
    std::vector<std::string> addresses;
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return addresses;
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) return addresses;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) != 0) return addresses;
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || entry->ai_addr == nullptr) continue;
        sockaddr_in address;
        std::memcpy(&address, entry->ai_addr, sizeof address);
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr) continue;
        addresses.emplace_back(text);
    }
    freeaddrinfo(list);
    return addresses;
}

// The console.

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

void write_console(HANDLE out, const std::wstring& text) {
    DWORD written = 0;
    WriteConsoleW(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// An older console takes no colour sequences: the text between them is written, and each one sets
// the attributes it stands for. The console's own attributes are back at the end.
void write_with_attributes(HANDLE out, const std::wstring& text) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    GetConsoleScreenBufferInfo(out, &info);
    WORD current = info.wAttributes;
    for (const console_run& run : console_runs(text)) {
        if (!run.is_colour) {
            write_console(out, run.text);
            continue;
        }
        current = legacy_console_attributes(run.text, info.wAttributes, current);
        SetConsoleTextAttribute(out, current);
    }
    SetConsoleTextAttribute(out, info.wAttributes);
}

std::string ascii_only(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    }
    return out;
}

}  // namespace

bool console_takes_colours() { return stdout_console() == console_kind::virtual_terminal; }

bool write_to_console(const std::string& utf8) {
    const console_kind kind = stdout_console();
    if (kind == console_kind::none) return false;
    std::fflush(stdout);  // what went through stdout before stays before
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    const std::wstring text = with_cr_lf(wide(utf8));
    if (kind == console_kind::virtual_terminal) {
        write_console(out, text);
    } else {
        write_with_attributes(out, text);
    }
    return true;
}

bool write_lines_black_on_white(const std::string& utf8) {
    if (stdout_console() != console_kind::legacy) return false;
    // Line by line, so that the line ends keep the console's own colours.
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    GetConsoleScreenBufferInfo(out, &info);
    const std::wstring text = wide(utf8);
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find(L'\n', at);
        if (end == std::wstring::npos) end = text.size();
        SetConsoleTextAttribute(out, console_black_on_bright_white);
        write_console(out, text.substr(at, end - at));
        SetConsoleTextAttribute(out, info.wAttributes);
        write_console(out, L"\r\n");
        at = end + 1;
    }
    return true;
}

std::string text_in_code_page(const std::string& utf8, unsigned code_page) {
    if (utf8.empty()) return utf8;
    if (code_page == CP_UTF8) return utf8;
    int size = static_cast<int>(utf8.size());
    // Invalid UTF-8 becomes U+FFFD here, which the code page then shows as it can.
    int units = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    if (units <= 0) return ascii_only(utf8);
    std::vector<wchar_t> wide_text(static_cast<size_t>(units));
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide_text.data(), units);

    // Characters the code page lacks become its default character. No flags and no default
    // character of our own: some code pages (UTF-7, the ISO-2022 ones, ...) refuse either.
    int bytes = WideCharToMultiByte(code_page, 0, wide_text.data(), units, nullptr, 0, nullptr, nullptr);
    if (bytes > 0) {
        std::string out(static_cast<size_t>(bytes), '\0');
        if (WideCharToMultiByte(code_page, 0, wide_text.data(), units, out.data(), bytes, nullptr, nullptr) == bytes) {
            return out;
        }
    }
    return ascii_only(utf8);
}

std::string console_code_page_text(const std::string& utf8) {
    // Without a console (output redirected by a program without one) the console code page is 0;
    // a console would open with the OEM code page.
    UINT code_page = GetConsoleOutputCP();
    return text_in_code_page(utf8, code_page != 0 ? code_page : GetOEMCP());
}

// The files kept for the user.

std::string use_private_folder(const std::string& folder) {
    file_info info{};
    if (platform_file_status(folder.c_str(), &info) && info.is_directory) return "";
    if (make_directory(folder.c_str())) return "";
    return system_error_text();
}

bool read_kept_file(const std::string& path, bool, size_t largest, std::string* out) {
    file_info info{};
    if (!platform_open_file(path.c_str(), "rb", &info)) return false;
    std::string text(largest + 1, '\0');
    size_t n = std::fread(text.data(), 1, text.size(), info.stream);
    std::fclose(info.stream);
    if (n > largest) return false;
    text.resize(n);
    *out = text;
    return true;
}

std::string write_kept_file(const std::string& path, const std::string& text, bool) {
    const std::string temporary = path + ".new";
    file_info info{};
    if (!platform_open_file(temporary.c_str(), "wb", &info)) return system_error_text();
    bool written = std::fwrite(text.data(), 1, text.size(), info.stream) == text.size();
    written = std::fclose(info.stream) == 0 && written;
    if (!written || !rename_file(temporary.c_str(), path.c_str())) {
        std::string reason = system_error_text();
        remove_file(temporary.c_str());
        return reason;
    }
    return "";
}

file_lock::file_lock(const std::string& path) {
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.c_str(), -1, nullptr, 0);
    if (length <= 0) return;
    std::wstring wide_path(static_cast<size_t>(length), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.c_str(), -1, wide_path.data(), length) != length) return;
    HANDLE handle = CreateFileW(wide_path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return;
    handle_ = reinterpret_cast<intptr_t>(handle);
    OVERLAPPED whole{};
    LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &whole);
}

file_lock::~file_lock() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));  // and with it the lock
}

}  // namespace zelvio
