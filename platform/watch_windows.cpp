// The folder watcher on Windows: one ReadDirectoryChangesW on the root that covers the whole tree.
#include "platform/windows_headers.h"

#include <string>
#include <vector>

#include "platform/platform.h"

namespace zelvio {

struct folder_watcher {
    HANDLE folder = INVALID_HANDLE_VALUE;
    HANDLE done = nullptr;
    OVERLAPPED overlapped{};
    bool reading = false;
    alignas(DWORD) char buffer[64 * 1024];
};

namespace {

constexpr DWORD watched_changes =
    FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;

std::wstring wide_text(const char* text) {
    int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), n);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

std::string utf8_text(const wchar_t* text, int length) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
    for (char& c : out) {
        if (c == '\\') c = '/';
    }
    return out;
}

bool start_read(folder_watcher* w) {
    ResetEvent(w->done);
    w->overlapped = OVERLAPPED{};
    w->overlapped.hEvent = w->done;
    w->reading = ReadDirectoryChangesW(w->folder, w->buffer, sizeof w->buffer, TRUE, watched_changes, nullptr,
                                       &w->overlapped, nullptr) != 0;
    return w->reading;
}

}  // namespace

folder_watcher* start_folder_watch(const char* root, watch_start* result) {
    *result = watch_start::failed;
    auto* w = new folder_watcher();
    std::wstring path = wide_text(root);
    w->folder = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    w->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (w->folder == INVALID_HANDLE_VALUE || w->done == nullptr || !start_read(w)) {
        stop_folder_watch(w);
        return nullptr;
    }
    *result = watch_start::ok;
    return w;
}

watch_read read_folder_changes(folder_watcher* w, int milliseconds, std::vector<std::string>* paths) {
    if (!w->reading && !start_read(w)) return watch_read::failed;
    DWORD waited = WaitForSingleObject(w->done, milliseconds < 0 ? INFINITE : static_cast<DWORD>(milliseconds));
    if (waited == WAIT_TIMEOUT) return watch_read::going_on;
    if (waited != WAIT_OBJECT_0) return watch_read::failed;
    DWORD bytes = 0;
    w->reading = false;
    if (!GetOverlappedResult(w->folder, &w->overlapped, &bytes, FALSE)) {
        // A buffer too small for the burst: the names are lost, but not the fact of a change.
        if (GetLastError() != ERROR_NOTIFY_ENUM_DIR) return watch_read::failed;
        bytes = 0;
    }
    if (bytes == 0) {
        paths->push_back("*");
    } else {
        for (DWORD at = 0;;) {
            const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(w->buffer + at);
            paths->push_back(utf8_text(info->FileName, static_cast<int>(info->FileNameLength / sizeof(wchar_t))));
            if (info->NextEntryOffset == 0) break;
            at += info->NextEntryOffset;
        }
    }
    return start_read(w) ? watch_read::going_on : watch_read::failed;
}

void stop_folder_watch(folder_watcher* w) {
    if (w == nullptr) return;
    if (w->folder != INVALID_HANDLE_VALUE) {
        if (w->reading) {
            CancelIoEx(w->folder, &w->overlapped);
            DWORD bytes = 0;
            GetOverlappedResult(w->folder, &w->overlapped, &bytes, TRUE);
        }
        CloseHandle(w->folder);
    }
    if (w->done != nullptr) CloseHandle(w->done);
    delete w;
}

}  // namespace zelvio
