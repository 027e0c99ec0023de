// Test helpers that start processes: the built program and shell commands (POSIX builds).
#include "support/test_support.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <new>
#include <thread>

// Starts child processes and collects what they print. running_program spawns the built program
// with both output streams on one pipe, and its waiting calls pump that pipe into output_ through
// drain; run_program builds on it with a deadline. Shell command lines go through run_command
// instead, which blocks until the command ends, and the browser and certificate helpers are built
// on that. Both ways put SIGCHLD back to its default first, because waitpid and pclose need the
// child's exit status to be kept for them.
extern char** environ;

namespace {

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

running_program::running_program(const std::vector<std::string>& args) {
    signal(SIGCHLD, SIG_DFL);  // see run_command
    int pipe_fds[2];
    // Without a pipe pid_ and out_fd_ both stay -1, so stop returns 0 and wait_for_output gives up
    // at once.
    if (pipe(pipe_fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::vector<std::string> argv_text = {program_path()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of argv_text, which must not change before the spawn
    // has been made.
    for (std::string& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    // The parent's own write end is closed by now; while it was open, a read here could not see
    // the end of the output after the child exits.
    out_fd_ = pipe_fds[0];
}

running_program::~running_program() { stop(); }

// Does one poll and at most one read of 4096 bytes, so callers loop for more. End of file or a
// read error closes the pipe and sets out_fd_ to -1, which the other methods take as the end of
// the output.
void running_program::drain(int timeout_ms) {
    if (out_fd_ < 0) return;
    pollfd pfd{out_fd_, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0) return;
    char buffer[4096];
    ssize_t n = read(out_fd_, buffer, sizeof buffer);
    if (n > 0) {
        output_.append(buffer, static_cast<size_t>(n));
    } else {
        ::close(out_fd_);
        out_fd_ = -1;
    }
}

bool running_program::wait_for_output(const std::string& text, int timeout_ms) {
    int64_t deadline = now_ms() + timeout_ms;
    while (output_.find(text) == std::string::npos) {
        int64_t left = deadline - now_ms();
        // The text is looked for once more, as the last drain may have brought it just before the
        // time ran out.
        if (left <= 0 || out_fd_ < 0) return output_.find(text) != std::string::npos;
        drain(static_cast<int>(std::min<int64_t>(left, 100)));
    }
    return true;
}

std::string running_program::output() {
    drain(0);
    return output_;
}

int running_program::stop() {
    // Covers a program that did not start and a second call, such as the destructor's after an
    // explicit stop.
    if (pid_ <= 0) return 0;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGTERM);
        // Gives the program up to 100 × 20 ms, about two seconds, to end by itself after SIGTERM.
        for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Signal 0 sends nothing and only asks whether the process is still there; a child that
        // waitpid has already collected fails this test.
        if (kill(pid_, 0) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    // Collects the last output after the exit. The 50 rounds of 10 ms bound the wait when another
    // process still holds the pipe open.
    for (int i = 0; i < 50 && out_fd_ >= 0; ++i) drain(10);
    if (out_fd_ >= 0) ::close(out_fd_);
    out_fd_ = -1;
    pid_ = -1;
    // An exit with 3 gives 3; an end by SIGTERM, signal 15, gives -15.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

program_result run_program(const std::vector<std::string>& args, int timeout_ms) {
    running_program program(args);
    program_result result;
    int64_t deadline = now_ms() + timeout_ms;
    int status = 0;
    bool ended = false;
    while (now_ms() < deadline) {
        // The text is one the program is not expected to print, so this serves as a wait of up to
        // 50 ms that keeps emptying the pipe; a full pipe would block the program.
        program.wait_for_output("\x01never\x01", 50);
        if (waitpid(program.pid(), &status, WNOHANG) == program.pid()) {
            ended = true;
            break;
        }
    }
    result.output = program.output();
    if (ended) {
        result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // The process is already reaped; keep the destructor from waiting on it.
        program.~running_program();
        new (&program) running_program(std::vector<std::string>{"-?"});
        program.stop();
    } else {
        program.stop();
        result.exit_code = -1;
    }
    return result;
}

int run_command(const std::string& command, std::string* output) {
    // A started server ignores SIGCHLD, which would hide the command's exit status from pclose.
    signal(SIGCHLD, SIG_DFL);
    // In a compound command line the added redirection applies to its last command only.
    std::string full = command + " 2>&1";
    FILE* pipe = popen(full.c_str(), "r");
    if (pipe == nullptr) return -1;
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    int status = pclose(pipe);
    if (output != nullptr) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool have_command(const std::string& name) {
    return run_command("command -v " + name + " >/dev/null") == 0;
}

std::string headless_chromium(const std::string& chromium, const std::string& profile_dir) {
    // Chromium refuses to run as root while its sandbox is on.
    return chromium + " --headless" + (geteuid() == 0 ? " --no-sandbox" : "") +
           " --disable-gpu --disable-quic --no-first-run --disable-background-networking"
           " --disable-component-update --disable-sync --user-data-dir=" +
           shell_quote(profile_dir);
}

std::map<std::string, std::string> browser_page_report(const std::string& chromium, const std::string& profile_dir,
                                                       const std::string& url) {
    std::string command = "timeout 120 " + headless_chromium(chromium, profile_dir) +
                          " --virtual-time-budget=20000 --dump-dom " + shell_quote(url);
    std::string dom;
    int status = run_command(command + " 2>/dev/null", &dom);
    // EXPECT lets the function go on to return a value, which ASSERT cannot do here. When the 120
    // s of real time run out, timeout exits with 124 and this check fails.
    EXPECT_EQ(status, 0) << dom.substr(0, 2000);
    return page_report(dom);
}

background_browser::background_browser(const std::string& chromium, const std::string& profile_dir,
                                       const std::string& url, int limit_seconds)
    : pid_file_(profile_dir + "/browser.pid") {
    // The shell puts timeout in the background, writes its process id from $! to the file, then
    // waits, so the thread lasts as long as the browser does.
    const std::string command = "timeout " + std::to_string(limit_seconds) + " " +
                                headless_chromium(chromium, profile_dir + "/p") + " " + shell_quote(url) +
                                " >/dev/null 2>&1 & echo $! > " + shell_quote(pid_file_) + "; wait";
    thread_ = std::thread([command] { run_command(command); });
}

background_browser::~background_browser() { end(); }

void background_browser::end() {
    // The thread is joinable until the first end, which makes the destructor's later call do
    // nothing.
    if (!thread_.joinable()) return;
    std::string pid = read_file(pid_file_);
    // The signal goes to timeout, which passes it on to the browser; the shell's wait then returns
    // and the join can finish.
    if (!pid.empty()) kill(static_cast<pid_t>(std::stol(pid)), SIGTERM);
    thread_.join();
}

int64_t certificate_lifetime_seconds(const std::string& pem_path) {
    std::string dates;
    if (run_command("openssl x509 -noout -startdate -enddate -dateopt iso_8601 -in " + shell_quote(pem_path), &dates) != 0) {
        return -1;
    }
    std::tm start{}, end{};
    size_t after = dates.find("notAfter=");
    if (after == std::string::npos || strptime(dates.c_str(), "notBefore=%Y-%m-%d %H:%M:%SZ", &start) == nullptr ||
        strptime(dates.c_str() + after, "notAfter=%Y-%m-%d %H:%M:%SZ", &end) == nullptr) {
        return -1;
    }
    // timegm reads both times as UTC, so the local time zone and its clock changes do not alter
    // the difference; a validity of two days gives 172800.
    return static_cast<int64_t>(timegm(&end) - timegm(&start));
}
