// Smoke test of the Windows platform adapter, run under Windows or Wine (tests/windows/run-smoke).
// A plain program: each check prints a line when it fails, and the last line gives the totals.
// Started by start_program with ZTS_SMOKE_RECORD set, it writes its one argument to that file.
#include "platform/platform.h"

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Plain integers are enough: check is called from the main thread only, in the thread test after
// both threads have been joined.
int checks = 0;
int failures = 0;

// A failed check is counted and printed but does not stop the run, so later checks still execute
// and callers must guard whatever depends on an earlier success.
void check(bool ok, const char* what, const std::string& detail = std::string()) {
    ++checks;
    if (ok) return;
    ++failures;
    std::printf("FAILED: %s%s%s\n", what, detail.empty() ? "" : " -- ", detail.c_str());
}

// The first call measures the text with its closing zero, the second fills the buffer, and the
// resize drops the zero again. If the conversion fails, bytes is 0 and the result is an empty
// string.
std::string utf8(const wchar_t* text) {
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(bytes > 0 ? bytes : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), bytes, nullptr, nullptr);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// The reverse of utf8, with the same measure, fill and trim steps. It lets the tests call Windows
// directly, past the platform adapter, to prepare or inspect files.
std::wstring wide(const std::string& text) {
    int units = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring out(static_cast<size_t>(units > 0 ? units : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), units);
    out.resize(std::wcslen(out.c_str()));
    return out;
}

file_info status_of(const std::string& path, int* found) {
    file_info info{};
    *found = platform_file_status(path.c_str(), &info);
    return info;
}

bool exists(const std::string& path) {
    int found = 0;
    status_of(path, &found);
    return found == 1;
}

// The content ends at its first zero byte. fclose stands first in the return so that the stream is
// closed even after a short write, and its result counts because buffered data may fail only then.
bool write_file(const std::string& path, const char* content) {
    file_info info{};
    if (platform_open_file(path.c_str(), "wb", &info) != 1) return false;
    bool ok = std::fwrite(content, 1, std::strlen(content), info.stream) == std::strlen(content);
    return std::fclose(info.stream) == 0 && ok;
}

// A multiset keeps duplicates, so an entry returned twice makes the comparison fail. The limit of
// 1000 reads stops a reader that never ends, and ended_cleanly then stays false, as it does when
// the folder cannot be opened.
std::multiset<std::string> folder_names(const std::string& path, bool* ended_cleanly) {
    std::multiset<std::string> names;
    *ended_cleanly = false;
    folder_reader* reader = open_folder(path.c_str());
    if (reader == nullptr) return names;
    for (int i = 0; i < 1000; ++i) {
        const char* name = read_folder(reader);
        if (name == nullptr) {
            *ended_cleanly = read_folder(reader) == nullptr;  // stays at the end
            break;
        }
        names.insert(name);
    }
    close_folder(reader);
    return names;
}

