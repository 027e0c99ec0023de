// The console's request log: one line per answered request, formatted on the engine's thread
// that sent the answer and printed by a thread of the launcher, so that serving never waits for
// the console and the lines of concurrent requests never mix.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "engine/server.h"

struct request_log_entry {
    struct tm local_time;
    std::string client;  // dotted IPv4
    std::string method;
    std::string target;  // as the engine sees it, decoded; escaped by the formatter
    int status;
    int64_t bytes_sent;
    int64_t milliseconds;
};

// "2024-03-05 15:07:00 192.168.1.31 GET /tour.html 200 5123 bytes 4 ms" and a line feed; control
// characters of method and target, C0 and C1, as \xHH per byte (so a decoded "%1b" or "%9b"
// cannot reach the terminal). With colours, the status is green (2xx), cyan (3xx), yellow (4xx) or red (5xx and others).
std::string format_request_line(const request_log_entry& entry, bool colours);
std::string escape_control_bytes(const std::string& text);

// The printer thread. Lines handed over before release_request_log() wait, so that they follow
// the start-up text; at most max_waiting_lines wait at a time, and further ones are counted and
// reported as one line instead of holding up the server.
inline constexpr size_t max_waiting_lines = 4096;
void start_request_log(bool colours);
void release_request_log();
// Prints what is waiting and ends the thread; nothing is printed after it returns.
void stop_request_log();
// Hands a line over; never waits for the console.
void log_request_line(std::string line);

// The engine's on_request_done hook.
void log_request_done(const connection* conn, int status);
