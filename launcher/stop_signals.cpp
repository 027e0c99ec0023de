// Stop requests from the system (see stop_signals.h). The handlers only note the request; the
// main thread does the work.
#include "launcher/stop_signals.h"

#include <atomic>
#include <initializer_list>

#ifdef _WIN32
#include "platform/windows_headers.h"
#else
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

std::atomic<int> requests{0};

#ifdef _WIN32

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
    if (requests.fetch_add(1) > 0) ExitProcess(130);
    SetEvent(stop_event);
    // After a close event the process ends as soon as this returns: wait for the main thread,
    // which ends the process once it has stopped (the system allows a few seconds for it).
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) Sleep(INFINITE);
    return TRUE;
}

#else

int wake_pipe[2] = {-1, -1};

void on_signal(int signal_number) {
    if (requests.fetch_add(1) > 0) _exit(128 + signal_number);
    const int saved = errno;
    const char byte = static_cast<char>(signal_number);
    // The pipe is empty until now, so the write cannot block or fail for lack of room.
    [[maybe_unused]] ssize_t written = write(wake_pipe[1], &byte, 1);
    errno = saved;
}

#endif

}  // namespace

#ifdef _WIN32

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

#else

void install_stop_handlers() {
    static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free counter");
    if (pipe(wake_pipe) != 0) return;
    for (int fd : wake_pipe) fcntl(fd, F_SETFD, FD_CLOEXEC);  // not inherited by the browser
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);
}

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

#endif
