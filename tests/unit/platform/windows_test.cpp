// The Windows adapter against the real system calls (run under Wine by make test-windows): path
// conversion and the names Windows would resolve elsewhere, status and times, the folder reader,
// the 64-socket wait, socket settings, thread-safe texts, libraries and starting programs.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

using namespace zelvio;

namespace {

// The length of -1 converts up to and including the terminating zero. The buffer starts zeroed and
// its last byte is kept out of the call, so the result is terminated even when the text does not
// fit.
std::string utf8(const wchar_t* text) {
    char buffer[4096] = {};
    WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, sizeof buffer - 1, nullptr, nullptr);
    return buffer;
}

// The counterpart of utf8, for tests that call Windows directly. The limit of 4095 counts wide
// characters, not bytes, and leaves the last one as a terminator.
std::wstring wide(const std::string& text) {
    wchar_t buffer[4096] = {};
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, buffer, 4095);
    return buffer;
}

// True when the status call succeeds, so a name the adapter refuses and a name that is absent look
// the same here.
bool exists(const std::string& path) {
    file_info info{};
    return platform_file_status(path.c_str(), &info);
}

// The call's result is dropped. Callers therefore check a field that a value-initialised file_info
// would not match, such as a size of 5 or is_directory being true.
file_info status_of(const std::string& path) {
    file_info info{};
    platform_file_status(path.c_str(), &info);
    return info;
}

bool write_file(const std::string& path, const std::string& content) {
    file_info info{};
    if (platform_open_file(path.c_str(), "wb", &info) != 1) return false;
    bool ok = std::fwrite(content.data(), 1, content.size(), info.stream) == content.size();
    // fclose stands first so that the stream is closed even after a short write. Its result counts
    // too, because buffered bytes may reach the disk, and fail, only at this point.
    return std::fclose(info.stream) == 0 && ok;
}

// Collects the names in a multiset, so an entry the reader gave twice would show up as a
// difference. A folder that cannot be opened gives an empty set, while an empty folder still lists
// "." and "..".
std::multiset<std::string> folder_names(const std::string& path, bool* stays_at_end) {
    std::multiset<std::string> names;
    *stays_at_end = false;
    folder_reader* reader = open_folder(path.c_str());
    if (reader == nullptr) return names;
    // The bound ends the test if a reader never reports its end; stays_at_end is then still false.
    // It becomes true only when a second read after the first null gives null again.
    for (int i = 0; i < 1000; ++i) {
        const char* name = read_folder(reader);
        if (name == nullptr) {
            *stays_at_end = read_folder(reader) == nullptr;
            break;
        }
        names.insert(name);
    }
    close_folder(reader);
    return names;
}

class windows_files : public ::testing::Test {
protected:
    // The order of these three members matters: they are initialised as declared, and each of the
    // later two is built from the one before it.
    temp_folder folder_;
    // The engine's form of a path: forward slashes.
    std::string root_ = folder_.path() + "/root";
    std::string file_ = root_ + "/a.txt";

    // Gives a test a root folder holding a.txt with 5 bytes, the size several tests rely on. A
    // failed assertion here keeps the test body from running.
    void SetUp() override {
        ASSERT_TRUE(make_directory(root_.c_str())) << root_;
        ASSERT_TRUE(write_file(file_, "hello"));
    }
};

