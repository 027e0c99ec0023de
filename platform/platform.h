// One interface to the operating system for the engine and the launcher. posix.cpp implements it for
// Linux and macOS, windows.cpp for Windows. Paths are UTF-8 with "/" as separator; only the adapter
// converts them. Nothing here includes the engine.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/system.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace zelvio {

#ifdef _WIN32
using socket_handle = SOCKET;
inline constexpr socket_handle invalid_socket = INVALID_SOCKET;
inline constexpr int max_path_length = 4096;  // as on POSIX, terminator included (extended-length paths)
#else
using socket_handle = int;
inline constexpr socket_handle invalid_socket = -1;
inline constexpr int max_path_length = 4096;  // the system's PATH_MAX, terminator included
#endif

// The status of a path, and the carrier of an opened file. Callers pass a zeroed record.
struct file_info {
    bool is_directory;
    bool is_hidden;             // Windows: the hidden attribute; POSIX: always false
    int64_t modification_time;  // seconds since 1970; 0 for content from memory
    int64_t size;
    FILE* stream;
    const char* memory_data;    // content supplied by the on_open_file hook
    int64_t descriptor = -1;    // a file opened for sending (no stdio stream), or -1
    // Found, but a device, pipe or socket: no file to read, serve or list. The status functions
    // then answer false with only this set, and the opening functions refuse it without waiting.
    bool is_special = false;
    // POSIX: the status query's lstat of this same path text saw no symbolic link (is_link would
    // answer false), so the link rules need not ask again. False when not known.
    bool is_not_link = false;
    // POSIX: what tells one version of a file from another; zero where the system does not say.
    int64_t device = 0;
    int64_t inode = 0;
    int64_t modification_ns = 0;  // the nanoseconds of modification_time
    int64_t change_time_ns = 0;   // the last status change (write, rename, link, mode), ns since 1970
};

// Whether a regular file's content is told by its status alone: every write, replacement or
// permission change moves its change time, and a reader holds no lock on it. Not on Windows,
// whose "change time" is the creation time.
inline constexpr bool status_tells_content = !windows_build;

// A path exists for the engine when it has memory data or a modification time.
inline bool file_exists(const file_info& info) {
    return info.memory_data != nullptr || info.modification_time != 0;
}

// Raw file-system operations (the engine's file_status/open_file ask the hook first, then these).
// Each answers true when it did what it was asked, false otherwise (errno or the last error says
// why).
// Only folders and regular files count; a file is opened without waiting for a writer or a device,
// so a named pipe in the folder cannot hold the thread that opens it.
bool platform_file_status(const char* path, file_info* info);       // true when found
bool platform_open_file(const char* path, const char* mode, file_info* info);  // true when opened
bool make_directory(const char* path);
bool remove_file(const char* path);
bool rename_file(const char* from, const char* to);  // replaces `to`
// Files sent to clients are opened by descriptor: no stdio stream to allocate and register.
bool platform_open_for_reading(const char* path, file_info* info);  // true when info->descriptor is set
int64_t read_at(int64_t descriptor, char* buffer, size_t size, int64_t offset);  // bytes read, <0
// A regular file of at most `capacity` bytes read whole, with the status of the open file taken
// after the read (device, inode, size, times): the bytes read, or -1 (not a regular file, larger,
// a failure). Only where status_tells_content.
int64_t read_small_file(const char* path, char* buffer, size_t capacity, file_info* status);
// The wall clock in ns since 1970, as file change times count.
int64_t wall_clock_ns();
bool seek_stream(FILE* stream, int64_t offset);  // to a 64-bit offset from the start
void close_descriptor(int64_t descriptor);

