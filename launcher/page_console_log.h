// The phones' consoles in this one: a line for each message a page sent (-console), with the
// time, the device in short, its address, the page and the level, through the request log's
// printer so that the lines of several devices never mix. Each client shows at most 50 lines a
// second; what it sent beyond them is counted and reported in one line once its second is over.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/server.h"

// "iPhone Safari 17", "Android Chrome 131", "Windows Firefox 133" from a User-Agent; parts that
// cannot be told are left out, "unknown browser" when none can.
std::string device_name(std::string_view user_agent);

struct console_line_entry {
    struct tm local_time;
    std::string device;
    std::string client;  // dotted IPv4
    std::string page;
    std::string level;
    std::string file;
    int line = 0;
    int column = 0;
    std::string text;
};

// "2024-03-05 15:07:00 iPhone Safari 17 192.168.1.31 /tour.html error TEXT (app.js:12:5)" and a
// line feed; the text's further lines (a stack) follow indented, at most max_text_lines of them.
// Control characters, C0 and C1, as \xHH (a line feed only where it starts an indented line). With
// colours, the level is red (error), yellow (warn), cyan (info) or green (a page that opened or came back).
inline constexpr int max_text_lines = 10;
std::string format_console_line(const console_line_entry& entry, bool colours);

// Lines per client and second, and the count of those left out.
class console_limiter {
public:
    static constexpr int most_per_second = 50;
    static constexpr size_t most_clients = 1024;

    struct drop_report {
        uint32_t client;
        std::string device;
        size_t dropped;
    };
    // Whether a line of this client may be shown at now_ms; reports of seconds that ended with
    // lines left out come first, through reports.
    bool admit(uint32_t client, const std::string& device, int64_t now_ms, std::vector<drop_report>* reports);
    // The reports of every second that has ended by now_ms (every one when now_ms is INT64_MAX).
    void take_due(int64_t now_ms, std::vector<drop_report>* reports);
    // When the next report is due, or -1 when none waits.
    int64_t next_due() const;

private:
    struct window {
        int64_t start_ms = 0;
        int shown = 0;
        size_t dropped = 0;
        std::string device;
    };
    std::map<uint32_t, window> windows_;
};
std::string format_drop_line(const struct tm& local_time, const console_limiter::drop_report& report);

// The printer's side (start_request_log must have been called): start before the server, stop
// after it and before stop_request_log, so that the last counts are printed.
void start_page_console_log(bool colours);
void stop_page_console_log();
// The engine's on_page_console hook.
void log_page_console(const connection* conn, const page_console_message* message);
