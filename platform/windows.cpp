// The Windows side of platform.h: wide-character file API behind UTF-8 paths, Winsock, the module
// path, starting the browser, and thread-safe time and error texts.
#include "platform/windows_headers.h"

#include "platform/platform.h"

#include <fcntl.h>
#include <io.h>
#include <objbase.h>
#include <shellapi.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <string_view>

#include "platform/path_rules.h"

namespace zelvio {

namespace {

// Extended-length paths hold up to 32767 units.
constexpr DWORD longest_wide_path = 32767;

// A path for the wide-character API; empty when it must not reach the file system.
struct wide_path {
    std::wstring text;
    bool empty() const { return text.empty(); }
    const wchar_t* c_str() const { return text.c_str(); }
};

// Makes the next system_error_text() report a missing file, as the system call would have.
void set_not_found() {
    SetLastError(ERROR_FILE_NOT_FOUND);
    errno = ENOENT;
}

// UTF-8 to UTF-16, or empty when the text does not survive the trip UTF-8 -> UTF-16 -> UTF-8
// unchanged (not valid UTF-8): the system would find the file whose name holds U+FFFD instead.
std::wstring exact_wide(const char* text) {
    int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (units <= 1) return std::wstring();
    std::wstring wide(static_cast<size_t>(units), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide.data(), units) != units) {
        return std::wstring();
    }
    wide.resize(static_cast<size_t>(units - 1));
    return wide;
}

std::string to_utf8(const wchar_t* text) {
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return std::string();
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), bytes, nullptr, nullptr);
    out.resize(static_cast<size_t>(bytes - 1));
    return out;
}

// The UTF-8 path as the wide-character API takes it, separators turned to "\"; empty when the path
// is not valid UTF-8 or is as long as max_path_length or longer, so that the call that follows
// fails as for a missing file (a cut path would name another file).
std::wstring to_wide_text_path(const char* path) {
    if (path == nullptr) return std::wstring();
    size_t length = std::strlen(path);
    if (length == 0 || length >= static_cast<size_t>(max_path_length)) return std::wstring();
    std::string narrow(length + 1, '\0');
    if (!windows_path_text(path, narrow.data(), narrow.size())) return std::wstring();
    return exact_wide(narrow.c_str());
}

// The path in extended-length form ("\\?\C:\..."): the system then takes every name as it stands,
// past 260 units, and rewrites none (no trailing "." or blank is dropped). A path that is not full
// is made full against the current folder first, as the system would have done.
wide_path to_wide_path(const char* path) {
    wide_path result;
    std::wstring wide = to_wide_text_path(path);
    if (wide.empty()) return result;
    std::string full = to_utf8(wide.c_str());
    if (!windows_absolute_path(full.c_str())) {
        std::wstring buffer(longest_wide_path + 1, L'\0');
        DWORD units = GetFullPathNameW(wide.c_str(), longest_wide_path + 1, buffer.data(), nullptr);
        if (units == 0 || units > longest_wide_path) return result;
        buffer.resize(units);
        full = to_utf8(buffer.c_str());
    }
    std::string extended;
    if (!windows_extended_path(full.c_str(), &extended)) return result;
    result.text = exact_wide(extended.c_str());
    if (result.text.size() > longest_wide_path) result.text.clear();
    return result;
}

// Paths that name something other than what they say: a stream after ":", a device name in any
// segment. Checked before every file-system call on a path, whatever the caller checked already.
bool aliases_elsewhere(const char* path) {
    return path == nullptr || windows_unsafe_path(windows_path_after_drive(path));
}

// Conversion for the calls that read or look up: empty for a name that would reach another file.
wide_path to_wide_lookup(const char* path) {
    if (aliases_elsewhere(path)) return wide_path{};
    return to_wide_path(path);
}

// Conversion for the calls that open, create, replace or remove: besides the checks above, the
// last name must not end in "." or a blank, which Windows would strip into another file's name.
wide_path to_wide_target(const char* path) {
    if (aliases_elsewhere(path) || !windows_trailing_name_ok(path)) return wide_path{};
    return to_wide_path(path);
}

