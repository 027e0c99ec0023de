// The folder watcher on macOS and the BSDs: kqueue vnode events on every folder and file of the
// tree. A folder's event (an entry added, removed or renamed) makes it be read again for new entries.
#include <dirent.h>
#include <fcntl.h>
#include <sys/event.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "platform/path_rules.h"
#include "platform/platform.h"

#ifndef O_EVTONLY
#define O_EVTONLY O_RDONLY
#endif

namespace zelvio {

struct folder_watcher {
    int queue = -1;
    std::string root;
    std::map<int, std::string> watched;        // descriptor -> path relative to the root
    std::map<std::string, int> by_path;
    std::map<int, bool> is_folder;
    bool limit_reached = false;
};

namespace {

constexpr int deepest_folder = 64;

std::string joined(const std::string& folder, const char* name) {
    return folder.empty() ? std::string(name) : folder + "/" + name;
}

void forget(folder_watcher* w, int fd) {
    auto found = w->watched.find(fd);
    if (found == w->watched.end()) return;
    w->by_path.erase(found->second);
    w->watched.erase(found);
    w->is_folder.erase(fd);
    close(fd);  // closing removes its events from the queue
}

// Watches one path (already watched paths are left as they are). False once descriptors run out.
bool watch_path(folder_watcher* w, const std::string& relative, bool folder) {
    if (w->by_path.count(relative) != 0) return true;
    std::string full = relative.empty() ? w->root : w->root + "/" + relative;
    int fd = open(full.c_str(), O_EVTONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) {
            w->limit_reached = true;
            return false;
        }
        return true;
    }
    struct kevent change;
    EV_SET(&change, fd, EVFILT_VNODE, EV_ADD | EV_CLEAR,
           NOTE_WRITE | NOTE_EXTEND | NOTE_DELETE | NOTE_RENAME | NOTE_REVOKE, 0, nullptr);
    if (kevent(w->queue, &change, 1, nullptr, 0, nullptr) != 0) {
        close(fd);
        return true;
    }
    w->watched[fd] = relative;
    w->by_path[relative] = fd;
    w->is_folder[fd] = folder;
    return true;
}

// Watches the folder's entries that are not watched yet, and whole new folders below it; the
// paths newly watched (other than at the start) are changes in themselves.
bool watch_entries(folder_watcher* w, const std::string& relative, int depth, std::vector<std::string>* added) {
    std::string full = relative.empty() ? w->root : w->root + "/" + relative;
    DIR* dir = opendir(full.c_str());
    if (dir == nullptr) return true;
    std::vector<std::pair<std::string, bool>> entries;
    while (dirent* entry = readdir(dir)) {
        if (is_dot_name(entry->d_name)) continue;  // hidden names are not watched
        entries.emplace_back(entry->d_name, entry->d_type == DT_DIR);
    }
    closedir(dir);
    for (const auto& [name, folder] : entries) {
        std::string path = joined(relative, name.c_str());
        bool known = w->by_path.count(path) != 0;
        if (!watch_path(w, path, folder)) return false;
        if (known) continue;
        if (added != nullptr) added->push_back(path);
        if (folder && depth < deepest_folder && !watch_entries(w, path, depth + 1, added)) return false;
    }
    return true;
}

}  // namespace

folder_watcher* start_folder_watch(const char* root, watch_start* result) {
    *result = watch_start::failed;
    auto* w = new folder_watcher();
    w->root = root;
    while (w->root.size() > 1 && w->root.back() == '/') w->root.pop_back();
    w->queue = kqueue();
    if (w->queue < 0 || !watch_path(w, "", true) || w->watched.empty() || !watch_entries(w, "", 0, nullptr)) {
        *result = w->limit_reached ? watch_start::limit_reached : watch_start::failed;
        stop_folder_watch(w);
        return nullptr;
    }
    *result = watch_start::ok;
    return w;
}

watch_read read_folder_changes(folder_watcher* w, int milliseconds, std::vector<std::string>* paths) {
    struct kevent events[64];
    timespec wait{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
    int n = kevent(w->queue, nullptr, 0, events, 64, milliseconds < 0 ? nullptr : &wait);
    if (n < 0) return errno == EINTR ? watch_read::going_on : watch_read::failed;
    std::vector<std::string> folders;
    for (int i = 0; i < n; ++i) {
        int fd = static_cast<int>(events[i].ident);
        auto found = w->watched.find(fd);
        if (found == w->watched.end()) continue;
        std::string path = found->second;
        bool folder = w->is_folder[fd];
        if (events[i].fflags & (NOTE_DELETE | NOTE_RENAME | NOTE_REVOKE)) {
            if (!path.empty()) paths->push_back(path);
            forget(w, fd);
            continue;
        }
        if (folder) {
            folders.push_back(path);
        } else {
            paths->push_back(path);
        }
    }
    for (const std::string& folder : folders) {
        if (!watch_entries(w, folder, 1, paths)) return watch_read::limit_reached;
    }
    return w->limit_reached ? watch_read::limit_reached : watch_read::going_on;
}

void stop_folder_watch(folder_watcher* w) {
    if (w == nullptr) return;
    for (const auto& entry : w->watched) close(entry.first);
    if (w->queue >= 0) close(w->queue);
    delete w;
}

}  // namespace zelvio
