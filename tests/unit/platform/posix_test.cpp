// Tests of the POSIX platform adapter against the real system: files and folders in a scratch folder,
// a socket pair, starting a small script, the user switch in a child process and time conversion.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace zelvio;

namespace {

// A scratch folder under /tmp, removed with everything in it at the end of each test.
class posix_platform : public ::testing::Test {
protected:
    // mkdtemp writes the real name over the X's, so the pattern has to be a writable array. The
    // folder name is stored only after success; when this fails, the test body is skipped and the
    // name stays empty.
    void SetUp() override {
        char pattern[] = "/tmp/zts_platform_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr) << strerror(errno);
        dir = pattern;
    }
    // Runs after a failed SetUp too, so an empty name must not reach remove_all. The overload with
    // an error code keeps a failed removal from throwing out of the test.
    void TearDown() override {
        std::error_code ignored;
        if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }

    std::string path(const std::string& name) const { return dir + "/" + name; }

    // Creates the file or replaces its whole content, byte for byte. The stream closes on return,
    // so the text is on file before the caller's next step.
    static void write_text(const std::string& file, const std::string& text) {
        std::ofstream out(file, std::ios::binary);
        out << text;
    }
    // A missing file also reads as "", so a test that must tell missing from empty asks exists()
    // as well.
    static std::string read_text(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Looks at the name itself: a link whose target is gone still exists here.
    static bool exists(const std::string& file) {
        struct stat st;
        return lstat(file.c_str(), &st) == 0;
    }

    // Absolute and without a closing slash, which path() adds. Empty until the folder has been
    // made.
    std::string dir;
};

TEST_F(posix_platform, file_status_of_file_folder_and_missing_path) {
    write_text(path("five.txt"), "hello");
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    // Taken after the file was written, so it bounds the modification time from above; the 5
    // seconds added below allow for a file system clock that differs a little.
    const time_t before = time(nullptr);

    file_info file{};
    EXPECT_TRUE(platform_file_status(path("five.txt").c_str(), &file));
    EXPECT_EQ(file.size, 5);
    EXPECT_FALSE(file.is_directory);
    EXPECT_FALSE(file.is_hidden);
    EXPECT_GT(file.modification_time, 0);
    EXPECT_LE(file.modification_time, static_cast<int64_t>(before) + 5);
    // Asking for the status opens nothing, so there is no stream to close.
    EXPECT_EQ(file.stream, nullptr);
    EXPECT_TRUE(file_exists(file));

    file_info folder{};
    EXPECT_TRUE(platform_file_status(path("sub").c_str(), &folder));
    EXPECT_TRUE(folder.is_directory);
    EXPECT_TRUE(file_exists(folder));

    file_info missing{};
    EXPECT_FALSE(platform_file_status(path("nothing-here").c_str(), &missing));
    EXPECT_EQ(missing.size, 0);
    EXPECT_EQ(missing.modification_time, 0);
    EXPECT_FALSE(missing.is_directory);
    EXPECT_FALSE(file_exists(missing));

    // Below a file there is nothing, and bad arguments get an answer rather than a crash.
    file_info below{};
    // A regular file used as a folder on the way makes the lookup fail just as a missing name
    // does.
    EXPECT_FALSE(platform_file_status(path("five.txt/x").c_str(), &below));
    EXPECT_FALSE(file_exists(below));
    EXPECT_FALSE(platform_file_status(nullptr, &below));
    EXPECT_FALSE(platform_file_status(path("five.txt").c_str(), nullptr));
}

TEST_F(posix_platform, open_file_gives_a_close_on_exec_stream) {
    // The length is given because the text holds a zero byte; without it the string would end
    // after "ab" and the test would not cover binary content.
    write_text(path("data.bin"), std::string("ab\0cd", 5));
    file_info info{};
    ASSERT_TRUE(platform_open_file(path("data.bin").c_str(), "rb", &info));
    ASSERT_NE(info.stream, nullptr);
    // Without this flag a program started while the file is open would inherit its descriptor.
    EXPECT_NE(fcntl(fileno(info.stream), F_GETFD) & FD_CLOEXEC, 0);
    char buf[8] = {};
    EXPECT_EQ(fread(buf, 1, sizeof buf, info.stream), 5u);
    EXPECT_EQ(std::string(buf, 5), std::string("ab\0cd", 5));
    // The stream belongs to the caller after a successful open, so each opened record here is
    // closed by hand.
    fclose(info.stream);

    // The write mode creates the file.
    file_info created{};
    ASSERT_TRUE(platform_open_file(path("new.bin").c_str(), "wb+", &created));
    fputs("xyz", created.stream);
    fclose(created.stream);
    EXPECT_EQ(read_text(path("new.bin")), "xyz");
}

TEST_F(posix_platform, failed_open_leaves_the_record_empty_and_explains_why) {
    file_info info{};
    EXPECT_FALSE(platform_open_file(path("missing.txt").c_str(), "rb", &info));
    EXPECT_EQ(info.stream, nullptr);
    EXPECT_EQ(info.memory_data, nullptr);
    // Read before other system calls can change errno. The text is then asked for, and the code is
    // read once more to show that making the text did not overwrite it.
    EXPECT_EQ(last_system_error(), ENOENT);
    EXPECT_STREQ(system_error_text(), strerror(ENOENT));
    // Reading the text keeps the error it describes.
    EXPECT_EQ(last_system_error(), ENOENT);

    // A null mode is refused like a null path, even though this file is missing as well.
    EXPECT_FALSE(platform_open_file(path("missing.txt").c_str(), nullptr, &info));
    EXPECT_FALSE(platform_open_file(nullptr, "rb", &info));
}

TEST_F(posix_platform, error_text_belongs_to_each_thread) {
    errno = ENOENT;
    // Keeps the pointer, not a copy, and compares it only after the other thread has made its own
    // text. With one buffer for both threads it would then read as the EACCES text.
    const char* mine = system_error_text();
    std::string theirs;
    std::thread other([&theirs] {
        errno = EACCES;
        // Copied into a string inside the thread, since a text that belongs to the thread may be
        // gone once it ends.
        theirs = system_error_text();
    });
    other.join();
    EXPECT_STREQ(mine, strerror(ENOENT));
    EXPECT_EQ(theirs, strerror(EACCES));

    // A code the system has no text for still gives a text.
    errno = 99999;
    const char* unknown = system_error_text();
    ASSERT_NE(unknown, nullptr);
    EXPECT_GT(strlen(unknown), 0u);
}

TEST_F(posix_platform, make_directory_and_remove_files_only) {
    EXPECT_TRUE(make_directory(path("made").c_str()));
    struct stat st;
    ASSERT_EQ(stat(path("made").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Keeps only permission bits beyond 0755, so the check holds under whatever umask the tests
    // run with. A umask of 077 gives 0700, which leaves 0; a folder writable for the group, 0775,
    // would leave 0020.
    EXPECT_EQ(st.st_mode & 0777 & ~0755u, 0u);
    EXPECT_FALSE(make_directory(path("made").c_str()));            // already there
    EXPECT_FALSE(make_directory(path("no/such/parent").c_str()));   // one level at a time
    EXPECT_FALSE(make_directory(nullptr));

    // An empty folder is still not removed.
    EXPECT_FALSE(remove_file(path("made").c_str()));
    EXPECT_TRUE(exists(path("made")));

    write_text(path("made/file.txt"), "x");
    EXPECT_TRUE(remove_file(path("made/file.txt").c_str()));
    EXPECT_FALSE(exists(path("made/file.txt")));
    EXPECT_FALSE(remove_file(path("made/file.txt").c_str()));
    EXPECT_FALSE(remove_file(nullptr));

    // A link goes, what it points to stays.
    write_text(path("target.txt"), "kept");
    ASSERT_EQ(symlink(path("target.txt").c_str(), path("link").c_str()), 0);
    EXPECT_TRUE(remove_file(path("link").c_str()));
    EXPECT_EQ(read_text(path("target.txt")), "kept");
}

TEST_F(posix_platform, opening_without_following_replaces_a_link_and_writes_only_files) {
    write_text(path("outside.txt"), "outside");
    ASSERT_EQ(mkdir(path("folder").c_str(), 0755), 0);
    // A pipe without a reader would hold up a plain open for writing; the row for it expects a
    // refusal.
    ASSERT_EQ(mkfifo(path("pipe").c_str(), 0644), 0);
    struct case_row {
        std::string name;
        std::function<void()> prepare;
        // 0 keeps the old content and 1 empties the file on opening.
        int truncate;
        int opened;
        std::string after;  // the file's text after writing "new" at offset 0; "" when not opened
    };
    // Without truncating, the three bytes of "new" cover "old" and leave " text", so "old text"
    // becomes "new text". With truncating only "new" is left. The link rows end as "new" because a
    // fresh file takes the link's place, whether its target exists or not.
    const std::vector<case_row> rows = {
        {"existing.txt", [&] { write_text(path("existing.txt"), "old text"); }, 0, 1, "new text"},
        {"emptied.txt", [&] { write_text(path("emptied.txt"), "old text"); }, 1, 1, "new"},
        {"missing.txt", [] {}, 0, 1, "new"},
        {"link.txt", [&] { ASSERT_EQ(symlink(path("outside.txt").c_str(), path("link.txt").c_str()), 0); }, 0, 1, "new"},
        {"dangling.txt", [&] { ASSERT_EQ(symlink(path("nowhere/x").c_str(), path("dangling.txt").c_str()), 0); }, 1, 1, "new"},
        {"folder", [] {}, 0, 0, ""},
        {"pipe", [] {}, 0, 0, ""},
    };
    for (const case_row& row : rows) {
        SCOPED_TRACE(row.name);
        row.prepare();
        file_info info{};
        ASSERT_EQ(platform_open_no_follow(path(row.name).c_str(), row.truncate, &info), row.opened);
        // For a refused row the record must hold no stream, and there is no file text to compare.
        if (!row.opened) {
            EXPECT_EQ(info.stream, nullptr);
            continue;
        }
        ASSERT_NE(info.stream, nullptr);
        ASSERT_EQ(std::fwrite("new", 1, 3, info.stream), 3u);
        std::fclose(info.stream);
        struct stat st;
        // lstat looks at the name itself. With stat, a link that was still in place would pass as
        // the regular file it points to.
        ASSERT_EQ(lstat(path(row.name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(read_text(path(row.name)), row.after);
    }
    // Neither link was written through: the target keeps its text, and the missing folder of the
    // dangling link was not made.
    EXPECT_EQ(read_text(path("outside.txt")), "outside");
    EXPECT_FALSE(exists(path("nowhere")));
    file_info none{};
    EXPECT_FALSE(platform_open_no_follow(nullptr, 0, &none));
}

TEST_F(posix_platform, real_paths_and_links) {
    ASSERT_EQ(mkdir(path("real").c_str(), 0755), 0);
    write_text(path("real/file.txt"), "x");
    ASSERT_EQ(symlink(path("real").c_str(), path("folder-link").c_str()), 0);
    // The target is relative, so it counts from the folder that holds the link and not from the
    // working folder of the tests.
    ASSERT_EQ(symlink("real/file.txt", path("file-link").c_str()), 0);
    char real_dir[4096];
    // The expected results start from the resolved scratch folder; compared with the plain name,
    // they would fail wherever /tmp is a link.
    ASSERT_NE(realpath(dir.c_str(), real_dir), nullptr);  // /tmp may itself be a link
    std::string real = real_dir;

    char out[4096];
    ASSERT_TRUE(real_path(path("folder-link/./file.txt").c_str(), out, sizeof out));
    EXPECT_EQ(std::string(out), real + "/real/file.txt");
    ASSERT_TRUE(real_path(path("file-link").c_str(), out, sizeof out));
    EXPECT_EQ(std::string(out), real + "/real/file.txt");
    EXPECT_FALSE(real_path(path("missing").c_str(), out, sizeof out));
    // A result that does not fit is no result.
    EXPECT_FALSE(real_path(path("real").c_str(), out, real.size() + 5));
    EXPECT_TRUE(real_path(path("real").c_str(), out, real.size() + 6));

    EXPECT_TRUE(is_link(path("folder-link").c_str()));
    EXPECT_TRUE(is_link(path("file-link").c_str()));
    EXPECT_FALSE(is_link(path("real").c_str()));
    // Only the last part of the path is judged. This one passes through a link, but file.txt
    // itself is a regular file.
    EXPECT_FALSE(is_link(path("folder-link/file.txt").c_str()));
    EXPECT_FALSE(is_link(path("missing").c_str()));
    EXPECT_FALSE(is_link(nullptr));
}

TEST_F(posix_platform, folder_reading_lists_every_entry_once) {
    write_text(path("a.txt"), "a");
    write_text(path("with blank.txt"), "b");
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);

    folder_reader* reader = open_folder(dir.c_str());
    ASSERT_NE(reader, nullptr);
    // A multiset keeps repeated names, so an entry listed twice fails the comparison; a set would
    // hide it.
    std::multiset<std::string> names;
    // The bound ends the test even if the reader does not come to an end by itself.
    for (int i = 0; i < 100; ++i) {
        const char* name = read_folder(reader);
        if (name == nullptr) break;
        names.insert(name);
    }
    EXPECT_EQ(read_folder(reader), nullptr);  // stays at the end
    close_folder(reader);
    // The order of entries is up to the file system, so the names are compared sorted. "." and
    // ".." are passed on, and callers that do not want them have to skip them.
    EXPECT_EQ(names, (std::multiset<std::string>{".", "..", "a.txt", "sub", "with blank.txt"}));

    // An empty folder still has "." and "..".
    reader = open_folder(path("sub").c_str());
    ASSERT_NE(reader, nullptr);
    std::multiset<std::string> empty;
    for (int i = 0; i < 10; ++i) {
        const char* name = read_folder(reader);
        if (name == nullptr) break;
        empty.insert(name);
    }
    close_folder(reader);
    EXPECT_EQ(empty, (std::multiset<std::string>{".", ".."}));

    // Cleared so that an ENOENT left by an earlier call cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(open_folder(path("missing").c_str()), nullptr);
    EXPECT_EQ(last_system_error(), ENOENT);
    EXPECT_EQ(open_folder(path("a.txt").c_str()), nullptr);
    EXPECT_EQ(last_system_error(), ENOTDIR);
    EXPECT_EQ(open_folder(nullptr), nullptr);
    EXPECT_EQ(read_folder(nullptr), nullptr);
    close_folder(nullptr);
}

TEST_F(posix_platform, rename_replaces_the_target) {
    write_text(path("upload.tmp"), "new content");
    write_text(path("page.html"), "old");
    EXPECT_TRUE(rename_file(path("upload.tmp").c_str(), path("page.html").c_str()));
    EXPECT_EQ(read_text(path("page.html")), "new content");
    EXPECT_FALSE(exists(path("upload.tmp")));

    // The source went with the first rename. A second try has to fail without harming the file
    // that is already in place.
    EXPECT_FALSE(rename_file(path("upload.tmp").c_str(), path("page.html").c_str()));
    EXPECT_EQ(read_text(path("page.html")), "new content");
    EXPECT_FALSE(rename_file(nullptr, path("page.html").c_str()));
}

TEST_F(posix_platform, start_program_passes_the_argument_unchanged_without_a_shell) {
    // The folder name has a blank so that the program path itself is not split either.
    const std::string tools = path("my tools");
    ASSERT_EQ(mkdir(tools.c_str(), 0755), 0);
    const std::string script = tools + "/record.sh";
    const std::string out = path("out.txt");
    // Writes the argument count and the first argument, then renames so the result appears whole.
    write_text(script, "#!/bin/sh\nprintf '%s:%s' \"$#\" \"$1\" > '" + out + ".tmp'\nmv '" + out + ".tmp' '" +
                           out + "'\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);

    const std::string marker = path("injected");
    // Apart from the plain address, these are texts that a shell or a splitting of the command
    // line would change. The ones that name the marker would create it if a shell ran them. The
    // empty one must still arrive as one argument, recorded as "1:".
    const std::string arguments[] = {
        "http://localhost:8080/",
        "two  blanks and\ttab",
        "quotes \" and ' here",
        "a; touch " + marker,
        "$(touch " + marker + ")",
        "`touch " + marker + "`",
        "x && touch " + marker + " | cat > " + marker,
        "",
    };
    for (const std::string& argument : arguments) {
        SCOPED_TRACE(argument);
        // The result of the previous round has to go first, or the wait below would end at once on
        // an old file.
        std::remove(out.c_str());
        ASSERT_TRUE(start_program(script.c_str(), argument.c_str()));
        bool appeared = false;
        // The program runs on its own after start_program returns, so its result is polled for:
        // 2000 rounds of 10 ms, about 20 seconds at most.
        for (int i = 0; i < 2000 && !appeared; ++i) {
            appeared = exists(out);
            if (!appeared) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(appeared);
        // The script writes the argument count, a colon and the first argument, so this shows both
        // that nothing was split and that nothing was altered.
        EXPECT_EQ(read_text(out), "1:" + argument);
        EXPECT_FALSE(exists(marker));
    }

    // Every started program has been waited for: no zombie is left behind (child exits are not
    // ignored in this process).
    bool all_reaped = false;
    for (int i = 0; i < 2000 && !all_reaped; ++i) {
        siginfo_t info{};
        // WNOWAIT only looks and leaves an ended child unreaped, so the test does not clean up
        // what it checks for. ECHILD means that no child is left at all, running or ended. This
        // holds only while SIGCHLD is not ignored.
        all_reaped = waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
        if (!all_reaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(all_reaped);

    errno = 0;
    // A program that cannot be run must be reported to the caller, both for a path and for a bare
    // name that has to be searched for.
    EXPECT_FALSE(start_program(path("no-such-program").c_str(), "x"));
    EXPECT_FALSE(start_program("zts-no-such-program-anywhere", "x"));
    EXPECT_FALSE(start_program(nullptr, "x"));
    EXPECT_FALSE(start_program("", "x"));
}

TEST_F(posix_platform, started_program_gets_no_open_connections) {
    // An accepted socket is not close-on-exec; the started program must still not hold it.
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    // Makes sure the flag is off at the start. With it on, the descriptor would close by itself
    // and the result would prove nothing about start_program.
    ASSERT_EQ(fcntl(ends[0], F_GETFD) & FD_CLOEXEC, 0);
    const std::string script = path("probe.sh");
    const std::string out = path("probe.txt");
    // The script gets the descriptor's number as its argument and tries to redirect output to it,
    // which fails when the number is not open in that process.
    write_text(script, "#!/bin/sh\nif (: >&\"$1\") 2>/dev/null; then r=open; else r=closed; fi\n"
                       "printf '%s' \"$r\" > '" + out + ".tmp'\nmv '" + out + ".tmp' '" + out + "'\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    ASSERT_TRUE(start_program(script.c_str(), std::to_string(ends[0]).c_str()));
    bool appeared = false;
    for (int i = 0; i < 2000 && !appeared; ++i) {
        appeared = exists(out);
        if (!appeared) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Both ends stay open until the script has reported, and are closed before the assertion so
    // that a failure does not leave them open.
    close(ends[0]);
    close(ends[1]);
    ASSERT_TRUE(appeared);
    EXPECT_EQ(read_text(out), "closed");
}

// A socket pair stands in for a client connection.
struct socket_pair {
    // -1 marks an end that is not open. A test that closes an end itself must set it to -1, or the
    // destructor closes that number a second time.
    int ends[2] = {-1, -1};
    // EXPECT is used because the fatal ASSERT macros contain a return and cannot stand in a
    // constructor.
    socket_pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0); }
    ~socket_pair() {
        for (int fd : ends)
            if (fd >= 0) close(fd);
    }
};

TEST(posix_sockets, settings_reach_the_socket) {
    socket_pair pair;
    const int sock = pair.ends[0];
    const int before = fcntl(sock, F_GETFL);
    set_socket_nonblocking(sock);
    // Compared with the flags from before, so a call that set O_NONBLOCK and lost the others would
    // fail.
    EXPECT_EQ(fcntl(sock, F_GETFL), before | O_NONBLOCK);

    set_close_on_exec(sock);
    EXPECT_NE(fcntl(sock, F_GETFD) & FD_CLOEXEC, 0);

    // Invalid descriptors are ignored rather than fatal.
    set_socket_nonblocking(invalid_socket);
    set_close_on_exec(-1);
    close_socket(invalid_socket);
    EXPECT_TRUE(start_socket_library());
}

TEST(posix_sockets, ipv4_text_from_host_order) {
    struct case_row {
        uint32_t address;
        const char* text;
    };
    // The highest byte comes first: 0xC0A80A01 is C0, A8, 0A, 01, which reads 192.168.10.1. An
    // address in network order would come out reversed on a little-endian machine.
    for (const case_row& row : {case_row{0x7F000001u, "127.0.0.1"}, case_row{0xC0A80A01u, "192.168.10.1"},
                                case_row{0u, "0.0.0.0"}, case_row{0xFFFFFFFFu, "255.255.255.255"}}) {
        char buf[16];
        EXPECT_STREQ(ipv4_text(row.address, buf, sizeof buf), row.text);
    }
    // Too small a buffer gives an empty text, not a cut address.
    char small[8];
    EXPECT_STREQ(ipv4_text(0xC0A80A01u, small, sizeof small), "");
    // Even without a buffer the returned pointer can be read as an empty text.
    EXPECT_STREQ(ipv4_text(0x7F000001u, nullptr, 0), "");
}

TEST(posix_libraries, load_and_find_by_name) {
#ifdef __APPLE__
    const char* name = "libSystem.B.dylib";
#else
    const char* name = "libm.so.6";
#endif
    void* library = load_library(name);
    ASSERT_NE(library, nullptr);
    // The library was picked for having this function; the same handle must give null for a name
    // it lacks.
    EXPECT_NE(find_symbol(library, "cos"), nullptr);
    EXPECT_EQ(find_symbol(library, "zts_no_such_function"), nullptr);
    EXPECT_EQ(find_symbol(nullptr, "cos"), nullptr);
    EXPECT_EQ(find_symbol(library, nullptr), nullptr);
    EXPECT_EQ(load_library("libzts-no-such-library.so"), nullptr);
    EXPECT_EQ(load_library(nullptr), nullptr);
    EXPECT_EQ(load_library(""), nullptr);
}

TEST(posix_process, ignore_process_signals) {
    // Signal handling belongs to the whole process, so the old settings are saved here and put
    // back at the end. With SIGCHLD left ignored, ended children would vanish by themselves, and
    // the tests that wait for a child would fail or prove nothing.
    struct sigaction old_pipe{}, old_child{};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &old_pipe), 0);
    ASSERT_EQ(sigaction(SIGCHLD, nullptr, &old_child), 0);
    ignore_process_signals();
    struct sigaction now{};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    ASSERT_EQ(sigaction(SIGCHLD, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN);

    // With SIGPIPE ignored, writing to a closed peer fails instead of ending the process.
    socket_pair pair;
    close(pair.ends[1]);
    // Tells the destructor that this end is already closed.
    pair.ends[1] = -1;
    errno = 0;
    EXPECT_EQ(write(pair.ends[0], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);

    sigaction(SIGPIPE, &old_pipe, nullptr);
    sigaction(SIGCHLD, &old_child, nullptr);
}

TEST(posix_process, switch_user_rejects_unknown_accounts) {
    // Runs in the test process itself, unlike the next test, since a name without an account gives
    // no user to switch to.
    EXPECT_EQ(switch_user("zts-no-such-account-xyz"), user_switch::unknown_user);
    EXPECT_EQ(switch_user(""), user_switch::unknown_user);
    EXPECT_EQ(switch_user(nullptr), user_switch::unknown_user);
}

// The switch is for good, so it runs in a child process that reports through its exit code.
TEST(posix_process, switch_user_drops_privileges_in_a_child) {
    // As root the test switches to "nobody" and checks the full loss of rights. Otherwise it names
    // the account it already runs under and expects the switch to be refused.
    const bool root = geteuid() == 0;
    std::string account;
    if (root) {
        account = "nobody";
    } else if (const passwd* me = getpwuid(getuid())) {
        account = me->pw_name;
    }
    if (account.empty() || getpwnam(account.c_str()) == nullptr) GTEST_SKIP() << "no account to switch to";
    const passwd* target = getpwnam(account.c_str());
    // Copied at once, because getpwnam returns a record that a later lookup may overwrite, and
    // switch_user is given the same name in the child.
    const uid_t uid = target->pw_uid;
    const gid_t gid = target->pw_gid;

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const user_switch result = switch_user(account.c_str());
        // The exit code tells the parent what went wrong: 10 plus the result for an unexpected
        // answer, 20 for the user ids, 21 for the group ids, 22 for root's group still in the list
        // and 23 if the way back to root is open.
        const int rc = static_cast<int>(result);
        // Without privileges the group list is refused.
        if (!root) _exit(result == user_switch::group_refused ? 0 : 10 + rc);
        if (result != user_switch::done) _exit(10 + rc);
        if (getuid() != uid || geteuid() != uid) _exit(20);
        if (getgid() != gid || getegid() != gid) _exit(21);
        gid_t groups[64];
        const int n = getgroups(64, groups);
        for (int i = 0; i < n; ++i)
            if (groups[i] == 0 && gid != 0) _exit(22);  // root's group must be gone
        if (uid != 0 && setuid(0) == 0) _exit(23);       // and no way back
        // The child leaves through _exit, so it neither runs the remaining tests nor writes out
        // buffers it copied from the parent.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit code, so this has to hold before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(posix_process, thread_ids_and_executable_path) {
    const unsigned long mine = current_thread_id();
    EXPECT_EQ(current_thread_id(), mine);
    // Starts out equal to the main thread's id, so a thread that failed to set it would fail the
    // comparison.
    unsigned long other = mine;
    std::thread([&other] { other = current_thread_id(); }).join();
    EXPECT_NE(other, mine);

    const std::string exe = executable_path();
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(exe[0], '/');
    file_info info{};
    EXPECT_TRUE(platform_file_status(exe.c_str(), &info));
    EXPECT_FALSE(info.is_directory);
    EXPECT_GT(info.size, 0);
}

// Sets TZ for one test and puts the old value back.
class time_zone_guard {
public:
    // The old value is copied before setenv, which may invalidate the pointer from getenv. tzset
    // makes the C library take up the new zone at once. TZ belongs to the whole process, so no
    // other thread should convert times while a guard lives.
    explicit time_zone_guard(const char* zone) {
        const char* old = getenv("TZ");
        had_old = old != nullptr;
        if (had_old) old_value = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    // An unset TZ must end up unset again: set to an empty text it would mean UTC and not the
    // system's own zone.
    ~time_zone_guard() {
        if (had_old)
            setenv("TZ", old_value.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had_old = false;
    std::string old_value;
};

TEST(posix_time, local_time_refuses_what_does_not_fit) {
    struct tm out{};
    EXPECT_FALSE(to_local_time(INT64_MAX, &out));  // the year does not fit
    EXPECT_FALSE(to_local_time(0, nullptr));
}

TEST(posix_time, local_time_and_offset_follow_the_zone) {
    {
        // In this notation the number is what must be added to reach UTC, so "EST5" is five hours
        // behind. Time 0, midnight on 1 January 1970, is 19:00 on 31 December 1969 there, shown as
        // "-0500".
        time_zone_guard zone("EST5");
        struct tm out{};
        ASSERT_TRUE(to_local_time(0, &out));
        EXPECT_EQ(out.tm_year + 1900, 1969);
        EXPECT_EQ(out.tm_mday, 31);
        EXPECT_EQ(out.tm_hour, 19);
        char buf[16];
        time_zone_offset_text(0, buf, sizeof buf);
        EXPECT_STREQ(buf, "-0500");
    }
    {
        // Summer and winter differ in a zone with daylight saving time.
        time_zone_guard zone("CET-1CEST,M3.5.0,M10.5.0/3");
        char buf[16];
        // The zone rule starts summer time on the last Sunday of March and ends it on the last
        // Sunday of October, so July gets two hours and January one.
        time_zone_offset_text(1719835200, buf, sizeof buf);  // 2024-07-01 12:00 UTC
        EXPECT_STREQ(buf, "+0200");
        time_zone_offset_text(1704110400, buf, sizeof buf);  // 2024-01-01 12:00 UTC
        EXPECT_STREQ(buf, "+0100");
        struct tm out{};
        ASSERT_TRUE(to_local_time(1719835200, &out));
        // 12:00 UTC plus the two hours of summer time.
        EXPECT_EQ(out.tm_hour, 14);
        EXPECT_GT(out.tm_isdst, 0);
    }
    {
        time_zone_guard zone("UTC0");
        char buf[16];
        time_zone_offset_text(0, buf, sizeof buf);
        EXPECT_STREQ(buf, "+0000");
        // "+0000" needs six bytes with its terminator, and only three are there. The question
        // marks would show up if nothing were written.
        char small[3] = {'?', '?', '?'};
        time_zone_offset_text(0, small, sizeof small);  // does not fit: empty, not garbage
        EXPECT_STREQ(small, "");
        time_zone_offset_text(0, nullptr, 0);
    }
}

// Runs the call in a thread and waits a bounded time for it; a call still waiting after that (an
// open() held by a pipe without its other end) is let go by opening the pipe, and counts as having
// waited.
bool returns_without_waiting(const std::string& pipe, const std::function<void()>& call) {
    std::atomic<bool> done{false};
    std::thread caller([&] {
        call();
        done = true;
    });
    for (int waited = 0; waited < 3000 && !done; waited += 10) usleep(10000);
    // Read before the pipe is opened below, so a call that only returns because of that help still
    // counts as having waited.
    bool prompt = done;
    for (int round = 0; round < 300 && !done; ++round) {
        // Both ends: an open for reading waits for a writer, one for writing waits for a reader.
        int read_end = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
        int write_end = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
        if (write_end >= 0) close(write_end);
        if (read_end >= 0) close(read_end);
        usleep(10000);
    }
    // The thread has to be joined before return, as it uses variables of this function and a
    // joinable thread must not be destroyed.
    caller.join();
    return prompt;
}

TEST_F(posix_platform, pipes_devices_and_sockets_are_no_files) {
    ASSERT_EQ(mkfifo(path("pipe").c_str(), 0644), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string socket_path = path("socket");
    // The address has a short fixed field for the path; the size must stay below it because the
    // copy includes the terminator.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    write_text(path("plain.txt"), "plain");

    for (const std::string& special : {path("pipe"), socket_path, std::string("/dev/null")}) {
        SCOPED_TRACE(special);
        file_info status{};
        EXPECT_FALSE(platform_file_status(special.c_str(), &status));
        // The mark lets a caller tell a pipe, device or socket from a name that is missing, for
        // which the status is false too.
        EXPECT_TRUE(status.is_special);
        EXPECT_FALSE(file_exists(status));
        for (const char* mode : {"rb", "r", "r+b", "wb"}) {
            SCOPED_TRACE(mode);
            file_info opened{};
            // The pipe's path is passed whichever name is being opened, since opening the pipe is
            // the only help the function can give.
            EXPECT_TRUE(returns_without_waiting(path("pipe"), [&] {
                EXPECT_FALSE(platform_open_file(special.c_str(), mode, &opened));
            }));
            EXPECT_EQ(opened.stream, nullptr);
            if (opened.stream != nullptr) fclose(opened.stream);
        }
        file_info sending{};
        EXPECT_TRUE(returns_without_waiting(path("pipe"), [&] {
            EXPECT_FALSE(platform_open_for_reading(special.c_str(), &sending));
        }));
        // Opening for sending hands back a descriptor rather than a stream, and -1 stands for
        // none.
        EXPECT_EQ(sending.descriptor, -1);
        close_descriptor(sending.descriptor);
    }
    close(sock);

    // In a folder being read: the pipe is marked, the file and the folder are not.
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    folder_reader* reader = open_folder(dir.c_str());
    ASSERT_NE(reader, nullptr);
    std::set<std::string> special_names, usable_names;
    while (const char* name = read_folder(reader)) {
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        file_info entry{};
        // Gives 1 for an entry that can be used and 0 for a special one. The two sets then show
        // that each kind was marked as expected; /dev/null is not among them because it lies
        // outside the folder.
        int found = folder_entry_status(reader, name, path(name).c_str(), &entry);
        (entry.is_special ? special_names : usable_names).insert(name);
        EXPECT_EQ(found, entry.is_special ? 0 : 1) << name;
    }
    close_folder(reader);
    EXPECT_EQ(special_names, (std::set<std::string>{"pipe", "socket"}));
    EXPECT_EQ(usable_names, (std::set<std::string>{"plain.txt", "sub"}));

    // A regular file still opens for every use, and its stream blocks as stdio expects.
    file_info plain{};
    ASSERT_TRUE(platform_open_file(path("plain.txt").c_str(), "r+b", &plain));
    // A stream left non-blocking could report an error where stdio code expects the call to wait.
    EXPECT_EQ(fcntl(fileno(plain.stream), F_GETFL) & O_NONBLOCK, 0);
    fclose(plain.stream);
    file_info folder_open{};
    EXPECT_FALSE(platform_open_for_reading(path("sub").c_str(), &folder_open));
}

}  // namespace

// Local times come from a per-thread offset cache after the first conversion in each quarter hour;
// they must agree with the C library across daylight-saving changes, half-hour zones and far dates.
TEST(posix_time, repeated_local_conversions_agree_with_the_library) {
    for (const char* zone : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0", "IST-5:30",
                             "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0"}) {
        // Each zone in its own thread: the cache belongs to the thread.
        std::thread([zone] {
            time_zone_guard guard(zone);
            int mismatches = 0;
            // Runs from 400 days before 1970 up to the start of 2100. The step is three days plus
            // an hour and seven seconds, so the time of day moves on with every step and the
            // samples do not all fall on the same hour.
            for (int64_t t = -86400LL * 400; t < 4102444800LL; t += 86400LL * 3 + 3607) {
                struct tm first {}, again {}, expected {};
                time_t plain = static_cast<time_t>(t);
                // The C library's own answer for the same second is the measure, so no expected
                // times have to be listed.
                localtime_r(&plain, &expected);
                ASSERT_TRUE(to_local_time_cached(t, &first));
                ASSERT_TRUE(to_local_time_cached(t + 1, &again));  // the same quarter hour: from the cache
                bool same = first.tm_year == expected.tm_year && first.tm_yday == expected.tm_yday &&
                            first.tm_mon == expected.tm_mon && first.tm_mday == expected.tm_mday &&
                            first.tm_hour == expected.tm_hour && first.tm_min == expected.tm_min &&
                            first.tm_wday == expected.tm_wday && first.tm_gmtoff == expected.tm_gmtoff;
                time_t next = plain + 1;
                struct tm expected_next {};
                localtime_r(&next, &expected_next);
                same = same && again.tm_hour == expected_next.tm_hour && again.tm_min == expected_next.tm_min &&
                       again.tm_sec == expected_next.tm_sec && again.tm_mday == expected_next.tm_mday &&
                       again.tm_wday == expected_next.tm_wday && again.tm_yday == expected_next.tm_yday;
                // Counted rather than reported one by one, so a wrong zone gives a single failure
                // with its total.
                mismatches += same ? 0 : 1;
            }
            EXPECT_EQ(mismatches, 0) << zone;
        }).join();
    }
}

// The status follows a link to its target, and says "no link" only where the name itself is none:
// the link rules skip their own look on that word, so a link taken for none would dodge them.
TEST_F(posix_platform, file_status_tells_a_name_that_is_no_link) {
    write_text(path("plain.txt"), "hello");
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink(path("plain.txt").c_str(), path("file-link").c_str()), 0);
    ASSERT_EQ(symlink(path("sub").c_str(), path("folder-link").c_str()), 0);
    ASSERT_EQ(symlink(path("gone").c_str(), path("dangling").c_str()), 0);
    // A size of -1 means that the size is not checked, as a folder's size depends on the file
    // system and a dangling link has no target to measure.
    struct row {
        const char* name;
        bool found;
        bool not_link;
        int64_t size;
    };
    // A link to a file reports the target's 5 bytes and still does not count as "no link". The
    // dangling one is not found, yet its name is a link all the same, so the mark must stay false
    // there too.
    for (const row& r : {row{"plain.txt", true, true, 5}, row{"sub", true, true, -1}, row{"file-link", true, false, 5},
                         row{"folder-link", true, false, -1}, row{"dangling", false, false, -1}}) {
        SCOPED_TRACE(r.name);
        file_info info{};
        EXPECT_EQ(platform_file_status(path(r.name).c_str(), &info), r.found);
        EXPECT_EQ(info.is_not_link, r.not_link);
        if (r.size >= 0) {
            EXPECT_EQ(info.size, r.size);
        }
    }
}