// The last name is "." or "..": a step in the path, not a name Windows strips.
bool ends_in_dot_segment(const char* path) {
    size_t end = std::strlen(path);
    while (end > 0 && is_path_separator(path[end - 1])) --end;
    size_t start = end;
    while (start > 0 && !is_path_separator(path[start - 1])) --start;
    std::string_view last(path + start, end - start);
    return last == "." || last == "..";
}

// "\\?\C:\x" and "\\?\UNC\host\share\x" in the engine's form "C:/x" and "//host/share/x".
std::string engine_path_text(const wchar_t* extended) {
    std::wstring text = extended;
    if (text.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        text = L"\\\\" + text.substr(8);
    } else if (text.rfind(L"\\\\?\\", 0) == 0) {
        text = text.substr(4);
    }
    std::string narrow = to_utf8(text.c_str());
    for (char& c : narrow) {
        if (c == '\\') c = '/';
    }
    return narrow;
}

// UTF-8 to UTF-16 of any length, for command lines and URLs; false when the text is not valid UTF-8.
bool to_wide_text(const char* text, std::wstring* out) {
    out->clear();
    if (text == nullptr) return false;
    if (text[0] == '\0') return true;
    int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (units <= 0) return false;
    out->resize(static_cast<size_t>(units));
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, out->data(), units) != units) {
        return false;
    }
    out->resize(static_cast<size_t>(units - 1));
    return true;
}

// 100-nanosecond steps from 1601-01-01 to 1970-01-01.
constexpr int64_t unix_epoch_in_filetime = 116444736000000000LL;

int64_t unix_seconds(const FILETIME& time) {
    uint64_t ticks = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    // Signed, so that a time before 1970 stays before 1970 instead of wrapping.
    return (static_cast<int64_t>(ticks) - unix_epoch_in_filetime) / 10000000;
}

// Keeps an opened descriptor only when it is a regular file (a console or other device is none).
bool is_regular_descriptor(int descriptor) {
    struct _stati64 st;
    if (_fstati64(descriptor, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFREG) return true;
    SetLastError(ERROR_INVALID_PARAMETER);
    errno = EINVAL;
    return false;
}

}  // namespace

bool platform_file_status(const char* path, file_info* info) {
    if (info == nullptr) return false;
    wide_path wide = to_wide_lookup(path);
    if (wide.empty()) {
        set_not_found();
        return false;
    }
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return false;
    bool directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) {
        info->is_special = true;
        SetLastError(ERROR_INVALID_PARAMETER);
        errno = EINVAL;
        return false;
    }
    // Windows drops a trailing "." or blank from a name, so "a.txt." would be "a.txt" for other
    // calls; every other name is served as the folder lists it.
    if (!windows_trailing_name_ok(path) && !ends_in_dot_segment(path)) {
        set_not_found();
        return false;
    }
    info->size = static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    info->modification_time = unix_seconds(data.ftLastWriteTime);
    info->is_directory = directory;
    info->is_hidden = (data.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) != 0;
    return file_exists(*info);
}

bool platform_open_file(const char* path, const char* mode, file_info* info) {
    if (info == nullptr) return false;
    wide_path wide = to_wide_target(path);
    wchar_t wide_mode[20] = {};
    if (mode == nullptr || MultiByteToWideChar(CP_UTF8, 0, mode, -1, wide_mode, 20) <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        errno = EINVAL;
        return false;
    }
    if (wide.empty()) {
        set_not_found();
        return false;
    }
    info->stream = _wfopen(wide.c_str(), wide_mode);
    if (info->stream != nullptr && !is_regular_descriptor(_fileno(info->stream))) {
        std::fclose(info->stream);
        info->stream = nullptr;
        errno = EINVAL;
    }
    return info->stream != nullptr || info->memory_data != nullptr;
}

