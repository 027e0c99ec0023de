// Which password file guarded each watched folder. Once a folder is gone no file is left to say
// who may hear of what lay in it, so the watcher remembers it while the folder is there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace zelvio::engine {

// What the file system says now, about paths relative to the root ("" is the root itself).
struct folder_probe {
    // Whether the path exists, and whether it is a folder.
    std::function<bool(const std::string& relative, bool* is_folder)> status;
    // The guard of the path as the login check finds it now (guarding_password_file).
    std::function<std::string(const std::string& relative)> guard;
    // The guard of a folder whose parent's guard is known: the same, unless something of the
    // folder's own changes it (a password file, a link). Empty: guard is asked.
    std::function<std::string(const std::string& folder, const std::string& parent_guard)> guard_in;
    // The folders in a folder (their relative paths), hidden ones left out.
    std::function<void(const std::string& folder, std::vector<std::string>* folders)> folders;
};

class folder_guards {
public:
    // A bound on the memory for a huge tree; a folder beyond it is not remembered.
    static constexpr size_t most_folders = 200000;
    static constexpr int deepest_folder = 64;

    // Remembers the guards of folder and every folder below it, as they are now.
    void remember_tree(const folder_probe& probe, const std::string& folder);
    // A password file changed (relative path of the file); taken into account by settle.
    void note_password_file(const std::string& relative);
    // Looks again at the folders below each noted one that still exist. A folder whose guard
    // changed no longer knows under which guard a file removed from it lay.
    void settle(const folder_probe& probe);
    // The guard to name a changed path with, and for a path that is there, remembering its folder.
    // False when it cannot be told (the path is gone, and its folder is gone unknown or changed
    // guard): such a change is named only as "*".
    bool guard_for(const folder_probe& probe, const std::string& relative, std::string* guard);

private:
    struct record {
        uint32_t guard;      // in guards_
        bool mixed = false;  // it has had more than one guard
    };
    void remember(const std::string& folder, const std::string& guard);
    void remember_below(const folder_probe& probe, const std::string& folder, const std::string& guard, int depth);

    std::map<std::string, record> folders_;
    std::vector<std::string> guards_;  // each distinct guard once: most folders share a few
    std::set<std::string> noted_;      // folders whose password file changed, until settled
};

}  // namespace zelvio::engine