// Child mode: record the one argument exactly as this program received it.
int record_argument(const std::wstring& target) {
    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    // The count includes the program name, so 2 means exactly one argument. An argument split by
    // wrong quoting gives a higher count and ends here, without a record.
    if (arguments == nullptr || count != 2) return 2;
    std::string text = utf8(arguments[1]);
    LocalFree(arguments);
    // The parent polls for the target name. Writing under another name and moving the finished
    // file into place keeps it from reading half a record.
    std::wstring partial = target + L".part";
    FILE* out = _wfopen(partial.c_str(), L"wb");
    if (out == nullptr) return 3;
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
    return MoveFileExW(partial.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 4;
}

// The steps build on each other: files made early are read, replaced and listed later, and the
// listing expects exactly those left at that point. The root must not exist beforehand.
void test_files(const std::string& root) {
    check(make_directory(root.c_str()) == 0, "make_directory creates the test folder", root);
    check(make_directory(root.c_str()) == -1, "make_directory fails on an existing folder");

    const std::string file = root + "/a.txt";
    check(write_file(file, "hello"), "open_file wb writes a file");
    int found = 0;
    file_info info = status_of(file, &found);
    check(found == 1 && info.size == 5 && info.is_directory == 0 && info.is_hidden == 0,
          "file_status reports a file", std::to_string(info.size));
    // An hour either way allows for clock differences, yet a raw Windows file time, counted in
    // 100-nanosecond steps from 1601, would fall far outside.
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    check(info.modification_time > now - 3600 && info.modification_time < now + 3600,
          "modification time is in unix seconds", std::to_string(info.modification_time));

    info = status_of(root, &found);
    check(found == 1 && info.is_directory == 1, "file_status reports a folder");
    check(exists(root + "//a.txt") && exists(root + "\\a.txt"), "doubled and back separators");

    // Names that Windows would resolve to another file.
    check(!exists(file + "."), "a trailing dot is missing");
    check(!exists(file + " "), "a trailing blank is missing");
    check(!exists(file + "~") && !exists(root + "/a.tx)"), "other trailing bytes are missing");
    // The suffix ::$DATA names a file's own main stream, so Windows itself would open the content
    // of a.txt under that longer name.
    check(!exists(file + "::$DATA") && !exists(file + ":stream"), "streams are missing");
    // Windows reserves these names in any folder, in either case and even with an extension, hence
    // the three forms.
    check(!exists(root + "/nul") && !exists(root + "/con.txt") && !exists(root + "/COM1"),
          "device names are missing");
    // The system would read the invalid byte as U+FFFD and find this file.
    check(write_file(root + "/a\xEF\xBF\xBD.txt", "r"), "write a file named with U+FFFD");
    check(!exists(root + "/a\xff.txt"), "invalid UTF-8 is missing");
    check(!exists(root + "/" + std::string(300, 'x')), "an over-long path is missing");

    const std::string sub = root + "/sub";
    check(make_directory(sub.c_str()) == 0, "make_directory subfolder");
    // The strict rule for trailing dots applies to files; a folder may still be reached this way.
    info = status_of(sub + ".", &found);
    check(found == 1 && info.is_directory == 1, "a folder path ending in a dot is still found");

    // Writes under an aliased name never reach the real file.
    file_info write{};
    check(platform_open_file((file + ".").c_str(), "wb", &write) == 0 && write.stream == nullptr,
          "open_file refuses a trailing dot");
    check(remove_file((file + " ").c_str()) == 0, "remove_file refuses a trailing blank");
    check(make_directory((root + "/nul").c_str()) == -1, "make_directory refuses a device name");
    // Opening with "wb" would have cut the file to 0 bytes, so a size of 5, the length of "hello",
    // shows that neither the open nor the removal reached it.
    info = status_of(file, &found);
    check(found == 1 && info.size == 5, "the real file is untouched");

    // The literal is split before "e-" because a hex escape takes as many hex digits as follow,
    // and the letter e would become part of \x9F.
    const std::string unicode = root + "/gr\xC3\xBC\xC3\x9F" "e-\xE6\x97\xA5\xE6\x9C\xAC.txt";
    check(write_file(unicode, "xyz"), "open_file with a UTF-8 name");
    info = status_of(unicode, &found);
    check(found == 1 && info.size == 3, "file_status with a UTF-8 name");

    SetFileAttributesW(wide(root + "\\a.txt").c_str(), FILE_ATTRIBUTE_HIDDEN);
    info = status_of(file, &found);
    check(found == 1 && info.is_hidden == 1, "the hidden attribute is reported");
    // Clears the hidden attribute again, so the later steps work on an ordinary file.
    SetFileAttributesW(wide(root + "\\a.txt").c_str(), FILE_ATTRIBUTE_NORMAL);

    // An 8.3 short name must not stand in for the long name.
    const std::string long_name = root + "/long_secret_name_file";
    check(write_file(long_name, "s"), "write a file with a long name");
    wchar_t short_path[MAX_PATH] = {};
    DWORD got = GetShortPathNameW(wide(long_name).c_str(), short_path, MAX_PATH);
    // GetShortPathNameW returns 0 on failure and the needed size when the buffer is too small;
    // only a value between the two means that short_path was filled.
    std::string short_name = got > 0 && got < MAX_PATH ? utf8(short_path) : std::string();
    // Where the volume keeps no short names, the long name comes back without a tilde. There is
    // nothing to test then, so this is a note and not a failure.
    if (!short_name.empty() && short_name.find('~') != std::string::npos) {
        check(!exists(short_name), "a short name is missing", short_name);
    } else {
        std::printf("note: no short name on this file system (%s)\n", short_name.c_str());
    }
    check(exists(long_name), "the long name is found");
    wchar_t short_root[MAX_PATH] = {};
    got = GetShortPathNameW(wide(root).c_str(), short_root, MAX_PATH);
    if (got > 0 && got < MAX_PATH) check(exists(utf8(short_root)), "a folder in short form is found");

    const std::string other = root + "/b.txt";
    check(write_file(other, "new"), "write b.txt");
    // The two contents differ in length, 5 bytes for "hello" and 3 for "new", so the size read
    // next tells which one a.txt holds.
    check(rename_file(other.c_str(), file.c_str()) == 1, "rename_file replaces the target");
    info = status_of(file, &found);
    check(found == 1 && info.size == 3 && !exists(other), "the replaced target has the new content");

    file_info read{};
    check(platform_open_file(file.c_str(), "rb", &read) == 1 && read.stream != nullptr, "open_file rb");
    if (read.stream != nullptr) {
        // The buffer starts as zeros and is longer than the 3 bytes expected, which leaves the
        // closing zero that strcmp needs.
        char buffer[8] = {};
        check(std::fread(buffer, 1, sizeof buffer, read.stream) == 3 && std::strcmp(buffer, "new") == 0,
              "read back", buffer);
        check(file_descriptor_of(read.stream) >= 0, "file_descriptor_of");
        std::fclose(read.stream);
    }

    bool clean = false;
    std::multiset<std::string> names = folder_names(root, &clean);
    // b.txt is absent because the rename moved it onto a.txt. A file added to the steps above must
    // be added here and to the removals at the end.
    std::multiset<std::string> expected = {".", "..", "a.txt", "sub", "long_secret_name_file", "a\xEF\xBF\xBD.txt",
                                           "gr\xC3\xBC\xC3\x9F" "e-\xE6\x97\xA5\xE6\x9C\xAC.txt"};
    check(names == expected && clean, "the folder reader returns each entry once, then none",
          std::to_string(names.size()));
    names = folder_names(sub, &clean);
    check(names == std::multiset<std::string>{".", ".."} && clean, "an empty folder yields . and ..");
    check(open_folder(file.c_str()) == nullptr, "open_folder on a file fails");
    check(open_folder((root + "/missing").c_str()) == nullptr, "open_folder on a missing path fails");
    check(open_folder(nullptr) == nullptr, "open_folder without a path fails");

    check(remove_file(file.c_str()) == 1 && !exists(file), "remove_file");
    check(remove_file(file.c_str()) == 0, "remove_file on a missing file fails");
    // The failed removal just before leaves an error to describe. Windows ends its message texts
    // with a line break, which must not reach the caller.
    std::string error = system_error_text();
    check(!error.empty() && error.find('\r') == std::string::npos && error.find('\n') == std::string::npos,
          "system_error_text is one line", error);

    // RemoveDirectoryW removes only empty folders, so the files go first, then the subfolder, then
    // the root.
    remove_file(unicode.c_str());
    remove_file((root + "/a\xEF\xBF\xBD.txt").c_str());
    remove_file(long_name.c_str());
    RemoveDirectoryW(wide(sub).c_str());
    RemoveDirectoryW(wide(root).c_str());
}

// Binding to port 0 lets the system pick a free port, and getsockname reads back which one it was.
// On failure the socket is closed, port keeps its old value and invalid_socket is returned.
socket_handle listener_on_loopback(uint16_t* port) {
    socket_handle sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(sock, 4) != 0) {
        close_socket(sock);
        return invalid_socket;
    }
    int length = sizeof address;
    getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
    *port = ntohs(address.sin_port);
    return sock;
}