bool platform_open_for_reading(const char* path, file_info* info) {
    if (info == nullptr) return false;
    wide_path wide = to_wide_target(path);
    if (wide.empty()) {
        set_not_found();
        return false;
    }
    int descriptor = _wopen(wide.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (descriptor < 0) return false;
    if (!is_regular_descriptor(descriptor)) {
        _close(descriptor);
        errno = EINVAL;
        return false;
    }
    info->descriptor = descriptor;
    return true;
}

int64_t read_at(int64_t descriptor, char* buffer, size_t size, int64_t offset) {
    int fd = static_cast<int>(descriptor);
    if (_lseeki64(fd, offset, SEEK_SET) < 0) return -1;
    unsigned int want = size > 0x7fffffff ? 0x7fffffffu : static_cast<unsigned int>(size);
    return _read(fd, buffer, want);
}

bool seek_stream(FILE* stream, int64_t offset) { return _fseeki64(stream, offset, SEEK_SET) == 0; }

// The status here cannot tell one version of a file from another (status_tells_content).
int64_t read_small_file(const char*, char*, size_t, file_info*) {
    errno = ENOSYS;
    return -1;
}

int64_t wall_clock_ns() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return static_cast<int64_t>(ticks - 116444736000000000ULL) * 100;  // 100 ns since 1601
}

void close_descriptor(int64_t descriptor) {
    if (descriptor >= 0) _close(static_cast<int>(descriptor));
}

int64_t open_spill_file() {
    wchar_t folder[MAX_PATH + 1];
    wchar_t path[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    if (length == 0 || length > MAX_PATH) return -1;
    if (GetTempFileNameW(folder, L"zts", 0, path) == 0) return -1;
    // Deleted when its descriptor closes.
    int descriptor = _wopen(path, _O_RDWR | _O_BINARY | _O_NOINHERIT | _O_TEMPORARY);
    if (descriptor < 0) {
        DeleteFileW(path);
        return -1;
    }
    return descriptor;
}

bool write_at(int64_t descriptor, const char* data, size_t size, int64_t offset) {
    int fd = static_cast<int>(descriptor);
    if (_lseeki64(fd, offset, SEEK_SET) < 0) return false;
    while (size > 0) {
        unsigned int want = size > 0x40000000 ? 0x40000000u : static_cast<unsigned int>(size);
        int n = _write(fd, data, want);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool make_directory(const char* path) {
    wide_path wide = to_wide_target(path);
    if (wide.empty()) {
        set_not_found();
        return false;
    }
    return CreateDirectoryW(wide.c_str(), nullptr);
}

bool remove_file(const char* path) {
    wide_path wide = to_wide_target(path);
    if (wide.empty()) {
        set_not_found();
        return false;
    }
    return DeleteFileW(wide.c_str());
}

bool rename_file(const char* from, const char* to) {
    wide_path wide_from = to_wide_target(from);
    wide_path wide_to = to_wide_target(to);
    if (wide_from.empty() || wide_to.empty()) {
        set_not_found();
        return false;
    }
    return MoveFileExW(wide_from.c_str(), wide_to.c_str(), MOVEFILE_REPLACE_EXISTING);
}

namespace {

// The extended-length path with every name that holds a "~" replaced by the name the folder lists
// for it, as GetLongPathNameW would do (which some systems do not do for extended-length paths).
// True when *out holds it, false when a name on the way is missing.
bool long_names(const std::wstring& extended, std::wstring* out) {
    // The names after the fixed part: "\\?\C:\" or "\\?\UNC\host\share\".
    size_t start = 4;
    if (extended.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        start = extended.find(L'\\', 8);
        if (start != std::wstring::npos) start = extended.find(L'\\', start + 1);
        if (start == std::wstring::npos) return false;
    } else {
        start = extended.find(L'\\', 4);
        if (start == std::wstring::npos) return false;
    }
    *out = extended.substr(0, start + 1);
    for (size_t at = start + 1; at < extended.size();) {
        size_t end = extended.find(L'\\', at);
        if (end == std::wstring::npos) end = extended.size();
        std::wstring name = extended.substr(at, end - at);
        // Wildcards never stand in a short name, and would match other names here.
        if (name.find(L'~') != std::wstring::npos && name.find_first_of(L"*?") == std::wstring::npos) {
            WIN32_FIND_DATAW found;
            HANDLE search = FindFirstFileW((*out + name).c_str(), &found);
            if (search == INVALID_HANDLE_VALUE) return false;
            FindClose(search);
            name = found.cFileName;
        }
        *out += name;
        if (end < extended.size()) *out += L'\\';
        at = end + 1;
    }
    return true;
}

}  // namespace

long_name long_path_name(const char* path, char* out, size_t size) {
    if (out == nullptr || size == 0) return long_name::too_long;
    out[0] = '\0';
    // Generated short names always hold a "~"; a bare name (a folder entry) has no folder to look in.
    if (path == nullptr || std::strchr(path, '~') == nullptr || std::strpbrk(path, "/\\") == nullptr) {
        return long_name::same;
    }
    wide_path wide = to_wide_lookup(path);
    if (wide.empty()) return long_name::same;  // never reaches a file either
    std::wstring long_form;
    if (!long_names(wide.text, &long_form)) return long_name::same;  // a name on the way is missing
    // Both in the engine's form: when they agree, nothing was short.
    std::string text = engine_path_text(long_form.c_str());
    if (text == engine_path_text(wide.c_str())) return long_name::same;
    if (text.empty() || text.size() >= size) return long_name::too_long;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return long_name::other;
}

struct folder_reader {
    HANDLE handle;  // INVALID_HANDLE_VALUE once the listing is exhausted
    WIN32_FIND_DATAW data;
    char name[max_path_length];
};

folder_reader* open_folder(const char* path) {
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        errno = EINVAL;
        return nullptr;
    }
    wide_path wide = to_wide_lookup(path);
    if (wide.empty()) {
        set_not_found();
        return nullptr;
    }
    DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return nullptr;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        SetLastError(ERROR_DIRECTORY);
        errno = ENOTDIR;
        return nullptr;
    }
    auto* reader = new (std::nothrow) folder_reader();
    if (reader == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        errno = ENOMEM;
        return nullptr;
    }
    std::wstring pattern = wide.text;
    if (pattern.back() != L'\\') pattern += L'\\';
    pattern += L'*';
    reader->handle = FindFirstFileW(pattern.c_str(), &reader->data);
    return reader;
}

const char* read_folder(folder_reader* reader) {
    if (reader == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        errno = EINVAL;
        return nullptr;
    }
    while (reader->handle != INVALID_HANDLE_VALUE) {
        // Only names that a path can open again are given: not one with half a surrogate pair
        // (no UTF-8 form), one that ends in "." or a blank, or a device name.
        bool converted = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, reader->data.cFileName, -1,
                                             reader->name, sizeof reader->name, nullptr, nullptr) > 0;
        if (!FindNextFileW(reader->handle, &reader->data)) {
            FindClose(reader->handle);
            reader->handle = INVALID_HANDLE_VALUE;
        }
        if (converted && (ends_in_dot_segment(reader->name) ||
                          (windows_trailing_name_ok(reader->name) && !windows_reserved_name(reader->name)))) {
            return reader->name;
        }
    }
    set_not_found();
    return nullptr;
}

