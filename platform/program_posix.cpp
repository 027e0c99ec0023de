// The POSIX side of what the program around the engine asks of the system (platform.h, console.h,
// user_files.h): stop signals, arguments and environment, the interfaces' addresses, the terminal,
// and the files kept for the user.
#include "platform/console.h"
#include "platform/platform.h"
#include "platform/user_files.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelvio {

namespace {

// Shared between the handler and normal code, so it must be atomic; it counts stop signals of all
// three kinds together, not per kind.
std::atomic<int> stop_requests{0};
// Read end first, write end second. Both stay -1 until install_stop_handlers makes the pipe, which
// is how wait_for_stop_request can tell that there is none.
int wake_pipe[2] = {-1, -1};

void on_stop_signal(int signal_number) {
    // fetch_add gives the count before this signal: the first sees 0 and goes on to wake the
    // waiter, a second ends the process at once, so a shutdown that hangs can still be broken off.
    // A second SIGINT (2) exits with 130. _exit, unlike exit, may be called in a signal handler;
    // it runs no destructors or atexit functions.
    if (stop_requests.fetch_add(1) > 0) _exit(128 + signal_number);
    // The handler may run between a failed call and the interrupted code's look at errno, so write
    // must not leave its own value there.
    const int saved = errno;
    const char byte = static_cast<char>(signal_number);
    // The pipe is empty until now, so the write cannot block or fail for lack of room.
    [[maybe_unused]] ssize_t written = write(wake_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

// The pipe comes before the handlers, since on_stop_signal writes to it. If it cannot be made, no
// handler is installed and the signals keep the action they had.
void install_stop_handlers() {
    static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free counter");
    if (pipe(wake_pipe) != 0) return;
    for (int fd : wake_pipe) fcntl(fd, F_SETFD, FD_CLOEXEC);  // not inherited by the browser
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);
}

// Blocks the calling thread until on_stop_signal has written its byte. The byte is consumed, so
// one request releases one call.
void wait_for_stop_request() {
    char byte = 0;
    for (;;) {
        if (wake_pipe[0] < 0) {
            pause();
            continue;
        }
        ssize_t n = read(wake_pipe[0], &byte, 1);
        if (n == 1) return;
        if (n < 0 && errno == EINTR) continue;
        pause();  // the pipe is gone: nothing can wake us but the default end
    }
}

std::vector<std::string> program_arguments(int argc, char** argv) {
    std::vector<std::string> texts;
    for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i) texts.emplace_back(argv[i]);
    return texts;
}

std::string environment_variable(const char* name) {
    const char* value = std::getenv(name);
    // An unset variable and an empty one look the same to the caller.
    return value != nullptr ? value : "";
}

std::string account_name() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // An entry too large for the buffer gives ERANGE, which falls through to USER like an unknown
    // id.
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr) {
        return found->pw_name;
    }
    return environment_variable("USER");
}

std::string system_host_name() {
    char host[256] = {};
    // One byte is held back because a name that was cut need not be terminated; the zeroed array
    // then ends it.
    if (gethostname(host, sizeof host - 1) != 0) return "";
    return host;
}

std::vector<std::string> local_ipv4_addresses() {
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return addresses;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        if ((entry->ifa_flags & IFF_UP) == 0) continue;
        sockaddr_in address;
        // Copied rather than cast, so neither alignment nor aliasing matters; the family test
        // above makes sure it is an IPv4 address.
        std::memcpy(&address, entry->ifa_addr, sizeof address);
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr) continue;
        addresses.emplace_back(text);
    }
    freeifaddrs(list);
    return addresses;
}

bool console_takes_colours() {
    static const bool colours = [] {
        const char* term = std::getenv("TERM");
        return isatty(STDOUT_FILENO) == 1 && (term == nullptr || std::strcmp(term, "dumb") != 0);
    }();
    return colours;
}

bool write_to_console(const std::string&) { return false; }

bool write_lines_black_on_white(const std::string&) { return false; }

std::string console_code_page_text(const std::string& utf8) { return utf8; }

// Returns an empty string when the folder can be used, otherwise the reason as text.
std::string use_private_folder(const std::string& folder) {
    // The configuration folder itself is made as any program would; ours inside it is private.
    const size_t slash = folder.find_last_of('/');
    // "/a/b/c" gives "/a/b"; a bare name or "/c" gives nothing, and the steps for the parents are
    // skipped.
    const std::string base = slash == std::string::npos || slash == 0 ? "" : folder.substr(0, slash);
    if (!base.empty()) {
        // For "/a/b" this makes "/a" and then "/a/b"; starting at 1 passes over the leading slash.
        // Failures are ignored because most parents already exist, and a real one shows when the
        // folder itself is made.
        for (size_t at = 1; at <= base.size(); ++at) {
            if (at == base.size() || base[at] == '/') mkdir(base.substr(0, at).c_str(), 0700);
        }
        // Whoever may write there could rename our folder away and put one of theirs in its place
        // (unless the sticky bit stops them, as in /tmp).
        struct stat above {};
        if (stat(base.c_str(), &above) == 0 && (above.st_mode & S_IWOTH) != 0 && (above.st_mode & S_ISVTX) == 0) {
            return "other users can write to the folder above it";
        }
    }
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::strerror(errno);
    struct stat status {};
    if (stat(folder.c_str(), &status) != 0) return std::strerror(errno);
    if (!S_ISDIR(status.st_mode)) return "it is not a folder";
    if (status.st_uid != geteuid()) return "it belongs to another user";
    // The write bits of group and others: 0755 passes, 0775 does not.
    if ((status.st_mode & 022) != 0) return "other users can write to it";
    if (access(folder.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
    return "";
}

bool read_kept_file(const std::string& path, bool secret, size_t largest, std::string* out) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat status {};
    // Tested on the open descriptor, so the answers hold for the very file that is read, whatever
    // happens to the name. The size limit comes before the allocation below. A secret file may
    // give group and others no rights: 0600 passes, 0640 fails.
    bool usable = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid() &&
                  static_cast<size_t>(status.st_size) <= largest && (!secret || (status.st_mode & 077) == 0);
    std::string text;
    if (usable) {
        text.resize(static_cast<size_t>(status.st_size));
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = read(fd, text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        // A file that shrank after fstat ends early and is refused; out is only written on
        // success.
        usable = done == text.size();
    }
    close(fd);
    if (usable) *out = text;
    return usable;
}

// Writes a neighbour file and renames it over the old one, so a reader finds either the old text
// or the new, never half. Returns an empty string on success, otherwise the error text.
std::string write_kept_file(const std::string& path, const std::string& text, bool secret) {
    const std::string temporary = path + ".new";
    // A leftover from an interrupted run would make O_EXCL fail.
    unlink(temporary.c_str());
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, secret ? 0600 : 0644);
    if (fd < 0) return std::strerror(errno);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the new name with
    // missing contents.
    bool written = done == text.size() && fsync(fd) == 0;
    int error = errno;
    written = close(fd) == 0 && written;
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        // With written still true it was the rename that failed, so its errno replaces the one
        // saved earlier; it is taken before unlink can change it.
        if (written) error = errno;
        unlink(temporary.c_str());
        return std::strerror(error != 0 ? error : EIO);
    }
    return "";
}

// LOCK_EX waits while another holder has the file. flock belongs to the open file, so two
// file_lock objects on one path exclude each other even within one process.
file_lock::file_lock(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    handle_ = fd;
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

file_lock::~file_lock() {
    if (handle_ >= 0) close(static_cast<int>(handle_));  // and with it the lock
}

}  // namespace zelvio
