// The platform interface for Linux and macOS: files and folders, sockets, shared libraries, process
// set-up, starting a helper program and time conversion, all on plain POSIX calls.
#include "platform/platform.h"
#include "platform/civil_date.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#include <sys/uio.h>
#endif
#ifdef __linux__
#include <sched.h>
#include <sys/sendfile.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

extern char** environ;

namespace zelvio {

// ---- Files and folders ----

namespace {

// A folder or a regular file fills the record; anything else (a device, pipe or socket) is marked
// and counts as missing: true when filled.
bool fill_status(const struct stat& st, file_info* info) {
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        info->is_special = true;
        errno = EINVAL;
        return false;
    }
    info->size = static_cast<int64_t>(st.st_size);
    info->modification_time = static_cast<int64_t>(st.st_mtime);
    info->device = static_cast<int64_t>(st.st_dev);
    info->inode = static_cast<int64_t>(st.st_ino);
#ifdef __APPLE__
    info->modification_ns = static_cast<int64_t>(st.st_mtimespec.tv_nsec);
    info->change_time_ns = static_cast<int64_t>(st.st_ctimespec.tv_sec) * 1000000000 + st.st_ctimespec.tv_nsec;
#else
    info->modification_ns = static_cast<int64_t>(st.st_mtim.tv_nsec);
    info->change_time_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
#endif
    info->is_directory = S_ISDIR(st.st_mode);
    info->is_hidden = false;
    return true;
}

// open() flags for an fopen mode ("r", "rb", "r+b", "wb+", "a"...); false for another mode.
bool open_flags_of_mode(const char* mode, int* flags) {
    bool update = std::strchr(mode, '+') != nullptr;
    switch (mode[0]) {
        case 'r': *flags = update ? O_RDWR : O_RDONLY; return true;
        case 'w': *flags = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; return true;
        case 'a': *flags = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; return true;
        default: return false;
    }
}

// Opens path without waiting (a pipe without a writer, a device) and keeps the descriptor only
// when it is a regular file: the one test that cannot be raced, as a status query before could be.
int open_regular_file(const char* path, int flags) {
    int descriptor = open(path, flags | O_NONBLOCK | O_CLOEXEC, 0666);
    if (descriptor < 0) return -1;
    struct stat st;
    if (fstat(descriptor, &st) != 0) {
        int code = errno;
        close(descriptor);
        errno = code;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        close(descriptor);
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    return descriptor;
}

// The regular file's descriptor as info's stream, waiting reads and writes as stdio expects (they
// never wait on a regular file anyway); the descriptor is closed when that fails.
bool take_as_stream(int descriptor, const char* mode, file_info* info) {
    fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
    info->stream = fdopen(descriptor, mode);
    if (info->stream != nullptr) return true;
    int code = errno;
    close(descriptor);
    errno = code;
    return false;
}

}  // namespace

bool platform_file_status(const char* path, file_info* info) {
    if (path == nullptr || info == nullptr) {
        errno = EINVAL;
        return false;
    }
    // Asked without following first: for the usual name that is no link the answer is the same,
    // and it tells the link rules what they would ask next.
    struct stat st;
    if (lstat(path, &st) != 0) return false;  // the record stays as the caller passed it: zero
    if (!S_ISLNK(st.st_mode)) {
        info->is_not_link = true;
    } else if (stat(path, &st) != 0) {
        return false;
    }
    return fill_status(st, info);
}

bool platform_open_file(const char* path, const char* mode, file_info* info) {
    int flags = 0;
    if (path == nullptr || mode == nullptr || info == nullptr || !open_flags_of_mode(mode, &flags)) {
        errno = EINVAL;
        return false;
    }
    // Close-on-exec: files sent to clients must not leak into programs started later.
    int descriptor = open_regular_file(path, flags);
    if (descriptor < 0) return false;
    return take_as_stream(descriptor, mode, info);
}

bool platform_open_for_reading(const char* path, file_info* info) {
    if (path == nullptr || info == nullptr) {
        errno = EINVAL;
        return false;
    }
    // O_NONBLOCK stays: pread and sendfile of a regular file do not look at it.
    int descriptor = open_regular_file(path, O_RDONLY);
    if (descriptor < 0) return false;
    info->descriptor = descriptor;
    return true;
}

int64_t read_at(int64_t descriptor, char* buffer, size_t size, int64_t offset) {
    return pread(static_cast<int>(descriptor), buffer, size, static_cast<off_t>(offset));
}

bool seek_stream(FILE* stream, int64_t offset) {
    return fseeko(stream, static_cast<off_t>(offset), SEEK_SET) == 0;
}

int64_t read_small_file(const char* path, char* buffer, size_t capacity, file_info* status) {
    int descriptor = open_regular_file(path, O_RDONLY);
    if (descriptor < 0) return -1;
    size_t total = 0;
    bool failed = false;
    // One byte beyond capacity tells a file that grew past it.
    char probe = 0;
    for (;;) {
        char* at = total < capacity ? buffer + total : &probe;
        size_t room = total < capacity ? capacity - total : 1;
        ssize_t n = pread(descriptor, at, room, static_cast<off_t>(total));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (n > 0 && total >= capacity)) {
            failed = true;
            break;
        }
        if (n == 0) break;
        total += static_cast<size_t>(n);
    }
    struct stat st;
    if (!failed && (fstat(descriptor, &st) != 0 || !S_ISREG(st.st_mode) || !fill_status(st, status))) failed = true;
    close(descriptor);
    return failed ? -1 : static_cast<int64_t>(total);
}