TEST_F(windows_files, status_of_files_and_folders) {
    file_info info = status_of(file_);
    EXPECT_EQ(info.size, 5);
    EXPECT_FALSE(info.is_directory);
    EXPECT_FALSE(info.is_hidden);
    // An hour either way allows for clock differences but still catches a wrong epoch or unit:
    // Windows file times count 100-nanosecond steps from 1601, while this field is compared with
    // seconds from 1970.
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    EXPECT_GT(info.modification_time, now - 3600);
    EXPECT_LT(info.modification_time, now + 3600);

    info = status_of(root_);
    EXPECT_TRUE(info.is_directory);
    EXPECT_TRUE(exists(root_ + "//a.txt"));
    EXPECT_TRUE(exists(root_ + "\\a.txt"));
    EXPECT_FALSE(make_directory(root_.c_str())) << "an existing folder";

    SetFileAttributesW(wide(file_).c_str(), FILE_ATTRIBUTE_HIDDEN);
    EXPECT_TRUE(status_of(file_).is_hidden);
    // Takes the hidden attribute off again. FILE_ATTRIBUTE_NORMAL is valid only when given alone,
    // so it replaces the whole set.
    SetFileAttributesW(wide(file_).c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(windows_files, sizes_beyond_32_bits) {
    // A sparse-free way to a large size: set the end of file without writing the bytes.
    std::string big = root_ + "/big.bin";
    HANDLE handle = CreateFileW(wide(big).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    LARGE_INTEGER size;
    // More than 32 bits can hold: cut to its low 32 bits, this size would come back as
    // 705,032,704.
    size.QuadPart = 5'000'000'000LL;
    bool extended = SetFilePointerEx(handle, size, nullptr, FILE_BEGIN) && SetEndOfFile(handle);
    // The handle was opened with a share mode of 0, which shuts out other opens for reading or
    // writing, so it is closed before the size is asked for and also before a skip leaves the
    // test.
    CloseHandle(handle);
    if (!extended) GTEST_SKIP() << "the file system refused a 5 GB file";
    EXPECT_EQ(status_of(big).size, 5'000'000'000LL);
    DeleteFileW(wide(big).c_str());
}

TEST_F(windows_files, names_windows_would_resolve_elsewhere_are_missing) {
    // Ordinary Windows path rules would drop the trailing dot or blank, read "::$DATA" as the
    // file's own content and take nul, con.txt and COM1 for devices. The byte 0xFF cannot occur in
    // UTF-8.
    const std::string missing[] = {
        file_ + ".",          file_ + " ",
        file_ + "::$DATA",    file_ + ":stream", root_ + "/nul",        root_ + "/con.txt",
        root_ + "/COM1",      root_ + "/a\xff.txt",
    };
    for (const std::string& path : missing) EXPECT_FALSE(exists(path)) << path;

    // Paths go to the system in extended-length form, which drops no trailing dot: "sub." is not
    // the folder "sub" either.
    ASSERT_TRUE(make_directory((root_ + "/sub").c_str()));
    EXPECT_FALSE(exists(root_ + "/sub."));
    EXPECT_FALSE(exists(root_ + "/sub./a.txt"));
    // As whole components, "." and ".." keep their usual meaning; the strict treatment of dots is
    // for names that merely end in one.
    EXPECT_TRUE(status_of(root_ + "/sub/.").is_directory);
    EXPECT_TRUE(status_of(root_ + "/sub/..").is_directory);

    // Writes under such names never reach the real file.
    file_info write{};
    EXPECT_FALSE(platform_open_file((file_ + ".").c_str(), "wb", &write));
    EXPECT_FALSE(remove_file((file_ + " ").c_str()));
    EXPECT_FALSE(make_directory((root_ + "/nul").c_str()));
    // Still 5 bytes: an open with "wb" that had reached a.txt would have emptied it, and the
    // removal would have deleted it.
    EXPECT_EQ(status_of(file_).size, 5);
}

TEST_F(windows_files, every_name_the_folder_lists_opens) {
    // Names ending in anything but "." or a blank are names like any other.
    const std::string names[] = {
        "file (1)", "notes.c++", "\xE6\x97\xA5\xE6\x9C\xAC", "backup~", "a.tx)", "x#", "caf\xC3\xA9",
    };
    // A folder of its own keeps the fixture's a.txt out of the count below.
    ASSERT_TRUE(make_directory((root_ + "/names").c_str()));
    for (const std::string& name : names) {
        // The content of a file is its own name, so its size ties a listed name to the right file:
        // "file (1)" must have 8 bytes.
        ASSERT_TRUE(write_file(root_ + "/names/" + name, name)) << name;
    }
    bool stays = false;
    std::multiset<std::string> listed = folder_names(root_ + "/names", &stays);
    // The two extra entries are "." and "..", so the 7 names make 9.
    EXPECT_EQ(listed.size(), std::size(names) + 2);
    for (const std::string& name : listed) {
        if (name == "." || name == "..") continue;
        const std::string path = root_ + "/names/" + name;
        EXPECT_EQ(status_of(path).size, static_cast<int64_t>(name.size())) << name;
        file_info read{};
        EXPECT_TRUE(platform_open_for_reading(path.c_str(), &read)) << name;
        close_descriptor(read.descriptor);
    }
}

// Builds a path far beyond the classic MAX_PATH limit and then takes it through the adapter's
// operations: status, reading, listing, renaming and removing.
TEST_F(windows_files, paths_longer_than_260_units) {
    // Folders nested to a full path of 3000 bytes and more, each name under 255 units.
    std::string folder = root_;
    // A pass adds 201 bytes, a slash and a 200-letter name, and creates just that one level, so
    // the parent exists by the time its child is made.
    while (folder.size() < 3000) {
        folder += "/" + std::string(200, 'd');
        ASSERT_TRUE(make_directory(folder.c_str())) << folder.size();
    }
    const std::string file = folder + "/file (1).txt";
    ASSERT_TRUE(write_file(file, "deep"));
    EXPECT_EQ(status_of(file).size, 4);
    EXPECT_TRUE(status_of(folder).is_directory);
    file_info read{};
    ASSERT_TRUE(platform_open_for_reading(file.c_str(), &read));
    char buffer[8] = {};
    // The buffer has room for 8 bytes but the file holds 4; the result is the number of bytes
    // read, not the number asked for.
    EXPECT_EQ(read_at(read.descriptor, buffer, sizeof buffer, 0), 4);
    close_descriptor(read.descriptor);
    bool stays = false;
    EXPECT_EQ(folder_names(folder, &stays), (std::multiset<std::string>{".", "..", "file (1).txt"}));
    EXPECT_TRUE(rename_file(file.c_str(), (folder + "/b.txt").c_str()));
    EXPECT_TRUE(remove_file((folder + "/b.txt").c_str()));
    EXPECT_FALSE(exists(folder + "/b.txt"));

    // The limit is the engine's, as on POSIX: a path of max_path_length bytes or more is missing.
    std::string at_limit = root_ + "/" + std::string(static_cast<size_t>(max_path_length) - root_.size() - 1, 'x');
    EXPECT_EQ(at_limit.size(), static_cast<size_t>(max_path_length));
    EXPECT_FALSE(exists(at_limit));
    EXPECT_FALSE(make_directory(at_limit.c_str()));
}

TEST_F(windows_files, utf8_names_and_invalid_bytes) {
    // The system would read an invalid byte as U+FFFD and find this file.
    ASSERT_TRUE(write_file(root_ + "/a\xEF\xBF\xBD.txt", "r"));
    EXPECT_FALSE(exists(root_ + "/a\xff.txt"));
    // The literal is split before "e-" because a hex escape takes every hex digit that follows,
    // and "e" is one.
    const std::string unicode = root_ + "/gr\xC3\xBC\xC3\x9F" "e-\xE6\x97\xA5\xE6\x9C\xAC.txt";
    ASSERT_TRUE(write_file(unicode, "xyz"));
    EXPECT_EQ(status_of(unicode).size, 3);
}

// Asks the system for the short form of a file it has just made and expects long_path_name to lead
// back to the long one. The other calls cover paths with nothing to report and a buffer that is
// too small.
TEST_F(windows_files, long_path_names) {
    std::string long_text = root_ + "/long_secret_name_file";
    ASSERT_TRUE(write_file(long_text, "s"));
    char out[max_path_length];
    wchar_t short_path[MAX_PATH] = {};
    DWORD got = GetShortPathNameW(wide(long_text).c_str(), short_path, MAX_PATH);
    // GetShortPathNameW returns 0 on failure and the size it needs when the buffer is too small,
    // so only a value between those is a usable length.
    std::string short_name = got > 0 && got < MAX_PATH ? utf8(short_path) : std::string();
    // Short names can be turned off for a volume. The call then gives back a path without "~", and
    // there is nothing to translate.
    if (short_name.find('~') == std::string::npos) GTEST_SKIP() << "no short names here: " << short_name;
    ASSERT_EQ(long_path_name(short_name.c_str(), out, sizeof out), long_name::other) << short_name;
    EXPECT_STREQ(out, long_text.c_str());
    EXPECT_EQ(long_path_name(long_text.c_str(), out, sizeof out), long_name::same) << "no other name to report";
    EXPECT_EQ(long_path_name((root_ + "/MISSIN~1.TXT").c_str(), out, sizeof out), long_name::same);
    EXPECT_EQ(long_path_name("HTPASS~1", out, sizeof out), long_name::same) << "a bare name";
    // A long form whose UTF-8 text does not fit: the caller is told so.
    EXPECT_EQ(long_path_name(short_name.c_str(), out, 10), long_name::too_long);
}

TEST_F(windows_files, rename_open_remove_and_errors) {
    std::string other = root_ + "/b.txt";
    ASSERT_TRUE(write_file(other, "new"));
    // The target exists already, so this checks that renaming replaces it: a.txt goes from 5 bytes
    // to the 3 bytes of b.txt.
    EXPECT_TRUE(rename_file(other.c_str(), file_.c_str()));
    EXPECT_EQ(status_of(file_).size, 3);
    EXPECT_FALSE(exists(other));

    file_info read{};
    ASSERT_TRUE(platform_open_file(file_.c_str(), "rb", &read));
    char buffer[8] = {};
    EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, read.stream), 3u);
    EXPECT_STREQ(buffer, "new");
    std::fclose(read.stream);

    EXPECT_TRUE(remove_file(file_.c_str()));
    EXPECT_FALSE(exists(file_));
    // Removing the file a second time must fail, and that failure provides the error for the next
    // call. Another system call in between could change the thread's last error.
    EXPECT_FALSE(remove_file(file_.c_str()));
    std::string error = system_error_text();
    EXPECT_FALSE(error.empty());
    // Windows ends its own message texts with a line break; the adapter's text must have none.
    EXPECT_EQ(error.find_first_of("\r\n"), std::string::npos) << error;
}

TEST_F(windows_files, opening_for_update_in_place_and_real_paths) {
    // Writes three bytes at the start of a file through platform_open_no_follow. With truncate 0
    // the rest stays, so "old text" becomes "new text"; with 1 the file is emptied first and holds
    // just "new".
    auto write_at_start = [](const std::string& path, int truncate) {
        file_info info{};
        if (platform_open_no_follow(path.c_str(), truncate, &info) != 1 || info.stream == nullptr) return false;
        bool ok = std::fwrite("new", 1, 3, info.stream) == 3;
        return std::fclose(info.stream) == 0 && ok;
    };
    // A failed open gives "(none)", which cannot be mistaken for the content of an empty file.
    auto read_all = [](const std::string& path) {
        file_info info{};
        if (platform_open_file(path.c_str(), "rb", &info) != 1) return std::string("(none)");
        char buffer[64] = {};
        size_t n = std::fread(buffer, 1, sizeof buffer, info.stream);
        std::fclose(info.stream);
        return std::string(buffer, n);
    };
    ASSERT_TRUE(write_file(root_ + "/kept.txt", "old text"));
    ASSERT_TRUE(write_file(root_ + "/emptied.txt", "old text"));
    EXPECT_TRUE(write_at_start(root_ + "/kept.txt", 0));
    EXPECT_EQ(read_all(root_ + "/kept.txt"), "new text");
    EXPECT_TRUE(write_at_start(root_ + "/emptied.txt", 1));
    EXPECT_EQ(read_all(root_ + "/emptied.txt"), "new");
    // Even without truncation, a file that is missing is created.
    EXPECT_TRUE(write_at_start(root_ + "/made.txt", 0));
    EXPECT_EQ(read_all(root_ + "/made.txt"), "new");
    EXPECT_FALSE(write_at_start(root_, 0));
    EXPECT_FALSE(write_at_start(root_ + "/a.txt::$DATA", 0));

    char out[4096];
    ASSERT_TRUE(real_path(file_.c_str(), out, sizeof out));
    std::string real = out;
    EXPECT_EQ(real.find('\\'), std::string::npos) << real;
    // "/root/a.txt" has 11 characters. Only the end is compared because the real path of the
    // temporary folder may be spelt differently from the one it was made with.
    EXPECT_EQ(real.substr(real.size() - 11), "/root/a.txt") << real;
    EXPECT_FALSE(real_path((root_ + "/missing").c_str(), out, sizeof out));
    EXPECT_FALSE(is_link(file_.c_str()));
    EXPECT_FALSE(is_link(root_.c_str()));
}

// Compares complete listings, so a missing, repeated or extra entry fails the test. A file, a
// missing path and a null path must all give no reader.
TEST_F(windows_files, folder_reader_gives_each_entry_once_then_none) {
    ASSERT_TRUE(make_directory((root_ + "/sub").c_str()));
    ASSERT_TRUE(write_file(root_ + "/caf\xC3\xA9.txt", "x"));
    bool stays = false;
    EXPECT_EQ(folder_names(root_, &stays), (std::multiset<std::string>{".", "..", "a.txt", "sub", "caf\xC3\xA9.txt"}));
    EXPECT_TRUE(stays);
    EXPECT_EQ(folder_names(root_ + "/sub", &stays), (std::multiset<std::string>{".", ".."}));
    EXPECT_TRUE(stays);
    EXPECT_EQ(open_folder(file_.c_str()), nullptr);
    EXPECT_EQ(open_folder((root_ + "/missing").c_str()), nullptr);
    EXPECT_EQ(open_folder(nullptr), nullptr);
}

// Binds to port 0, left so by the zeroed address, which lets the system pick a free port;
// getsockname then reads it back for the caller. On failure the socket is closed and port is left
// unset. The socket library must have been started before.
socket_handle listener_on_loopback(uint16_t* port) {
    socket_handle sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(sock, 4) != 0) {
        close_socket(sock);
        return invalid_socket;
    }
    int length = sizeof address;
    getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
    *port = ntohs(address.sin_port);
    return sock;
}

// Makes a blocking connection to a loopback port, and closes the socket itself when that fails, so
// a caller has nothing to release after invalid_socket.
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

TEST(windows_sockets, non_blocking_and_ipv4_text) {
    ASSERT_TRUE(start_socket_library());
    uint16_t port = 0;
    socket_handle listener = listener_on_loopback(&port);
    ASSERT_NE(listener, invalid_socket);
    // This returns before accept is called because the system completes the connection into the
    // listener's queue, so one thread can play both ends.
    socket_handle client = connect_to(port);
    socket_handle accepted = accept(listener, nullptr, nullptr);
    ASSERT_NE(accepted, invalid_socket);

    set_socket_nonblocking(accepted);
    char byte = 0;
    // The client has sent nothing, so a blocking socket would wait here without end. The error
    // code is read straight afterwards, before another socket call can change it.
    EXPECT_EQ(recv(accepted, &byte, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    close_socket(accepted);
    close_socket(client);
    close_socket(listener);

    char text[16];
    EXPECT_STREQ(ipv4_text(0x7F000001u, text, sizeof text), "127.0.0.1");
    // The top byte is the first number: C0, A8, FE and 0A give 192, 168, 254 and 10.
    EXPECT_STREQ(ipv4_text(0xC0A8FE0Au, text, sizeof text), "192.168.254.10");
}

// The two threads take turns through step. The first gets its text and sets 1, the second gets
// another text and sets 2, and then the first reads through the pointer it kept. With one shared
// buffer both would end up with the same text.
TEST(windows_system, error_texts_and_thread_ids_are_per_thread) {
    std::string text_a;
    std::string text_b;
    unsigned long id_a = 0;
    unsigned long id_b = 0;
    std::atomic<int> step{0};
    std::thread a([&] {
        SetLastError(ERROR_FILE_NOT_FOUND);
        const char* text = system_error_text();
        step = 1;
        // The wait is bounded, so a second thread that makes no progress cannot hang the test.
        for (int i = 0; i < 5000 && step.load() < 2; ++i) Sleep(1);
        text_a = text;  // read after the other thread made its own text
        id_a = current_thread_id();
    });
    std::thread b([&] {
        for (int i = 0; i < 5000 && step.load() < 1; ++i) Sleep(1);
        SetLastError(ERROR_ACCESS_DENIED);
        text_b = system_error_text();
        id_b = current_thread_id();
        step = 2;
    });
    a.join();
    b.join();
    EXPECT_FALSE(text_a.empty());
    EXPECT_NE(text_a, text_b);
    EXPECT_NE(id_a, 0u);
    // The first thread is alive from before step 1 until after both ids are taken, so the system
    // cannot have given its id to the second.
    EXPECT_NE(id_a, id_b);
    EXPECT_EQ(switch_user("nobody"), user_switch::done) << "run_as_user is ignored";
}

TEST(windows_system, libraries_and_times) {
    void* kernel = load_library("kernel32.dll");
    ASSERT_NE(kernel, nullptr);
    EXPECT_NE(find_symbol(kernel, "GetCurrentThreadId"), nullptr);
    EXPECT_EQ(find_symbol(kernel, "no_such_function_here"), nullptr);
    EXPECT_EQ(load_library("zts-no-such-library.dll"), nullptr);

    struct tm out{};
    EXPECT_TRUE(to_local_time(1700000000LL, &out));
    char offset[16];
    time_zone_offset_text(1700000000LL, offset, sizeof offset);
    // Only the length is checked, since the offset itself depends on the time zone of the machine
    // running the test.
    EXPECT_EQ(std::strlen(offset), 5u);
}

// Polls because start_program does not hand back the program's output: 300 tries, 100 ms apart,
// wait for the record to appear. An empty result means that it never did.
std::string read_record(const std::string& path) {
    for (int i = 0; i < 300; ++i) {  // up to 30 s: a first start under Wine is slow
        FILE* in = _wfopen(wide(path).c_str(), L"rb");
        if (in == nullptr) {
            Sleep(100);
            continue;
        }
        char buffer[4096] = {};
        std::string text(buffer, std::fread(buffer, 1, sizeof buffer - 1, in));
        std::fclose(in);
        return text;
    }
    return "";
}

TEST(windows_programs, a_program_gets_the_url_as_its_one_argument) {
    std::string self = executable_path();
    EXPECT_TRUE(self.ends_with("\\unit_platform_windows_test.exe")) << self;
    // The helper is looked for beside the test program; the + 1 keeps the last separator in the
    // folder part.
    std::string helper = self.substr(0, self.find_last_of("\\/") + 1) + "zts_record_argument.exe";

    temp_folder scratch;
    std::string record = scratch.path() + "/record.txt";
    // A new process inherits the environment as it is when it starts, so the variable has to be
    // set before start_program.
    SetEnvironmentVariableW(L"ZTS_RECORD_FILE", wide(record).c_str());
    // Blanks, quotes, backslashes before a quote and at the end, and non-ASCII text.
    const std::string url = "http://127.0.0.1:8080/a b\"c\\\"d\\e \xC3\xA9\\\\";
    EXPECT_TRUE(start_program(helper.c_str(), url.c_str())) << helper;
    // The record is a first line of "1" followed by the URL, which has to come back byte for byte
    // even though its blank and its quotes have a meaning on a Windows command line.
    EXPECT_EQ(read_record(record), "1\n" + url);
    SetEnvironmentVariableW(L"ZTS_RECORD_FILE", nullptr);

    EXPECT_FALSE(start_program("zts-no-such-program.exe", "http://127.0.0.1/"));
    EXPECT_FALSE(start_program("script.bat", "http://127.0.0.1/")) << "batch files go through cmd.exe";
    EXPECT_FALSE(start_program("start", "C:\\Windows\\notepad.exe")) << "the shell opens web addresses only";
}

// A listener is exclusive: no other socket may bind its port, not even one that asks for address
// reuse, which Windows would otherwise let take the listener's connections.
TEST(windows_sockets, a_listener_is_exclusive_unless_reuse_is_asked) {
    ASSERT_TRUE(start_socket_library());
    // A failed getsockopt gives -1, which equals neither TRUE nor FALSE, so it fails every
    // comparison made below.
    auto option = [](socket_handle sock, int name) {
        BOOL value = FALSE;
        int length = sizeof value;
        return getsockopt(sock, SOL_SOCKET, name, reinterpret_cast<char*>(&value), &length) == 0 ? value : -1;
    };
    auto bound = [](socket_handle sock, uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        return bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    };

    socket_handle listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Comes before bind because the exclusive option has to be in place when the port is taken.
    ASSERT_TRUE(set_listener_address_use(listener, 0));
    ASSERT_TRUE(bound(listener, 0));
    ASSERT_EQ(listen(listener, 4), 0);
    EXPECT_EQ(option(listener, SO_EXCLUSIVEADDRUSE), TRUE);
    sockaddr_in address{};
    int length = sizeof address;
    // The listener was bound to port 0, so the port the system chose must be read back before the
    // second socket can try for the same one.
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

    socket_handle intruder = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const BOOL on = TRUE;
    // Without this option the second bind would fail on an ordinary port conflict and would show
    // nothing about exclusive use.
    setsockopt(intruder, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    EXPECT_FALSE(bound(intruder, ntohs(address.sin_port)));
    close_socket(intruder);
    close_socket(listener);

    // Asked for, reuse is what it was: SO_REUSEADDR.
    socket_handle reusing = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_TRUE(set_listener_address_use(reusing, 1));
    EXPECT_EQ(option(reusing, SO_REUSEADDR), TRUE);
    // Windows does not allow both options on one socket, so asking for reuse must leave exclusive
    // use off.
    EXPECT_EQ(option(reusing, SO_EXCLUSIVEADDRUSE), FALSE);
    close_socket(reusing);
}

}  // namespace