void close_folder(folder_reader* reader) {
    if (reader == nullptr) return;
    if (reader->handle != INVALID_HANDLE_VALUE) FindClose(reader->handle);
    delete reader;
}

bool folder_entry_status(folder_reader*, const char*, const char* path, file_info* info) {
    // The find record lacks the rules of a status query (trailing names, long names): ask again.
    return platform_file_status(path, info);
}

void close_socket(socket_handle sock) {
    if (sock != invalid_socket) closesocket(sock);
}

void set_socket_nonblocking(socket_handle sock) {
    u_long on = 1;
    ioctlsocket(sock, FIONBIO, &on);
}

bool set_listener_address_use(socket_handle sock, int reuse) {
    // Windows lets a socket with SO_REUSEADDR bind over a listening one and take its connections;
    // exclusive use forbids that. Connections of a run that has ended do not hold the port here.
    const int option = reuse != 0 ? SO_REUSEADDR : SO_EXCLUSIVEADDRUSE;
    const BOOL on = TRUE;
    return setsockopt(sock, SOL_SOCKET, option, reinterpret_cast<const char*>(&on), sizeof on) == 0;
}

bool hold_socket_output(socket_handle, bool) { return false; }

bool start_socket_library() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;  // nothing ever cleans it up
}

namespace {

int64_t io_outcome(int n) {
    if (n >= 0) return n;
    int error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK || error == WSAEINTR) return io_would_block;
    return io_failed;
}

}  // namespace

