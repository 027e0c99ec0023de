// The phones' consoles in this one (see page_console_log.h).
#include "launcher/page_console_log.h"

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "engine/server.h"
#include "engine/text.h"
#include "launcher/request_log.h"
#include "platform/platform.h"

using namespace zelvio;

namespace {

// The major version after `token` ("Chrome/" of "Chrome/131.0.0.0"), or "".
std::string version_after(std::string_view text, std::string_view token) {
    size_t at = text.find(token);
    if (at == std::string_view::npos) return {};
    std::string digits;
    for (size_t i = at + token.size(); i < text.size() && digits.size() < 6 && text[i] >= '0' && text[i] <= '9'; ++i) {
        digits += text[i];
    }
    return digits;
}

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

const char* level_colour(const std::string& level) {
    if (level == "error") return "\x1b[31m";
    if (level == "warn") return "\x1b[33m";
    if (level == "info") return "\x1b[36m";
    if (level == "opened" || level == "back") return "\x1b[32m";
    return nullptr;
}

std::string time_text(const struct tm& local_time) {
    char text[32] = "";
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local_time);
    return text;
}

}  // namespace

std::string device_name(std::string_view ua) {
    std::string os;
    if (has(ua, "iPhone")) {
        os = "iPhone";
    } else if (has(ua, "iPad")) {
        os = "iPad";
    } else if (has(ua, "iPod")) {
        os = "iPod";
    } else if (has(ua, "Android")) {
        os = "Android";
    } else if (has(ua, "Windows")) {
        os = "Windows";
    } else if (has(ua, "CrOS")) {
        os = "ChromeOS";
    } else if (has(ua, "Macintosh") || has(ua, "Mac OS X")) {
        os = "macOS";
    } else if (has(ua, "Linux")) {
        os = "Linux";
    }
    // Most browsers name the engines they build on as well: the most specific token first.
    struct browser_token {
        const char* token;
        const char* name;
    };
    static constexpr browser_token browsers[] = {
        {"EdgiOS/", "Edge"},       {"EdgA/", "Edge"},      {"Edg/", "Edge"},     {"OPR/", "Opera"},
        {"SamsungBrowser/", "Samsung Internet"},           {"FxiOS/", "Firefox"}, {"Firefox/", "Firefox"},
        {"CriOS/", "Chrome"},      {"Chrome/", "Chrome"},
    };
    std::string browser, version;
    for (const browser_token& b : browsers) {
        if (has(ua, b.token)) {
            browser = b.name;
            version = version_after(ua, b.token);
            break;
        }
    }
    if (browser.empty() && has(ua, "Safari/")) {
        browser = "Safari";
        version = version_after(ua, "Version/");
    } else if (browser.empty() && (os == "iPhone" || os == "iPad") && has(ua, "AppleWebKit/")) {
        browser = "Safari";  // a view inside an app: the same engine, without a version
    }
    std::string name;
    for (const std::string* part : {&os, &browser, &version}) {
        if (part->empty()) continue;
        if (!name.empty()) name += ' ';
        name += *part;
    }
    return name.empty() ? "unknown browser" : name;
}