int64_t wall_clock_ns() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void close_descriptor(int64_t descriptor) {
    if (descriptor >= 0) close(static_cast<int>(descriptor));
}

int64_t open_spill_file() {
    const char* folder = getenv("TMPDIR");
    if (folder == nullptr || folder[0] == '\0') folder = "/tmp";
#ifdef O_TMPFILE
    int nameless = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (nameless >= 0) return nameless;
#endif
    std::string path = std::string(folder) + "/zelvio-spill-XXXXXX";
    int descriptor = mkstemp(path.data());
    if (descriptor < 0) return -1;
    unlink(path.c_str());  // gone with its last descriptor
    set_close_on_exec(descriptor);
    return descriptor;
}

bool write_at(int64_t descriptor, const char* data, size_t size, int64_t offset) {
    while (size > 0) {
        ssize_t n = pwrite(static_cast<int>(descriptor), data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

bool make_directory(const char* path) {
    if (path == nullptr) {
        errno = EINVAL;
        return false;
    }
    return mkdir(path, 0755) == 0;
}

bool remove_file(const char* path) {
    if (path == nullptr) {
        errno = EINVAL;
        return false;
    }
    // unlink, not remove: a DELETE must never take an (empty) folder with it.
    return unlink(path) == 0;
}

bool rename_file(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) {
        errno = EINVAL;
        return false;
    }
    return rename(from, to) == 0;
}

struct folder_reader {
    DIR* dir;
};

folder_reader* open_folder(const char* path) {
    if (path == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    DIR* dir = opendir(path);
    if (dir == nullptr) return nullptr;
    auto* reader = new (std::nothrow) folder_reader{dir};
    if (reader == nullptr) {
        closedir(dir);
        errno = ENOMEM;
    }
    return reader;
}

const char* read_folder(folder_reader* reader) {
    if (reader == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    dirent* entry = readdir(reader->dir);
    return entry != nullptr ? entry->d_name : nullptr;
}

void close_folder(folder_reader* reader) {
    if (reader == nullptr) return;
    closedir(reader->dir);
    delete reader;
}

bool folder_entry_status(folder_reader* reader, const char* name, const char* path, file_info* info) {
    if (reader == nullptr || reader->dir == nullptr || name == nullptr || info == nullptr) {
        return platform_file_status(path, info);
    }
    struct stat st;
    if (fstatat(dirfd(reader->dir), name, &st, 0) != 0) return false;
    return fill_status(st, info);
}

// ---- Sockets ----

void close_socket(socket_handle sock) {
    if (sock != invalid_socket) close(sock);
}

void set_socket_nonblocking(socket_handle sock) {
    int flags = fcntl(sock, F_GETFL, 0);
    if (flags >= 0) fcntl(sock, F_SETFL, flags | O_NONBLOCK);
}

bool set_listener_address_use(socket_handle sock, int reuse) {
    int value = reuse != 0 ? 1 : 0;
    return setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &value, sizeof value) == 0;
}

bool hold_socket_output(socket_handle sock, bool hold) {
#ifdef TCP_CORK
    int value = hold ? 1 : 0;
    return setsockopt(sock, IPPROTO_TCP, TCP_CORK, &value, sizeof value) == 0;
#else
    // macOS's TCP_NOPUSH does not send what it held when it is cleared.
    (void)sock;
    (void)hold;
    return false;
#endif
}

bool start_socket_library() {
    return true;
}

namespace {

#ifdef MSG_NOSIGNAL
constexpr int no_signal_flag = MSG_NOSIGNAL;
#else
constexpr int no_signal_flag = 0;  // macOS: the socket carries SO_NOSIGPIPE instead
#endif

int64_t io_outcome(ssize_t n) {
    if (n >= 0) return n;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return io_would_block;
    return io_failed;
}

}  // namespace

int64_t receive_from_socket(socket_handle sock, char* buffer, int capacity) {
    return io_outcome(recv(sock, buffer, static_cast<size_t>(capacity), 0));
}

int64_t peek_at_socket(socket_handle sock, char* buffer, int capacity) {
    return io_outcome(recv(sock, buffer, static_cast<size_t>(capacity), MSG_PEEK));
}

int64_t send_to_socket(socket_handle sock, const char* data, int64_t length, bool more) {
    int flags = no_signal_flag;
#ifdef MSG_MORE
    if (more) flags |= MSG_MORE;
#else
    (void)more;
#endif
    size_t chunk = length > (1 << 30) ? (1 << 30) : static_cast<size_t>(length);
    return io_outcome(send(sock, data, chunk, flags));
}

int64_t send_file_to_socket(socket_handle sock, int64_t descriptor, int64_t offset, int64_t length) {
#if defined(__linux__)
    off_t position = static_cast<off_t>(offset);
    size_t chunk = length > (1 << 30) ? (1 << 30) : static_cast<size_t>(length);
    return io_outcome(sendfile(sock, static_cast<int>(descriptor), &position, chunk));
#elif defined(__APPLE__)
    off_t sent = static_cast<off_t>(length);
    int result = sendfile(static_cast<int>(descriptor), sock, static_cast<off_t>(offset), &sent, nullptr, 0);
    if (result == 0 || sent > 0) return sent;
    return io_outcome(-1);
#else
    (void)sock;
    (void)descriptor;
    (void)offset;
    (void)length;
    return io_unsupported;
#endif
}

socket_wait wait_for_socket(socket_handle sock, bool for_writing, int milliseconds) {
    pollfd entry{sock, static_cast<short>(for_writing ? POLLOUT : POLLIN), 0};
    int ready = poll(&entry, 1, milliseconds);
    if (ready < 0) return errno == EINTR ? socket_wait::timed_out : socket_wait::failed;
    return ready > 0 ? socket_wait::ready : socket_wait::timed_out;
}

void shut_down_sending(socket_handle sock) { shutdown(sock, SHUT_WR); }

socket_handle accept_from_listener(socket_handle listener, sockaddr_in* remote, accept_failure* failure) {
    socklen_t length = sizeof *remote;
    auto* address = reinterpret_cast<sockaddr*>(remote);
#ifdef __linux__
    socket_handle sock = accept4(listener, address, &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
#else
    socket_handle sock = accept(listener, address, &length);
    if (sock != invalid_socket) {
        set_socket_nonblocking(sock);
        set_close_on_exec(sock);
        int on = 1;
#ifdef SO_NOSIGPIPE
        setsockopt(sock, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#else
        (void)on;
#endif
    }
#endif
    if (sock != invalid_socket) {
        *failure = accept_failure::none;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        *failure = accept_failure::nothing_waiting;
    } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        *failure = accept_failure::out_of_resources;
    } else {
        *failure = accept_failure::other;
    }
    return sock;
}

void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    rlim_t wanted = limit.rlim_max;
#ifdef __APPLE__
    // macOS refuses a soft limit above OPEN_MAX however high the hard one is.
    if (wanted > OPEN_MAX) wanted = OPEN_MAX;
#endif
    limit.rlim_cur = wanted;
    setrlimit(RLIMIT_NOFILE, &limit);
}

const char* ipv4_text(uint32_t host_order_address, char* buf, size_t size) {
    if (buf == nullptr || size == 0) return "";
    in_addr address{};
    address.s_addr = htonl(host_order_address);
    if (inet_ntop(AF_INET, &address, buf, static_cast<socklen_t>(size)) == nullptr) buf[0] = '\0';
    return buf;
}

// ---- Libraries ----

void* load_library(const char* file_name) {
    // dlopen(nullptr) would hand back the program itself, which no caller means.
    if (file_name == nullptr || file_name[0] == '\0') return nullptr;
    return dlopen(file_name, RTLD_LAZY);
}

void* find_symbol(void* library, const char* name) {
    if (library == nullptr || name == nullptr) return nullptr;
    return dlsym(library, name);
}

// ---- Errors ----

namespace {

// strerror_r comes in two shapes: the XSI one fills the buffer and returns a status, the GNU one
// returns the text (which may or may not be the buffer). Overloading picks whichever the C library has.
[[maybe_unused]] const char* error_text_result(int status, char* buf, size_t size, int code) {
    if (status != 0) snprintf(buf, size, "Unknown error %d", code);
    return buf;
}

[[maybe_unused]] const char* error_text_result(const char* text, char*, size_t, int) {
    return text;
}

}  // namespace

const char* system_error_text() {
    thread_local char buf[256];
    int code = errno;
    const char* text = error_text_result(strerror_r(code, buf, sizeof buf), buf, sizeof buf, code);
    errno = code;  // reading the text must not disturb the error it describes
    return text;
}

int last_system_error() {
    return errno;
}

// ---- Process set-up ----

void set_close_on_exec(int64_t descriptor) {
    if (descriptor < 0) return;
    int fd = static_cast<int>(descriptor);
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void ignore_process_signals() {
    struct sigaction action{};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
    sigaction(SIGCHLD, &action, nullptr);
}

user_switch switch_user(const char* account) {
    if (account == nullptr || account[0] == '\0') return user_switch::unknown_user;
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    size_t size = suggested > 0 ? static_cast<size_t>(suggested) : 1024;
    std::vector<char> buffer;
    passwd entry{};
    passwd* found = nullptr;
    // Grow the buffer on ERANGE, but not without bound.
    for (int attempt = 0; attempt < 8; ++attempt) {
        buffer.assign(size, '\0');
        int rc = getpwnam_r(account, &entry, buffer.data(), buffer.size(), &found);
        if (rc != ERANGE) break;
        size *= 2;
    }
    if (found == nullptr) return user_switch::unknown_user;
#ifdef __APPLE__
    if (initgroups(entry.pw_name, static_cast<int>(entry.pw_gid)) != 0) return user_switch::group_refused;
#else
    if (initgroups(entry.pw_name, entry.pw_gid) != 0) return user_switch::group_refused;
#endif
    if (setgid(entry.pw_gid) != 0) return user_switch::group_refused;
    if (setuid(entry.pw_uid) != 0) return user_switch::user_refused;
    return user_switch::done;
}

namespace {

// pthread_t is an integer on Linux and a pointer on macOS.
template <typename T>
unsigned long thread_id_value(T id) {
    if constexpr (std::is_pointer_v<T>) {
        return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(id));
    } else {
        return static_cast<unsigned long>(id);
    }
}

}  // namespace

int usable_core_count() {
#if defined(__linux__)
    // Started under taskset or in a container's cpuset, the mask is what the threads can use.
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof mask, &mask) == 0) {
        int count = CPU_COUNT(&mask);
        if (count > 0) return count;
    }
#endif
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online < 4096 ? online : 4096) : 1;
}