// The connection completes as soon as it is in the listener's queue, so this returns before anyone
// calls accept. The caller closes the socket.
socket_handle connect_to(uint16_t port) {
    socket_handle sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close_socket(sock);
        return invalid_socket;
    }
    return sock;
}

void test_sockets() {
    // Winsock must be started before the first socket call, so this comes ahead of the listeners.
    check(start_socket_library() == 0, "start_socket_library");
    std::vector<socket_handle> listeners;
    uint16_t port = 0;
    // Each call overwrites port, which therefore ends up as the port of the last listener, the one
    // at index 64.
    for (int i = 0; i < 65; ++i) listeners.push_back(listener_on_loopback(&port));
    bool all = true;
    for (socket_handle s : listeners) all = all && s != invalid_socket;
    check(all, "65 loopback listeners");
    if (!all) return;

    // Only the 65th listener has a connection waiting: it lies beyond the 64 the wait covers.
    socket_handle client = connect_to(port);
    check(client != invalid_socket, "connect to the 65th listener");
    std::vector<readiness_entry> entries;
    // The readable mark starts at 1, so finding 0 afterwards shows that the wait cleared it, even
    // for the entry it did not cover.
    for (socket_handle s : listeners) entries.push_back(readiness_entry{s, 1});
    int ready = wait_readable(entries.data(), static_cast<int>(entries.size()), 100);
    check(ready == 0 && entries[64].readable == 0 && entries[0].readable == 0,
          "the 65th socket is never waited on", std::to_string(ready));
    // The same entry on its own is reported ready, which proves that the 0 above came from the
    // limit and not from a missing connection.
    ready = wait_readable(&entries[64], 1, 1000);
    check(ready == 1 && entries[64].readable == 1, "a pending connection makes a listener readable");
    // Winsock's own select fails when it is given no sockets at all, so an empty list is a case of
    // its own.
    check(wait_readable(entries.data(), 0, 10) == 0, "waiting on no sockets times out");

    socket_handle accepted = accept(listeners[64], nullptr, nullptr);
    check(accepted != invalid_socket, "accept");
    set_socket_timeouts(accepted, 1500);
    // Windows holds these time-outs as a DWORD in milliseconds, not as the seconds and
    // microseconds other systems use.
    DWORD timeout = 0;
    int length = sizeof timeout;
    getsockopt(accepted, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&timeout), &length);
    check(timeout == 1500, "receive time-out in milliseconds", std::to_string(timeout));
    // Reset so that the value left from the receive time-out cannot pass for the send time-out.
    timeout = 0;
    getsockopt(accepted, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<char*>(&timeout), &length);
    check(timeout == 1500, "send time-out in milliseconds", std::to_string(timeout));
    set_socket_linger(accepted, 1, 1);
    linger value{};
    length = sizeof value;
    getsockopt(accepted, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&value), &length);
    check(value.l_onoff == 1 && value.l_linger == 1, "linger on, one second");
    set_socket_nonblocking(accepted);
    char byte = 0;
    // The client has sent nothing. A blocking socket would wait out the 1500 ms and report a
    // time-out, so the error code tells the two modes apart.
    check(recv(accepted, &byte, 1, 0) == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK,
          "a non-blocking socket does not wait");
    close_socket(accepted);
    close_socket(client);
    for (socket_handle s : listeners) close_socket(s);

    char text[16];
    // The number holds the first part of the address in its highest byte: in the second call C0,
    // A8, FE and 0A become 192, 168, 254 and 10. The buffer of 16 fits the longest address, 15
    // characters, and its closing zero.
    check(std::strcmp(ipv4_text(0x7F000001u, text, sizeof text), "127.0.0.1") == 0, "ipv4_text loopback");
    check(std::strcmp(ipv4_text(0xC0A8FE0Au, text, sizeof text), "192.168.254.10") == 0, "ipv4_text");
}