int64_t receive_from_socket(socket_handle sock, char* buffer, int capacity) {
    return io_outcome(recv(sock, buffer, capacity, 0));
}

int64_t peek_at_socket(socket_handle sock, char* buffer, int capacity) {
    return io_outcome(recv(sock, buffer, capacity, MSG_PEEK));
}

int64_t send_to_socket(socket_handle sock, const char* data, int64_t length, bool) {
    int chunk = length > (1 << 30) ? (1 << 30) : static_cast<int>(length);
    return io_outcome(send(sock, data, chunk, 0));
}

int64_t send_file_to_socket(socket_handle, int64_t, int64_t, int64_t) {
    return io_unsupported;  // TransmitFile blocks; the caller reads and sends
}

socket_wait wait_for_socket(socket_handle sock, bool for_writing, int milliseconds) {
    WSAPOLLFD entry{};
    entry.fd = sock;
    entry.events = for_writing ? POLLWRNORM : POLLRDNORM;
    int ready = WSAPoll(&entry, 1, milliseconds);
    if (ready < 0) return socket_wait::failed;
    return ready > 0 ? socket_wait::ready : socket_wait::timed_out;
}

void shut_down_sending(socket_handle sock) { shutdown(sock, SD_SEND); }

socket_handle accept_from_listener(socket_handle listener, sockaddr_in* remote, accept_failure* failure) {
    int length = sizeof *remote;
    // The accepted socket inherits the listener's non-blocking mode.
    socket_handle sock = accept(listener, reinterpret_cast<sockaddr*>(remote), &length);
    if (sock != invalid_socket) {
        SetHandleInformation(reinterpret_cast<HANDLE>(sock), HANDLE_FLAG_INHERIT, 0);
        *failure = accept_failure::none;
        return sock;
    }
    int error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK || error == WSAEINTR || error == WSAECONNRESET) {
        *failure = accept_failure::nothing_waiting;
    } else if (error == WSAEMFILE || error == WSAENOBUFS) {
        *failure = accept_failure::out_of_resources;
    } else {
        *failure = accept_failure::other;
    }
    return sock;
}

void raise_descriptor_limit() {}  // sockets are not limited by a per-process count there

const char* ipv4_text(uint32_t host_order_address, char* buf, size_t size) {
    if (buf == nullptr || size == 0) return buf;
    std::snprintf(buf, size, "%u.%u.%u.%u", static_cast<unsigned>((host_order_address >> 24) & 0xFF),
                  static_cast<unsigned>((host_order_address >> 16) & 0xFF),
                  static_cast<unsigned>((host_order_address >> 8) & 0xFF),
                  static_cast<unsigned>(host_order_address & 0xFF));
    return buf;
}

void* load_library(const char* file_name) {
    if (file_name == nullptr) return nullptr;
    // As given: a bare name is looked for where the system looks for libraries.
    std::wstring wide = to_wide_text_path(file_name);
    if (wide.empty()) {
        set_not_found();
        return nullptr;
    }
    return reinterpret_cast<void*>(LoadLibraryW(wide.c_str()));
}

void* find_symbol(void* library, const char* name) {
    if (library == nullptr || name == nullptr) return nullptr;
    FARPROC entry = GetProcAddress(static_cast<HMODULE>(library), name);
    void* result = nullptr;
    static_assert(sizeof result == sizeof entry);
    std::memcpy(&result, &entry, sizeof result);
    return result;
}

int last_system_error() {
    DWORD code = GetLastError();
    return code != 0 ? static_cast<int>(code) : errno;
}

const char* system_error_text() {
    thread_local char text[512];
    DWORD code = GetLastError();
    int runtime_error = errno;
    text[0] = '\0';
    if (code != 0) {
        wchar_t wide[256];
        DWORD units = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                     code, 0, wide, 256, nullptr);
        if (units == 0 ||
            WideCharToMultiByte(CP_UTF8, 0, wide, -1, text, sizeof text, nullptr, nullptr) <= 0) {
            std::snprintf(text, sizeof text, "error %lu", static_cast<unsigned long>(code));
        }
    } else if (strerror_s(text, sizeof text, runtime_error) != 0) {
        std::snprintf(text, sizeof text, "error %d", runtime_error);
    }
    // System messages end in CR LF, which would split a log line.
    size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == ' ')) {
        text[--length] = '\0';
    }
    SetLastError(code);
    errno = runtime_error;
    return text;
}