unsigned long current_thread_id() {
    return thread_id_value(pthread_self());
}

std::string executable_path() {
#if defined(__APPLE__)
    uint32_t size = max_path_length;
    std::vector<char> buf(size);
    if (_NSGetExecutablePath(buf.data(), &size) != 0) {
        buf.resize(size);  // size now holds the length needed
        if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
    }
    return std::string(buf.data());
#elif defined(__linux__)
    char buf[max_path_length];
    ssize_t len = readlink("/proc/self/exe", buf, sizeof buf);
    // A result that fills the buffer may have been cut; a cut path would name some other file.
    if (len <= 0 || len >= static_cast<ssize_t>(sizeof buf)) return {};
    return std::string(buf, static_cast<size_t>(len));
#else
    return {};
#endif
}

// ---- Starting a program ----

namespace {

void* reap_child(void* arg) {
    auto pid = static_cast<pid_t>(reinterpret_cast<intptr_t>(arg));
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return nullptr;
}

// When child exits are not ignored, a started program would stay a zombie until we end; a small
// detached thread waits for it instead.
void reap_later(pid_t pid) {
    struct sigaction current{};
    if (sigaction(SIGCHLD, nullptr, &current) == 0 &&
        (current.sa_handler == SIG_IGN || (current.sa_flags & SA_NOCLDWAIT) != 0)) {
        return;  // the system reaps it
    }
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    pthread_create(&thread, &attr, reap_child, reinterpret_cast<void*>(static_cast<intptr_t>(pid)));
    pthread_attr_destroy(&attr);
}

}  // namespace