// An existing path reached through an 8.3 short name ("HTPASS~1") in its long form, UTF-8 with "/"
// separators, so that the hiding rules see the names the folder really holds: other when out holds
// a long form that differs, same when the path has no other form (or does not exist; always where
// there are no short names), too_long when it has one that does not fit (the caller must then
// assume the worst).
enum class long_name { same, other, too_long };
long_name long_path_name(const char* path, char* out, size_t size);
#ifdef _WIN32
// Raises the calling thread's priority one step above normal (the accepting thread's).
void raise_thread_priority();
#endif

struct folder_reader;
folder_reader* open_folder(const char* path);
const char* read_folder(folder_reader* reader);  // next name ("." and ".." included), or null
void close_folder(folder_reader* reader);
// The status of an entry that read_folder just named (path is its full path): from the open
// folder where the system allows, so the folder's path is not walked again for every entry.
bool folder_entry_status(folder_reader* reader, const char* name, const char* path, file_info* info);

// Sockets.
void close_socket(socket_handle sock);

// Owns a socket or a file descriptor and closes it when it goes, unless it was released to another
// owner first; so that no error path can leak one or close it twice. Movable, not copyable.
template <typename Handle, Handle none, void (*close_handle)(Handle)>
class owned_handle {
public:
    owned_handle() = default;
    explicit owned_handle(Handle handle) : handle_(handle) {}
    ~owned_handle() { reset(); }
    owned_handle(owned_handle&& other) noexcept : handle_(other.release()) {}
    owned_handle& operator=(owned_handle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    owned_handle(const owned_handle&) = delete;
    owned_handle& operator=(const owned_handle&) = delete;

    Handle get() const { return handle_; }
    bool valid() const { return handle_ != none; }
    // The handle for a new owner, which closes it from now on.
    Handle release() {
        Handle handle = handle_;
        handle_ = none;
        return handle;
    }
    void reset(Handle handle = none) {
        if (handle_ != none) close_handle(handle_);
        handle_ = handle;
    }

private:
    Handle handle_ = none;
};
using owned_socket = owned_handle<socket_handle, invalid_socket, close_socket>;
using owned_descriptor = owned_handle<int64_t, -1, close_descriptor>;

void set_socket_nonblocking(socket_handle sock);
// Before a listener binds: who else may bind its port. reuse nonzero lets it take a port on which
// old connections still wait out their close (POSIX SO_REUSEADDR, which still refuses a port another
// socket listens on; Windows SO_REUSEADDR as asked). Zero: the system's default, except on Windows,
// where it is exclusive use, so no other socket can bind over it. True when the system agreed.
bool set_listener_address_use(socket_handle sock, int reuse);
bool start_socket_library();  // Windows: Winsock 2.2; POSIX: nothing. True when ready

// Non-blocking socket I/O, in one vocabulary for every system: a count of bytes, or one of these.
inline constexpr int64_t io_would_block = -2;  // nothing can move now; wait for readiness
inline constexpr int64_t io_failed = -1;       // the connection is broken
inline constexpr int64_t io_unsupported = -3;  // (send_file_to_socket) no zero-copy path here
// Bytes received, 0 when the peer closed its side, or io_would_block / io_failed.
int64_t receive_from_socket(socket_handle sock, char* buffer, int capacity);
// As receive_from_socket, but the bytes stay in the socket for the next read.
int64_t peek_at_socket(socket_handle sock, char* buffer, int capacity);
// Bytes taken by the system (never raising SIGPIPE), or io_would_block / io_failed. With more set, the
// system may hold a short piece back to share a packet with what follows at once.
int64_t send_to_socket(socket_handle sock, const char* data, int64_t length, bool more);
// While held, the system sends only full packets of what is written, and sends the rest when it is
// let go: a run of short writes (TLS records) then leaves in as few packets as a long one. False
// where the system cannot (it then sends each write as it comes).
bool hold_socket_output(socket_handle sock, bool hold);
// Bytes of the file [offset, offset + length) the system took, io_would_block, io_failed, or
// io_unsupported where the system has no zero-copy path.
int64_t send_file_to_socket(socket_handle sock, int64_t descriptor, int64_t offset, int64_t length);
#if defined(__linux__) || defined(__APPLE__)
inline constexpr bool has_file_sending = true;
#else
inline constexpr bool has_file_sending = false;
#endif
// Waits until the socket is readable (or writable) or the time passes.
enum class socket_wait : uint8_t { ready, timed_out, failed };
socket_wait wait_for_socket(socket_handle sock, bool for_writing, int milliseconds);
// The end of sending: the peer reads what is left and then the end of the stream.
void shut_down_sending(socket_handle sock);
// Takes a waiting connection from a non-blocking listener; the new socket is non-blocking and not
// inherited by child processes. On failure returns invalid_socket and sets *failure.
enum class accept_failure { none, nothing_waiting, out_of_resources, other };
socket_handle accept_from_listener(socket_handle listener, sockaddr_in* remote, accept_failure* failure);
inline constexpr int listen_backlog = 511;  // the system caps it at its own limit
// Raises the soft limit on open descriptors to the hard limit (POSIX; nothing on Windows).
void raise_descriptor_limit();

// Readiness of many sockets at once: epoll on Linux, kqueue on macOS and the BSDs, WSAPoll on
// Windows. One thread owns a poller and is the only one that adds, changes, removes and waits;
// other threads may only wake it.
struct readiness_poller;
enum readiness : int { ready_read = 1, ready_write = 2, ready_error = 4 };
struct readiness_event {
    void* tag;
    int ready;  // readiness bits; an error or hang-up is ready_error with ready_read
};
readiness_poller* create_readiness_poller();
void destroy_readiness_poller(readiness_poller* poller);
// interest: readiness bits to wait for; 0 keeps the socket registered but silent. shared: a socket
// that other pollers watch too (a listener): each readiness wakes one of them where the system can.
// Each answers true when the back end took the change.
bool poller_add(readiness_poller* poller, socket_handle sock, int interest, void* tag, bool shared = false);
bool poller_change(readiness_poller* poller, socket_handle sock, int interest, void* tag);
// Called before the socket is handed to another thread, or (closing) before it is closed, which
// some back ends see by themselves.
bool poller_remove(readiness_poller* poller, socket_handle sock, bool closing = false);
// Ready sockets into events (at most capacity); 0 on time-out or wake, <0 on error. -1 ms: no time-out.
int poller_wait(readiness_poller* poller, readiness_event* events, int capacity, int milliseconds);
// Makes the owner's current or next poller_wait return; from any thread.
void poller_wake(readiness_poller* poller);
// Dotted IPv4 text of a host-order address into buf (at least 16 bytes); thread-safe.
const char* ipv4_text(uint32_t host_order_address, char* buf, size_t size);

// Libraries.
void* load_library(const char* file_name);
void* find_symbol(void* library, const char* name);

// The text of the last failed system call; each thread gets its own buffer.
const char* system_error_text();
int last_system_error();

// Process set-up.
void set_close_on_exec(int64_t descriptor);
void ignore_process_signals();  // POSIX: SIGPIPE and SIGCHLD ignored
// Looks the account up and switches group list, group and user to it; on a refusal errno is kept.
enum class user_switch { done, unknown_user, group_refused, user_refused };
user_switch switch_user(const char* account);
unsigned long current_thread_id();
// The cores this process may run on (its affinity mask where the system has one, else the
// online cores); at least 1.
int usable_core_count();
std::string executable_path();

// Starts `program` with `argument` as its one argument, without a command interpreter.
// True when the program was started.
bool start_program(const char* program, const char* argument);

// Local time, thread-safe; false when the time cannot be converted.
bool to_local_time(int64_t seconds, struct tm* out);
// The same for many times in a row (listing rows): each thread remembers the zone's offset per
// quarter hour instead of taking the C library's time-zone lock for every conversion. A change of
// the process's time zone while it runs is not seen by a thread that already converted that time.
bool to_local_time_cached(int64_t seconds, struct tm* out);
// The local time zone's offset text such as "+0100" for the given time.
void time_zone_offset_text(int64_t seconds, char* buf, size_t size);

// Links. Reading follows them; writing must not be led through them out of the document root.
// The path with every link resolved, absolute, UTF-8 with "/" separators: true when out holds it
// (the path exists and its real form fits), false otherwise.
bool real_path(const char* path, char* out, size_t size);
// True when the last component of the path is itself a link (a reparse point on Windows).
bool is_link(const char* path);
// Opens the regular file at path for reading and writing without following a link at its last
// component: a link there is removed and a new file made in its place, a missing file is created,
// and `truncate` empties an existing one. True when info->stream is set.
bool platform_open_no_follow(const char* path, int truncate, file_info* info);

// Memory straight from the system in whole pages, for large tables that live for one request: on
// release it goes back to the system at once, where freed heap memory often stays with the
// process. Zero-filled; touched pages only count as resident. Null when none is left.
void* allocate_pages(size_t size);
void release_pages(void* block, size_t size);
// Hands the free pages the C library's heap keeps back to the system where the library can do so
// (glibc's malloc_trim); nothing elsewhere. Walks the whole heap: only after a burst.
void return_free_memory();

// A spill file: an answer made ahead of its sending that is too large to keep in memory. Nameless
// (or deleted when closed), in the system's folder for temporary files, and readable with read_at;
// a descriptor, or -1.
int64_t open_spill_file();
// Writes all the bytes at the offset: false when they could not all be written.
bool write_at(int64_t descriptor, const char* data, size_t size, int64_t offset);

// Watching a folder tree for changes: inotify on Linux, ReadDirectoryChangesW on Windows, kqueue on
// macOS and the BSDs. One thread owns a watcher.
struct folder_watcher;
enum class watch_start { ok, limit_reached, failed };
// Watches root and every folder below it (hidden folders, whose names begin with ".", are left
// out where the system watches folder by folder). Null when the watch could not be set up.
folder_watcher* start_folder_watch(const char* root, watch_start* result);
// Waits up to milliseconds for changes and appends each changed path, relative to the root with "/"
// separators and no leading "/"; "*" when the system lost track of what changed. going_on while the
// watch goes on, limit_reached when the system's limit of watches was reached (a new folder cannot
// be watched), failed when it broke.
enum class watch_read { going_on, limit_reached, failed };
watch_read read_folder_changes(folder_watcher* watcher, int milliseconds, std::vector<std::string>* paths);
void stop_folder_watch(folder_watcher* watcher);

// The program around the engine: its stop requests, arguments, environment and the computer's
// addresses.
// A request to stop: POSIX SIGINT, SIGTERM and SIGHUP; Windows the console's Ctrl+C, Ctrl+Break and
// close events. The handlers only note it; a second request while the first is being carried out
// ends the process at once. Install before any other thread exists.
void install_stop_handlers();
void wait_for_stop_request();  // blocks until a stop is requested
// The program's arguments as UTF-8. Windows hands main() its arguments in the ANSI code page, where
// names outside it are lost; there they are read again from the wide command line (argv only when
// that cannot be read). Elsewhere argv as it is.
std::vector<std::string> program_arguments(int argc, char** argv);
// A variable of the environment as UTF-8; empty when it is unset.
std::string environment_variable(const char* name);
// The name of the account the program runs as; empty when the system does not say.
std::string account_name();
// The computer's host name; empty when the system does not say (on Windows, before the sockets
// library is started).
std::string system_host_name();
// The computer's own IPv4 addresses as dotted text, in the system's order: POSIX those of the
// interfaces that are up (a host-name lookup there mostly yields a loopback alias only), Windows
// those its host name resolves to.
std::vector<std::string> local_ipv4_addresses();

}  // namespace zelvio