void set_close_on_exec(int64_t) {
    // Children started by start_program inherit no handles, so there is nothing to mark.
}

void ignore_process_signals() {
    // A write to a closed socket fails with an error on Windows; there is no signal to ignore.
}

user_switch switch_user(const char*) {
    return user_switch::done;  // run_as_user has no meaning here and is ignored
}

void raise_thread_priority() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL); }

int usable_core_count() {
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0) {
        int count = 0;
        for (; process_mask != 0; process_mask &= process_mask - 1) ++count;
        return count;
    }
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? static_cast<int>(info.dwNumberOfProcessors) : 1;
}

unsigned long current_thread_id() { return static_cast<unsigned long>(GetCurrentThreadId()); }

std::string executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 8; ++attempt) {
        DWORD units = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (units == 0) return std::string();
        if (units < buffer.size()) {
            buffer.resize(units);
            return to_utf8(buffer.c_str());
        }
        buffer.resize(buffer.size() * 2);  // cut: the path is longer than the buffer
    }
    return std::string();
}

namespace {

// One argument in the form the runtime's command-line parser splits back into exactly that text:
// quotes escaped with a backslash, and backslashes doubled where they precede a quote.
void append_quoted_argument(std::wstring* line, const std::wstring& argument) {
    line->push_back(L'"');
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            line->append(backslashes * 2 + 1, L'\\');
        } else {
            line->append(backslashes, L'\\');
        }
        backslashes = 0;
        line->push_back(c);
    }
    line->append(backslashes * 2, L'\\');
    line->push_back(L'"');
}

bool ends_with_nocase(const std::wstring& text, const wchar_t* suffix) {
    size_t n = std::wcslen(suffix);
    return text.size() >= n && _wcsicmp(text.c_str() + text.size() - n, suffix) == 0;
}

bool is_web_address(const char* text) {
    return _strnicmp(text, "http://", 7) == 0 || _strnicmp(text, "https://", 8) == 0;
}

// The default browser through the shell's "open" verb. Only web addresses go this way: the shell
// would run a program or open a document just as readily.
bool open_in_browser(const char* url) {
    std::wstring wide_url;
    if (!is_web_address(url) || !to_wide_text(url, &wide_url)) return false;
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    HINSTANCE result = ShellExecuteW(nullptr, L"open", wide_url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    if (SUCCEEDED(com)) CoUninitialize();
    return reinterpret_cast<INT_PTR>(result) > 32;
}

}  // namespace

bool start_program(const char* program, const char* argument) {
    if (program == nullptr || argument == nullptr || program[0] == '\0') return false;
    if (std::strcmp(program, "start") == 0) return open_in_browser(argument);

    std::wstring wide_program;
    std::wstring wide_argument;
    if (!to_wide_text(program, &wide_program) || !to_wide_text(argument, &wide_argument)) return false;
    // The program name is taken up to the next quote, without escapes, so it cannot hold one.
    // Batch files would be run by the command interpreter, which splits arguments by other rules.
    if (wide_program.find(L'"') != std::wstring::npos || ends_with_nocase(wide_program, L".bat") ||
        ends_with_nocase(wide_program, L".cmd")) {
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return false;
    }
    std::wstring line = L"\"" + wide_program + L"\" ";
    append_quoted_argument(&line, wide_argument);

    STARTUPINFOW startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    std::memset(&process, 0, sizeof process);
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        return false;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

bool to_local_time(int64_t seconds, struct tm* out) {
    if (out == nullptr) return false;
    __time64_t value = seconds;
    return _localtime64_s(out, &value) == 0;
}

bool to_local_time_cached(int64_t seconds, struct tm* out) { return to_local_time(seconds, out); }

namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
    year -= month <= 2 ? 1 : 0;
    int64_t era = (year >= 0 ? year : year - 399) / 400;
    unsigned year_of_era = static_cast<unsigned>(year - era * 400);
    unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + static_cast<int64_t>(day_of_era) - 719468;
}

}  // namespace