bool start_program(const char* program, const char* argument) {
    if (program == nullptr || program[0] == '\0') {
        errno = EINVAL;
        return false;
    }
    // posix_spawn takes non-const pointers for historical reasons; it does not write through them.
    char* argv[] = {const_cast<char*>(program), const_cast<char*>(argument), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_t* actions_used = nullptr;
    posix_spawnattr_t* attr_used = nullptr;
    // Accepted sockets are not close-on-exec; the program must not keep client connections open.
#if defined(__APPLE__)
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) == 0) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_CLOEXEC_DEFAULT);
        attr_used = &attr;
        if (posix_spawn_file_actions_init(&actions) == 0) {
            // With every descriptor closed by default, the standard streams must be kept explicitly.
            for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addinherit_np(&actions, fd);
            actions_used = &actions;
        }
    }
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    if (posix_spawn_file_actions_init(&actions) == 0) {
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        actions_used = &actions;
    }
#endif
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program, actions_used, attr_used, argv, environ);
    if (actions_used != nullptr) posix_spawn_file_actions_destroy(actions_used);
    if (attr_used != nullptr) posix_spawnattr_destroy(attr_used);
    if (rc != 0) {
        errno = rc;
        return false;
    }
    reap_later(pid);
    return true;
}

// ---- Time ----

