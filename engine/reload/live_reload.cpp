// The watcher thread: the platform's folder watch (or, past the system's limit of watches, a scan
// of modification times every second), the ignore rules, the coalescing, and the event log that
// pollers read their streams' events from.
#include "engine/reload/live_reload.h"

#include <chrono>
#include <cstring>
#include <map>
#include <new>

#include "engine/context.h"
#include "engine/file_access.h"
#include "engine/poller.h"
#include "engine/reload/change_coalescer.h"
#include "engine/request/hidden_names.h"
#include "engine/request/request.h"
#include "engine/security/digest_auth.h"
#include "platform/path_rules.h"

namespace zelvio::engine {

namespace {

// Pollers take events within a wake; a few more are kept for a poller that was busy.
constexpr size_t kept_events = 64;
constexpr int64_t scan_interval_ms = 1000;
// A stop is seen within this long.
constexpr int longest_watch_wait_ms = 200;
// How long a start waits for the watch to be in place.
constexpr int longest_watch_setup_ms = 5000;
// The scan keeps one record per file: a bound on its memory for a huge tree.
constexpr size_t most_scanned_entries = 200000;
constexpr int deepest_scanned_folder = 64;

struct scanned_file {
    int64_t modification_time;
    int64_t size;
};
using scan_map = std::map<std::string, scanned_file>;

std::string root_of(const server_context* ctx) {
    std::string root = option_value(ctx, DOCUMENT_ROOT) != nullptr ? option_value(ctx, DOCUMENT_ROOT) : ".";
    while (root.size() > 1 && is_path_separator(root.back())) root.pop_back();
    return root;
}

void scan_tree(const std::string& root, const std::string& relative, int depth, scan_map* out) {
    std::string full = relative.empty() ? root : root + "/" + relative;
    folder_reader* reader = open_folder(full.c_str());
    if (reader == nullptr) return;
    std::vector<std::string> folders;
    while (const char* name = read_folder(reader)) {
        // Password files are scanned too: no event names them, but the guards they set are followed.
        bool password_file = is_password_file_name(name);
        if ((is_dot_name(name) && !password_file) || out->size() >= most_scanned_entries) continue;
        std::string path = relative.empty() ? std::string(name) : relative + "/" + name;
        std::string entry_path = root + "/" + path;
        file_info info{};
        if (!folder_entry_status(reader, name, entry_path.c_str(), &info)) continue;
        if (info.is_directory) {
            if (!password_file) folders.push_back(path);
        } else {
            (*out)[path] = {info.modification_time, info.size};
        }
    }
    close_folder(reader);
    if (depth >= deepest_scanned_folder) return;
    for (const std::string& folder : folders) scan_tree(root, folder, depth + 1, out);
}

void compare_scans(const scan_map& before, const scan_map& now, std::vector<std::string>* changed) {
    for (const auto& [path, file] : now) {
        auto old = before.find(path);
        if (old == before.end() || old->second.modification_time != file.modification_time ||
            old->second.size != file.size) {
            changed->push_back(path);
        }
    }
    for (const auto& entry : before) {
        if (now.count(entry.first) == 0) changed->push_back(entry.first);
    }
}

// The file system as the guard memory asks about it, under the root.
folder_probe probe_of(server_context* ctx, const std::string& root) {
    folder_probe probe;
    auto full_of = [root](const std::string& relative) { return relative.empty() ? root : root + "/" + relative; };
    probe.status = [ctx, full_of](const std::string& relative, bool* is_folder) {
        file_info info{};
        if (!file_status(ctx->log_connection.get(), full_of(relative).c_str(), &info)) return false;
        *is_folder = info.is_directory != 0;
        return true;
    };
    probe.guard = [ctx, full_of](const std::string& relative) {
        std::string uri = "/" + relative;
        return guarding_password_file(ctx->log_connection.get(), uri.c_str(), full_of(relative).c_str());
    };
    // A walk over a large tree would otherwise look for password files all the way up from each folder.
    probe.guard_in = [ctx, full_of, guard = probe.guard](const std::string& folder, const std::string& parent_guard) {
        if (option_value(ctx, PROTECT_URI) != nullptr || option_value(ctx, GLOBAL_AUTH_FILE) != nullptr ||
            parent_guard.starts_with("unusable ")) {
            return guard(folder);
        }
        std::string full = full_of(folder);
        file_info info{};
        if (is_link(full.c_str()) || file_status(ctx->log_connection.get(), (full + "/" + password_file_name).c_str(), &info)) {
            return guard(folder);
        }
        return parent_guard;
    };
    probe.folders = [full_of](const std::string& folder, std::vector<std::string>* out) {
        std::string full = full_of(folder);
        folder_reader* reader = open_folder(full.c_str());
        if (reader == nullptr) return;
        while (const char* name = read_folder(reader)) {
            if (is_dot_name(name)) continue;  // not watched either
            std::string path = folder.empty() ? std::string(name) : folder + "/" + name;
            std::string entry_path = full + "/" + name;
            file_info info{};
            if (folder_entry_status(reader, name, entry_path.c_str(), &info) && info.is_directory) out->push_back(path);
        }
        close_folder(reader);
    };
    return probe;
}

void tell_console(server_context* ctx, const char* message) {
    log_server_error(ctx, "%s", message);
    if (ctx->hooks.on_notice != nullptr) ctx->hooks.on_notice(message);
}

constexpr char limit_notice[] =
    "Live reload: the system's limit of watched folders is reached; changes are found by scanning every "
    "second instead.";

void watch_thread(server_context* ctx) {
    live_reload* reload = ctx->reload;
    const std::string root = root_of(ctx);
    watch_start started = watch_start::failed;
    folder_watcher* watcher = start_folder_watch(root.c_str(), &started);
    bool told = false;
    auto fall_back = [&](bool limit) {
        if (limit && !told) tell_console(ctx, limit_notice);
        if (!limit) log_server_error(ctx, "live reload: cannot watch %s: scanning it every second", root.c_str());
        told = told || limit;
    };
    if (watcher == nullptr) fall_back(started == watch_start::limit_reached);

    scan_map last_scan;
    if (watcher == nullptr) scan_tree(root, "", 0, &last_scan);
    // Before the start goes on, so that a folder removed from then on is known.
    const folder_probe probe = probe_of(ctx, root);
    reload->guards.remember_tree(probe, "");
    {
        std::lock_guard<std::mutex> guard(reload->wait_lock);
        reload->watching = true;
    }
    reload->watching_changed.notify_all();
    int64_t next_scan = steady_milliseconds() + scan_interval_ms;
    change_coalescer coalescer;
    // Changed password files: their guards are looked at again once things are quiet, as changes
    // are published (a folder removed whole has lost its file by then, and keeps its guard).
    change_coalescer password_files;
    std::vector<std::string> paths;
    while (!reload->stopping) {
        int64_t now = steady_milliseconds();
        int64_t wait = coalescer.wait_ms(now);
        int64_t password_wait = password_files.wait_ms(now);
        if (wait < 0 || (password_wait >= 0 && password_wait < wait)) wait = password_wait;
        if (wait < 0 || wait > longest_watch_wait_ms) wait = longest_watch_wait_ms;
        paths.clear();
        if (watcher != nullptr) {
            watch_read result = read_folder_changes(watcher, static_cast<int>(wait), &paths);
            if (result != watch_read::going_on) {
                stop_folder_watch(watcher);
                watcher = nullptr;
                fall_back(result == watch_read::limit_reached);
                scan_tree(root, "", 0, &last_scan);
                next_scan = steady_milliseconds() + scan_interval_ms;
            }
        } else {
            if (next_scan - now < wait) wait = next_scan > now ? next_scan - now : 0;
            {
                std::unique_lock<std::mutex> guard(reload->wait_lock);
                reload->wake.wait_for(guard, std::chrono::milliseconds(wait), [reload] { return reload->stopping.load(); });
            }
            if (steady_milliseconds() >= next_scan) {
                scan_map scan;
                scan_tree(root, "", 0, &scan);
                compare_scans(last_scan, scan, &paths);
                last_scan.swap(scan);
                next_scan = steady_milliseconds() + scan_interval_ms;
            }
        }
        now = steady_milliseconds();
        for (const std::string& path : paths) {
            // Lost track of what changed: every folder is looked at again.
            if (path == "*" || last_name_is_password_file(path)) {
                reload->guards.note_password_file(path == "*" ? password_file_name : path);
                password_files.add(path, now);
            }
            if (!is_ignored_change(ctx, path)) coalescer.add(path, now);
        }
        if (coalescer.due(now)) {
            password_files.take();
            publish_changes(ctx, coalescer.take());
        } else if (password_files.due(now) && coalescer.wait_ms(now) < 0) {
            password_files.take();
            reload->guards.settle(probe);
        }
    }
    stop_folder_watch(watcher);
}

}  // namespace

bool set_up_live_reload(server_context* ctx) {
    const char* value = option_value(ctx, LIVE_RELOAD);
    if (value == nullptr || compare_nocase(value, "no") == 0) return true;
    if (compare_nocase(value, "yes") != 0) {
        log_server_error(ctx, "live_reload: %s: use yes or no", value);
        return false;
    }
    ctx->reload = new (std::nothrow) live_reload();
    return ctx->reload != nullptr;
}

bool start_live_reload(server_context* ctx) {
    if (ctx->reload == nullptr) return true;
    try {
        ctx->reload->thread = std::thread(watch_thread, ctx);
    } catch (...) {
        // The pollers look at the record: it goes with the server, which the caller stops.
        log_server_error(ctx, "%s", "cannot start the live reload thread");
        return false;
    }
    // A change made once the server has started is heard: the start waits for the watch to be in
    // place, for a while at most, since a huge tree takes long to watch or scan.
    live_reload* reload = ctx->reload;
    std::unique_lock<std::mutex> guard(reload->wait_lock);
    reload->watching_changed.wait_for(guard, std::chrono::milliseconds(longest_watch_setup_ms),
                                      [reload] { return reload->watching; });
    return true;
}

void stop_live_reload(server_context* ctx) {
    live_reload* reload = ctx->reload;
    if (reload == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(reload->wait_lock);
        reload->stopping = true;
    }
    reload->wake.notify_all();
    if (reload->thread.joinable()) reload->thread.join();
}

void publish_changes(server_context* ctx, const std::vector<std::string>& relative_paths) {
    live_reload* reload = ctx->reload;
    if (reload == nullptr || relative_paths.empty()) return;
    const std::string root = root_of(ctx);
    const folder_probe probe = probe_of(ctx, root);
    reload->guards.settle(probe);
    change_event event;
    bool unknown = false;  // a "*" is in the event
    for (const std::string& relative : relative_paths) {
        changed_path changed;
        // A path gone with a folder whose guard is not known is named to nobody: "*" says only
        // that something changed.
        if (relative == "*" || !reload->guards.guard_for(probe, relative, &changed.guard)) {
            if (unknown) continue;
            unknown = true;
            changed.uri.assign(1, '*');
            changed.guard.clear();
        } else {
            std::string uri = "/" + relative;
            std::vector<char> encoded(uri.size() * 3 + 1);
            percent_encode_path(uri.c_str(), encoded.data(), encoded.size());
            changed.uri = encoded.data();
        }
        event.paths.push_back(std::move(changed));
    }
    {
        std::lock_guard<std::mutex> guard(reload->lock);
        event.number = reload->published + 1;
        reload->recent.push_back(std::move(event));
        while (reload->recent.size() > kept_events) reload->recent.pop_front();
        reload->published = reload->published + 1;
    }
    for (poller* p : ctx->pollers) poller_wake(p->backend);
}

bool take_stream_news(server_context* ctx, uint64_t* seen, int64_t now, int64_t* next_ping, stream_news* out) {
    live_reload* reload = ctx->reload;
    out->events.clear();
    out->ping = false;
    if (*next_ping == 0) *next_ping = now + stream_ping_ms;
    if (now >= *next_ping) {
        out->ping = true;
        *next_ping = now + stream_ping_ms;
    }
    if (reload->published != *seen) {
        std::lock_guard<std::mutex> guard(reload->lock);
        for (const change_event& event : reload->recent) {
            if (event.number > *seen) out->events.push_back(event);
        }
        *seen = reload->published;
    }
    return out->ping || !out->events.empty();
}

bool is_ignored_change(const server_context* ctx, const std::string& relative) {
    if (relative == "*") return false;
    if (relative.empty()) return true;
    // Hidden names anywhere on the way: editors' swap and backup files, ".git", ".htpasswd".
    if (has_dot_name(relative)) return true;
    std::string full = root_of(ctx) + "/" + relative;
    if (is_hidden_path(ctx->log_connection.get(), full.c_str())) return true;
    for (option_index log : {ERROR_LOG_FILE, ACCESS_LOG_FILE}) {
        const char* file = option_value(ctx, log);
        if (file == nullptr || *file == '\0') continue;
        if (full == file) return true;
        char real_file[max_path_length];
        char real_full[max_path_length];
        if (real_path(file, real_file, sizeof real_file) && real_path(full.c_str(), real_full, sizeof real_full) &&
            std::strcmp(real_file, real_full) == 0) {
            return true;
        }
    }
    return false;
}

std::string change_event_text(const change_event& event, const std::string& guard) {
    std::string lines;
    for (const changed_path& path : event.paths) {
        if (!path.guard.empty() && path.guard != guard) continue;
        lines += "data: " + path.uri + "\n";
    }
    if (lines.empty()) return lines;
    return "event: change\n" + lines + "\n";
}

}  // namespace zelvio::engine