void time_zone_offset_text(int64_t seconds, char* buf, size_t size) {
    if (buf == nullptr || size == 0) return;
    struct tm local;
    int64_t offset = 0;
    if (to_local_time(seconds, &local)) {
        int64_t local_seconds =
            days_from_civil(local.tm_year + 1900LL, static_cast<unsigned>(local.tm_mon + 1),
                            static_cast<unsigned>(local.tm_mday)) * 86400 +
            local.tm_hour * 3600LL + local.tm_min * 60LL + local.tm_sec;
        offset = (local_seconds - seconds) / 60;  // minutes east of UTC
    }
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    std::snprintf(buf, size, "%c%02d%02d", sign, static_cast<int>(offset / 60), static_cast<int>(offset % 60));
}

// ---- Links ----

namespace {

// GetFinalPathNameByHandleW's extended-length answer in the engine's form.
bool final_path_text(const wchar_t* final_path, char* out, size_t size) {
    std::string narrow = engine_path_text(final_path);
    if (narrow.empty() || narrow.size() >= size) return false;
    std::memcpy(out, narrow.c_str(), narrow.size() + 1);
    return true;
}

}  // namespace

bool real_path(const char* path, char* out, size_t size) {
    if (path == nullptr || out == nullptr || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        errno = EINVAL;
        return false;
    }
    wide_path wide = to_wide_lookup(path);
    if (wide.empty()) {
        set_not_found();
        return false;
    }
    // Backup semantics: folders open too. Links on the way are followed, so the name is the real one.
    HANDLE handle = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    std::wstring final_path(32768, L'\0');
    DWORD units = GetFinalPathNameByHandleW(handle, final_path.data(), static_cast<DWORD>(final_path.size()),
                                            FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    CloseHandle(handle);
    if (units == 0 || units >= final_path.size()) return false;
    return final_path_text(final_path.c_str(), out, size);
}

bool is_link(const char* path) {
    if (path == nullptr || aliases_elsewhere(path)) return false;
    wide_path wide = to_wide_path(path);
    if (wide.empty()) return false;
    DWORD attributes = GetFileAttributesW(wide.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool platform_open_no_follow(const char* path, int truncate, file_info* info) {
    if (info == nullptr) return false;
    wide_path wide = to_wide_target(path);
    if (wide.empty()) {
        set_not_found();
        return false;
    }
    constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    // The reparse point itself is opened, not what it leads to.
    HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        BY_HANDLE_FILE_INFORMATION status;
        if (!GetFileInformationByHandle(handle, &status)) {
            CloseHandle(handle);
            return false;
        }
        if ((status.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            // A link is replaced, never written through.
            CloseHandle(handle);
            handle = INVALID_HANDLE_VALUE;
            if (!DeleteFileW(wide.c_str())) return false;
        } else if ((status.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            CloseHandle(handle);
            SetLastError(ERROR_DIRECTORY);
            errno = EISDIR;
            return false;
        } else if (truncate && !SetEndOfFile(handle)) {
            CloseHandle(handle);
            return false;
        }
    } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
        return false;
    }
    if (handle == INVALID_HANDLE_VALUE) {
        // CREATE_NEW: whatever appeared meanwhile (another link) is not opened.
        handle = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return false;
    }
    int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR | _O_BINARY);
    if (descriptor < 0) {
        CloseHandle(handle);
        return false;
    }
    info->stream = _fdopen(descriptor, "r+b");
    if (info->stream == nullptr) {
        _close(descriptor);
        return false;
    }
    return true;
}

// ---- Pages ----

void* allocate_pages(size_t size) {
    if (size == 0) return nullptr;
    return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void release_pages(void* block, size_t) {
    if (block != nullptr) VirtualFree(block, 0, MEM_RELEASE);
}

// The system's heap decommits large free blocks by itself; the C runtime has no call for the rest.
void return_free_memory() {}

}  // namespace zelvio
