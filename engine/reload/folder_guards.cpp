// The watcher's memory of the guard of each folder, and the guard a change is named with.
#include "engine/reload/folder_guards.h"

#include <algorithm>

namespace zelvio::engine {

namespace {

std::string parent_of(const std::string& relative) {
    size_t slash = relative.rfind('/');
    return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

// Whether folder lies at or below top ("" is the root, above everything).
bool at_or_below(const std::string& folder, const std::string& top) {
    if (top.empty()) return true;
    return folder.size() >= top.size() && folder.compare(0, top.size(), top) == 0 &&
           (folder.size() == top.size() || folder[top.size()] == '/');
}

// Guards that the path alone decides (protect_uri, global_auth_file, a name too long to look
// for): nothing on the disk changes them.
bool decided_by_the_path(const std::string& guard) {
    return guard.starts_with("protect_uri ") || guard.starts_with("global ") || guard.starts_with("unusable ");
}

}  // namespace

void folder_guards::remember(const std::string& folder, const std::string& guard) {
    auto known = folders_.find(folder);
    if (known == folders_.end() && folders_.size() >= most_folders) return;
    auto same = std::find(guards_.begin(), guards_.end(), guard);
    uint32_t index = static_cast<uint32_t>(same - guards_.begin());
    if (same == guards_.end()) guards_.push_back(guard);
    if (known == folders_.end()) {
        folders_.emplace(folder, record{index});
    } else if (known->second.guard != index) {
        known->second.guard = index;
        known->second.mixed = true;
    }
}

void folder_guards::remember_below(const folder_probe& probe, const std::string& folder, const std::string& guard,
                                   int depth) {
    remember(folder, guard);
    if (depth >= deepest_folder || folders_.size() >= most_folders) return;
    std::vector<std::string> below;
    probe.folders(folder, &below);
    for (const std::string& sub : below) {
        remember_below(probe, sub, probe.guard_in ? probe.guard_in(sub, guard) : probe.guard(sub), depth + 1);
    }
}

void folder_guards::remember_tree(const folder_probe& probe, const std::string& folder) {
    int depth = folder.empty() ? 0 : static_cast<int>(std::count(folder.begin(), folder.end(), '/')) + 1;
    remember_below(probe, folder, probe.guard(folder), depth);
}

void folder_guards::note_password_file(const std::string& relative) { noted_.insert(parent_of(relative)); }

void folder_guards::settle(const folder_probe& probe) {
    for (const std::string& top : noted_) {
        bool is_folder = false;
        // A folder that went with its password file keeps what it had.
        if (!probe.status(top, &is_folder) || !is_folder) continue;
        if (folders_.count(top) == 0) remember(top, probe.guard(top));
        // Names that begin with top's text sort together ("a", "a b", "a/x"); those below it are among them.
        for (auto it = folders_.lower_bound(top); it != folders_.end() && it->first.starts_with(top); ++it) {
            if (!at_or_below(it->first, top)) continue;
            bool sub_is_folder = false;
            if (!probe.status(it->first, &sub_is_folder) || !sub_is_folder) continue;
            remember(it->first, probe.guard(it->first));
        }
    }
    noted_.clear();
}

bool folder_guards::guard_for(const folder_probe& probe, const std::string& relative, std::string* guard) {
    *guard = probe.guard(relative);
    bool is_folder = false;
    if (probe.status(relative, &is_folder)) {
        // There now: its guard is the one the login check finds. Its folder is remembered (a new
        // folder with all below it) for the day it goes.
        if (is_folder) {
            if (folders_.count(relative) == 0) {
                remember_tree(probe, relative);
            } else {
                remember(relative, *guard);
            }
        } else {
            std::string folder = parent_of(relative);
            remember(folder, probe.guard(folder));
        }
        return true;
    }
    if (decided_by_the_path(*guard)) return true;
    // Gone: the guard of the folder it lay in, as remembered.
    std::string folder = parent_of(relative);
    auto known = folders_.find(folder);
    if (known == folders_.end() || known->second.mixed) return false;
    const std::string& remembered = guards_[known->second.guard];
    bool folder_is_folder = false;
    if (probe.status(folder, &folder_is_folder) && probe.guard(folder) != remembered) return false;
    *guard = remembered;
    return true;
}

}  // namespace zelvio::engine