void test_threads_and_errors() {
    std::string text_a;
    std::string text_b;
    unsigned long id_a = 0;
    unsigned long id_b = 0;
    // Sets the order: thread a makes its text and sets 1, thread b then makes its own and sets 2,
    // and only then does a copy its text. With one buffer for both threads, a would read b's
    // message and the two texts would be equal.
    std::atomic<int> step{0};
    std::thread a([&] {
        SetLastError(ERROR_FILE_NOT_FOUND);
        const char* text = system_error_text();
        step = 1;
        // The bounded wait lets the test go on to a failed check instead of hanging if the other
        // thread never gets there.
        for (int i = 0; i < 2000 && step.load() < 2; ++i) Sleep(1);
        text_a = text;  // read after the other thread made its own text
        id_a = current_thread_id();
    });
    std::thread b([&] {
        for (int i = 0; i < 2000 && step.load() < 1; ++i) Sleep(1);
        SetLastError(ERROR_ACCESS_DENIED);
        text_b = system_error_text();
        id_b = current_thread_id();
        step = 2;
    });
    a.join();
    b.join();
    check(!text_a.empty() && !text_b.empty() && text_a != text_b, "each thread has its own error text",
          text_a + " / " + text_b);
    check(id_a != 0 && id_b != 0 && id_a != id_b, "thread ids differ");
    check(switch_user("nobody") == 0, "switch_user does nothing");
    // These two calls give no result to compare; it is enough that they return.
    set_close_on_exec(0);
    ignore_process_signals();
}

void test_libraries() {
    void* kernel = load_library("kernel32.dll");
    check(kernel != nullptr, "load_library kernel32.dll");
    check(find_symbol(kernel, "GetCurrentThreadId") != nullptr, "find_symbol finds a function");
    check(find_symbol(kernel, "no_such_function_here") == nullptr, "find_symbol misses");
    check(load_library("zts-no-such-library.dll") == nullptr, "load_library misses");
}

