// The folder watcher on Linux: one inotify watch per folder, added for every folder that appears.
#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/path_rules.h"
#include "platform/platform.h"

namespace zelvio {

struct folder_watcher {
    int fd = -1;
    std::string root;
    std::unordered_map<int, std::string> folders;  // watch descriptor -> folder relative to the root
    bool limit_reached = false;
};

namespace {

// Writes, creations, removals and renames; a chmod alone is no change of content.
constexpr uint32_t watched_events =
    IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR;
// Bounds the walk of a deep or looping tree of links.
constexpr int deepest_folder = 64;

std::string joined(const std::string& folder, const char* name) {
    return folder.empty() ? std::string(name) : folder + "/" + name;
}

// Watches the folder and, below it, every folder that is not hidden. Entries found in a folder that
// has just appeared go to `found`: they may have been written before its watch existed. False once
// the system's limit of watches is reached.
bool watch_tree(folder_watcher* w, const std::string& relative, int depth, std::vector<std::string>* found) {
    std::string full = relative.empty() ? w->root : w->root + "/" + relative;
    int wd = inotify_add_watch(w->fd, full.c_str(), watched_events);
    if (wd < 0) {
        if (errno == ENOSPC) {
            w->limit_reached = true;
            return false;
        }
        return true;  // gone already, or not a folder: nothing to watch
    }
    w->folders[wd] = relative;
    if (depth >= deepest_folder) return true;
    DIR* dir = opendir(full.c_str());
    if (dir == nullptr) return true;
    std::vector<std::string> below;
    while (dirent* entry = readdir(dir)) {
        if (is_dot_name(entry->d_name)) continue;  // hidden names are not watched
        if (found != nullptr) found->push_back(joined(relative, entry->d_name));
        if (entry->d_type == DT_DIR) below.push_back(entry->d_name);
    }
    closedir(dir);
    for (const std::string& name : below) {
        if (!watch_tree(w, joined(relative, name.c_str()), depth + 1, found)) return false;
    }
    return true;
}

}  // namespace

folder_watcher* start_folder_watch(const char* root, watch_start* result) {
    *result = watch_start::failed;
    auto* w = new folder_watcher();
    w->root = root;
    while (w->root.size() > 1 && w->root.back() == '/') w->root.pop_back();
    w->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (w->fd < 0) {
        if (errno == EMFILE) *result = watch_start::limit_reached;  // the limit of inotify instances
        delete w;
        return nullptr;
    }
    if (!watch_tree(w, "", 0, nullptr) || w->folders.empty()) {
        *result = w->limit_reached ? watch_start::limit_reached : watch_start::failed;
        stop_folder_watch(w);
        return nullptr;
    }
    *result = watch_start::ok;
    return w;
}

watch_read read_folder_changes(folder_watcher* w, int milliseconds, std::vector<std::string>* paths) {
    pollfd entry{w->fd, POLLIN, 0};
    int ready = poll(&entry, 1, milliseconds);
    if (ready < 0) return errno == EINTR ? watch_read::going_on : watch_read::failed;
    if (ready == 0) return watch_read::going_on;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        ssize_t n = read(w->fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) break;
            return watch_read::failed;
        }
        if (n == 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                paths->push_back("*");
                continue;
            }
            auto folder = w->folders.find(event->wd);
            if (event->mask & IN_IGNORED) {
                if (folder != w->folders.end()) w->folders.erase(folder);
                continue;
            }
            if (folder == w->folders.end()) continue;
            if (event->len == 0 || event->name[0] == '\0') continue;  // the folder itself went
            std::string path = joined(folder->second, event->name);
            paths->push_back(path);
            if ((event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO)) && !is_dot_name(event->name)) {
                if (!watch_tree(w, path, 1, paths)) return watch_read::limit_reached;
            }
        }
    }
    return w->limit_reached ? watch_read::limit_reached : watch_read::going_on;
}

void stop_folder_watch(folder_watcher* w) {
    if (w == nullptr) return;
    if (w->fd >= 0) close(w->fd);
    delete w;
}

}  // namespace zelvio