std::string format_console_line(const console_line_entry& entry, bool colours) {
    std::string level = escape_control_bytes(entry.level);
    const char* colour = colours ? level_colour(entry.level) : nullptr;
    if (colour != nullptr) level = colour + level + "\x1b[0m";
    std::string line = time_text(entry.local_time) + " " + escape_control_bytes(entry.device) + " " + entry.client + " " +
                       escape_control_bytes(entry.page) + " " + level;
    std::vector<std::string> lines;
    for (size_t start = 0;;) {
        size_t end = entry.text.find('\n', start);
        lines.push_back(entry.text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (!lines[0].empty()) line += " " + escape_control_bytes(lines[0]);
    if (!entry.file.empty()) {
        std::string where = escape_control_bytes(entry.file);
        if (entry.line > 0) {
            where += ":" + std::to_string(entry.line);
            if (entry.column > 0) where += ":" + std::to_string(entry.column);
        }
        // A failed load names its address in the text already.
        if (entry.line > 0 || lines[0].find(entry.file) == std::string::npos) line += " (" + where + ")";
    }
    line += "\n";
    const size_t more = lines.size() - 1;
    for (size_t i = 1; i < lines.size() && i <= static_cast<size_t>(max_text_lines); ++i) {
        line += "    " + escape_control_bytes(lines[i]) + "\n";
    }
    if (more > static_cast<size_t>(max_text_lines)) {
        line += "    (" + std::to_string(more - max_text_lines) + " more lines)\n";
    }
    return line;
}

bool console_limiter::admit(uint32_t client, const std::string& device, int64_t now_ms,
                            std::vector<drop_report>* reports) {
    auto found = windows_.find(client);
    if (found == windows_.end()) {
        if (windows_.size() >= most_clients) {
            // Room for the newcomer: seconds that are over go first; failing that, the oldest.
            take_due(now_ms, reports);
            for (auto i = windows_.begin(); i != windows_.end();) {
                i = now_ms - i->second.start_ms >= 1000 ? windows_.erase(i) : std::next(i);
            }
            if (windows_.size() >= most_clients) {
                auto oldest = windows_.begin();
                for (auto i = windows_.begin(); i != windows_.end(); ++i) {
                    if (i->second.start_ms < oldest->second.start_ms) oldest = i;
                }
                if (oldest->second.dropped > 0) reports->push_back({oldest->first, oldest->second.device, oldest->second.dropped});
                windows_.erase(oldest);
            }
        }
        found = windows_.emplace(client, window{now_ms, 0, 0, device}).first;
    }
    window& w = found->second;
    if (now_ms - w.start_ms >= 1000) {
        if (w.dropped > 0) reports->push_back({client, w.device, w.dropped});
        w = window{now_ms, 0, 0, device};
    }
    w.device = device;
    if (w.shown < most_per_second) {
        ++w.shown;
        return true;
    }
    ++w.dropped;
    return false;
}

void console_limiter::take_due(int64_t now_ms, std::vector<drop_report>* reports) {
    for (auto& [client, w] : windows_) {
        if (w.dropped > 0 && (now_ms == INT64_MAX || now_ms - w.start_ms >= 1000)) {
            reports->push_back({client, w.device, w.dropped});
            w.dropped = 0;
        }
    }
}

int64_t console_limiter::next_due() const {
    int64_t due = -1;
    for (const auto& [client, w] : windows_) {
        if (w.dropped > 0 && (due < 0 || w.start_ms + 1000 < due)) due = w.start_ms + 1000;
    }
    return due;
}

std::string format_drop_line(const struct tm& local_time, const console_limiter::drop_report& report) {
    char address[20];
    ipv4_text(report.client, address, sizeof address);
    return time_text(local_time) + " " + escape_control_bytes(report.device) + " " + address + " (" +
           std::to_string(report.dropped) + " more console " + (report.dropped == 1 ? "line was" : "lines were") +
           " left out: at most " + std::to_string(console_limiter::most_per_second) + " a second are shown)\n";
}

namespace {

struct console_log_state {
    std::mutex lock;
    std::condition_variable changed;
    console_limiter limiter;
    bool stopping = false;
    bool colours = false;
    std::thread thread;
};

console_log_state* console_log = nullptr;

int64_t steady_now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

struct tm local_now() {
    struct tm local {};
    to_local_time(static_cast<int64_t>(std::time(nullptr)), &local);
    return local;
}

// Under the lock: the reports go to the printer in the order they were made.
void print_reports(const std::vector<console_limiter::drop_report>& reports) {
    if (reports.empty()) return;
    const struct tm local = local_now();
    for (const console_limiter::drop_report& report : reports) log_request_line(format_drop_line(local, report));
}

// Reports the counts of seconds that ended while their client sent nothing more.
void report_when_due() {
    std::unique_lock<std::mutex> guard(console_log->lock);
    while (!console_log->stopping) {
        int64_t due = console_log->limiter.next_due();
        if (due < 0) {
            console_log->changed.wait(guard);
            continue;
        }
        int64_t now = steady_now_ms();
        if (now < due) {
            console_log->changed.wait_for(guard, std::chrono::milliseconds(due - now));
            continue;
        }
        std::vector<console_limiter::drop_report> reports;
        console_log->limiter.take_due(now, &reports);
        print_reports(reports);
    }
    std::vector<console_limiter::drop_report> reports;
    console_log->limiter.take_due(INT64_MAX, &reports);
    print_reports(reports);
}

}  // namespace

void start_page_console_log(bool colours) {
    if (console_log != nullptr) return;
    console_log = new console_log_state;
    console_log->colours = colours;
    console_log->thread = std::thread(report_when_due);
}

void stop_page_console_log() {
    if (console_log == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(console_log->lock);
        console_log->stopping = true;
    }
    console_log->changed.notify_one();
    console_log->thread.join();
    delete console_log;
    console_log = nullptr;
}

void log_page_console(const connection* conn, const page_console_message* message) {
    if (console_log == nullptr || message == nullptr) return;
    const http_request* request = connection_request(conn);
    if (request == nullptr) return;
    std::string user_agent;
    for (int i = 0; i < request->header_count; ++i) {
        const char* name = request->headers[i].name;
        if (name != nullptr && std::strlen(name) == 10 && zelvio::engine::compare_nocase(name, "User-Agent") == 0) {
            user_agent = request->headers[i].value != nullptr ? request->headers[i].value : "";
            break;
        }
    }
    const std::string device = device_name(user_agent);
    std::vector<console_limiter::drop_report> reports;
    std::lock_guard<std::mutex> guard(console_log->lock);
    const bool first_drop_due = console_log->limiter.next_due() < 0;
    const bool shown = console_log->limiter.admit(request->peer_address, device, steady_now_ms(), &reports);
    print_reports(reports);
    if (shown) {
        console_line_entry entry;
        entry.local_time = local_now();
        entry.device = device;
        char address[20];
        ipv4_text(request->peer_address, address, sizeof address);
        entry.client = address;
        entry.page = message->page != nullptr ? message->page : "";
        entry.level = message->level != nullptr ? message->level : "";
        entry.file = message->file != nullptr ? message->file : "";
        entry.line = message->line;
        entry.column = message->column;
        entry.text = message->text != nullptr ? message->text : "";
        log_request_line(format_console_line(entry, console_log->colours));
    } else if (first_drop_due) {
        console_log->changed.notify_one();  // the reporter learns when its next report is due
    }
}
