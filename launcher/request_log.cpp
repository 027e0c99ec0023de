// The console's request log (see request_log.h).
#include "launcher/request_log.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>

#include "engine/server.h"
#include "engine/text.h"
#include "launcher/terminal.h"
#include "platform/platform.h"

using zelvio::engine::control_byte_form;
using zelvio::engine::append_log_text;

using namespace zelvio;

namespace {

struct printer_state {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::string> lines;
    size_t dropped = 0;
    bool released = false;
    bool stopping = false;
    bool colours = false;
    std::thread thread;
};

printer_state* printer = nullptr;

void print_lines() {
    std::unique_lock<std::mutex> guard(printer->lock);
    for (;;) {
        printer->changed.wait(guard, [] {
            return printer->stopping || (printer->released && (!printer->lines.empty() || printer->dropped > 0));
        });
        std::deque<std::string> batch;
        batch.swap(printer->lines);
        size_t dropped = printer->dropped;
        printer->dropped = 0;
        const bool last = printer->stopping;
        guard.unlock();
        // One write per line: each line reaches the console whole.
        for (const std::string& line : batch) console_write(line);
        if (dropped > 0) console_printf("(%zu more requests were answered but not shown)\n", dropped);
        std::fflush(stdout);
        guard.lock();
        if (last && printer->lines.empty()) return;
    }
}

const char* status_colour(int status) {
    if (status >= 200 && status < 300) return "\x1b[32m";
    if (status >= 300 && status < 400) return "\x1b[36m";
    if (status >= 400 && status < 500) return "\x1b[33m";
    return "\x1b[31m";
}

}  // namespace

std::string escape_control_bytes(const std::string& text) {
    std::string out;
    append_log_text(out, text, control_byte_form::backslash_x_lower);
    return out;
}

std::string format_request_line(const request_log_entry& entry, bool colours) {
    char time_text[32] = "";
    std::strftime(time_text, sizeof time_text, "%Y-%m-%d %H:%M:%S", &entry.local_time);
    std::string status = std::to_string(entry.status);
    if (colours) status = status_colour(entry.status) + status + "\x1b[0m";
    return std::string(time_text) + " " + entry.client + " " + escape_control_bytes(entry.method) + " " +
           escape_control_bytes(entry.target) + " " + status + " " + std::to_string(entry.bytes_sent) + " bytes " +
           std::to_string(entry.milliseconds) + " ms\n";
}

void start_request_log(bool colours) {
    if (printer != nullptr) return;
    printer = new printer_state;
    printer->colours = colours;
    printer->thread = std::thread(print_lines);
}

void release_request_log() {
    if (printer == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(printer->lock);
        printer->released = true;
    }
    printer->changed.notify_one();
}

void stop_request_log() {
    if (printer == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(printer->lock);
        printer->released = true;
        printer->stopping = true;
    }
    printer->changed.notify_one();
    printer->thread.join();
    delete printer;
    printer = nullptr;
}

void log_request_line(std::string line) {
    if (printer == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(printer->lock);
        if (printer->stopping) return;
        if (printer->lines.size() >= max_waiting_lines) {
            ++printer->dropped;
            return;
        }
        printer->lines.push_back(std::move(line));
    }
    printer->changed.notify_one();
}

void log_request_done(const connection* conn, int status) {
    if (printer == nullptr) return;
    const http_request* request = connection_request(conn);
    if (request == nullptr) return;
    request_log_entry entry{};
    to_local_time(static_cast<int64_t>(std::time(nullptr)), &entry.local_time);
    char address[20];
    ipv4_text(request->peer_address, address, sizeof address);
    entry.client = address;
    entry.method = request->method != nullptr ? request->method : "-";
    entry.target = request->uri != nullptr ? request->uri : "-";
    if (request->query != nullptr) entry.target += std::string("?") + request->query;
    entry.status = status;
    entry.bytes_sent = connection_bytes_sent(conn);
    entry.milliseconds = connection_elapsed_ms(conn);
    log_request_line(format_request_line(entry, printer->colours));
}