void test_times() {
    struct tm out{};
    // tm_year counts from 1900 and tm_mon from 0, so 70, 0 and 1 mean 1 January 1970, and the 200
    // below means 2100.
    check(to_utc_time(0, &out) && out.tm_year == 70 && out.tm_mon == 0 && out.tm_mday == 1 && out.tm_hour == 0,
          "UTC of 0");
    // This count of seconds is above 2147483647, the largest a signed 32-bit time can hold.
    check(to_utc_time(4102444800LL, &out) && out.tm_year == 200 && out.tm_mon == 0 && out.tm_mday == 1,
          "UTC after 2038");
    check(to_local_time(1700000000LL, &out), "local time");
    char offset[16];
    time_zone_offset_text(1700000000LL, offset, sizeof offset);
    // The offset depends on the machine's time zone, so only its form is checked: a sign and four
    // more characters, as in +0100.
    check(std::strlen(offset) == 5 && (offset[0] == '+' || offset[0] == '-'), "offset text", offset);
}

void test_programs(const std::string& folder) {
    std::string self = executable_path();
    // "platform_smoke.exe" has 18 characters, and a longer path shows that a folder precedes it.
    // The program must keep this file name for the check to pass.
    check(self.size() > 18 && self.substr(self.size() - 18) == "platform_smoke.exe", "executable_path", self);

    const std::string record = folder + "\\zts-smoke-record.txt";
    // A record left by an earlier run would otherwise be read as the answer of this one.
    DeleteFileW(wide(record).c_str());
    // The started program inherits this variable, and main then records its argument instead of
    // running the tests.
    SetEnvironmentVariableW(L"ZTS_SMOKE_RECORD", wide(record).c_str());
    // Blanks, quotes, backslashes before a quote and at the end, and non-ASCII text.
    const std::string url = "http://127.0.0.1:8080/a b\"c\\\"d\\e \xC3\xA9\\\\";
    check(start_program(self.c_str(), url.c_str()) == 1, "start_program starts a program");
    std::string got;
    // Waits up to 30 seconds, 300 tries of 100 ms, because start_program can return before the new
    // process has written its record.
    for (int i = 0; i < 300 && got.empty(); ++i) {
        FILE* in = _wfopen(wide(record).c_str(), L"rb");
        if (in == nullptr) {
            Sleep(100);
            continue;
        }
        char buffer[256] = {};
        got.assign(buffer, std::fread(buffer, 1, sizeof buffer - 1, in));
        std::fclose(in);
    }
    check(got == url, "the program receives the URL as its one argument", got);
    SetEnvironmentVariableW(L"ZTS_SMOKE_RECORD", nullptr);
    DeleteFileW(wide(record).c_str());

    check(start_program("zts-no-such-program.exe", "http://127.0.0.1/") == 0, "a missing program");
    // Windows runs batch files through its command interpreter, which reads the argument again by
    // its own rules for special characters.
    check(start_program("script.bat", "http://127.0.0.1/") == 0, "batch files are refused");
    check(start_program("start", "C:\\Windows\\notepad.exe") == 0, "the shell opens web addresses only");
}

}  // namespace

int main() {
    wchar_t record[MAX_PATH];
    DWORD got = GetEnvironmentVariableW(L"ZTS_SMOKE_RECORD", record, MAX_PATH);
    // This must come before any test: a child that went on would run the whole suite and start a
    // further copy of itself.
    if (got > 0 && got < MAX_PATH) return record_argument(record);

    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // The path comes back with a backslash at its end, which is trimmed before names are added.
    // The process id and tick count then give each run a folder name of its own, as the first
    // check in test_files needs.
    std::string folder = utf8(temp);
    while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
    // Forward slashes, as the engine passes them.
    std::string root = folder + "/zts-smoke-" + std::to_string(GetCurrentProcessId()) + "-" +
                       std::to_string(GetTickCount64());
    // Only root is converted; folder keeps its backslashes for test_programs.
    for (char& c : root) {
        if (c == '\\') c = '/';
    }

    test_files(root);
    test_sockets();
    test_threads_and_errors();
    test_libraries();
    test_times();
    test_programs(folder);

    std::printf("%d passed, %d failed\n", checks - failures, failures);
    // The exit status lets the calling script see a failure without reading the output.
    return failures == 0 ? 0 : 1;
}