namespace {

bool to_time_t(int64_t seconds, time_t* out) {
    *out = static_cast<time_t>(seconds);
    return static_cast<int64_t>(*out) == seconds;  // a 32-bit time_t cannot hold every value
}

void read_time_zone_once() {
    // localtime_r need not read TZ itself; do it once, before the first local conversion.
    static const bool done = (tzset(), true);
    (void)done;
}

// Fills out from seconds shifted by a known offset, the way localtime_r would.
void local_fields(int64_t seconds, const struct tm& like, struct tm* out) {
    int64_t local = seconds + like.tm_gmtoff;
    int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
    int64_t rest = local - days * 86400;
    const civil_date date = civil_from_days(days);
    const int64_t year = date.year;
    const int month = date.month;
    const int day = date.day;
    static constexpr int before_month[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    *out = like;
    out->tm_year = static_cast<int>(year - 1900);
    out->tm_mon = month - 1;
    out->tm_mday = day;
    out->tm_hour = static_cast<int>(rest / 3600);
    out->tm_min = static_cast<int>(rest / 60 % 60);
    out->tm_sec = static_cast<int>(rest % 60);
    out->tm_yday = before_month[month - 1] + day - 1 + (leap && month > 2 ? 1 : 0);
    out->tm_wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
}

}  // namespace

bool to_local_time(int64_t seconds, struct tm* out) {
    time_t t;
    if (out == nullptr || !to_time_t(seconds, &t)) return false;
    read_time_zone_once();
    return localtime_r(&t, out) != nullptr;
}

bool to_local_time_cached(int64_t seconds, struct tm* out) {
    time_t t;
    if (out == nullptr || !to_time_t(seconds, &t)) return false;
    read_time_zone_once();
    // localtime_r takes the C library's time-zone lock on every call, which many workers listing
    // folders at once queue up on. The offset is the same within a quarter of an hour (zones move
    // by whole quarters at such boundaries), so each thread remembers it per quarter.
    struct cached_offset {
        int64_t quarter;
        bool valid;
        struct tm like;
    };
    thread_local cached_offset cache[64];
    int64_t quarter = seconds >= 0 ? seconds / 900 : (seconds - 899) / 900;
    cached_offset& slot = cache[static_cast<uint64_t>(quarter) % 64];
    if (slot.valid && slot.quarter == quarter) {
        local_fields(seconds, slot.like, out);
        return true;
    }
    if (localtime_r(&t, out) == nullptr) return false;
    slot.quarter = quarter;
    slot.like = *out;
    slot.valid = true;
    return true;
}

void time_zone_offset_text(int64_t seconds, char* buf, size_t size) {
    if (buf == nullptr || size == 0) return;
    struct tm local{};
    if (!to_local_time(seconds, &local)) {
        snprintf(buf, size, "+0000");
        return;
    }
    if (strftime(buf, size, "%z", &local) == 0) buf[0] = '\0';
}

// ---- Links ----

// POSIX file systems have one name per file entry: no short form to reach it by.
long_name long_path_name(const char* path, char* out, size_t size) {
    (void)path;
    if (out != nullptr && size > 0) out[0] = '\0';
    return long_name::same;
}

bool real_path(const char* path, char* out, size_t size) {
    if (path == nullptr || out == nullptr || size == 0) {
        errno = EINVAL;
        return false;
    }
    std::unique_ptr<char, void (*)(void*)> resolved(realpath(path, nullptr), free);
    if (resolved == nullptr) return false;
    size_t length = strlen(resolved.get());
    if (length >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(out, resolved.get(), length + 1);
    return true;
}

bool is_link(const char* path) {
    struct stat st;
    return path != nullptr && lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

bool platform_open_no_follow(const char* path, int truncate, file_info* info) {
    if (path == nullptr || info == nullptr) {
        errno = EINVAL;
        return false;
    }
    // O_NONBLOCK: a pipe or device at the name is refused below instead of waited for.
    int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (truncate ? O_TRUNC : 0);
    int descriptor = open(path, flags);
    if (descriptor < 0 && errno == ELOOP) {
        // A link is replaced, never written through.
        if (unlink(path) != 0) return false;
        errno = ENOENT;
    }
    // O_EXCL: whatever appeared meanwhile (another link) is not opened.
    if (descriptor < 0 && errno == ENOENT) descriptor = open(path, flags | O_CREAT | O_EXCL, 0666);
    if (descriptor < 0) return false;
    struct stat st;
    if (fstat(descriptor, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(descriptor);
        errno = EINVAL;  // a device or pipe is no file to store into
        return false;
    }
    return take_as_stream(descriptor, "r+b", info);
}

// ---- Pages ----

void* allocate_pages(size_t size) {
    if (size == 0) return nullptr;
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : block;
}

void release_pages(void* block, size_t size) {
    if (block != nullptr && size > 0) munmap(block, size);
}

void return_free_memory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

}  // namespace zelvio
