// The guard memory of live reload on a tree kept in memory: what a removed path is named with.
#include "engine/reload/folder_guards.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

using namespace zelvio::engine;

namespace {

std::string parent_of(const std::string& relative) {
    size_t slash = relative.rfind('/');
    return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

// Paths that exist (true: a folder) and the folders that hold a password file; the guard of a path
// is found as the login check finds it: from the path's folder (the path itself when it is a
// folder) up to the root, among folders that exist.
struct fake_tree {
    std::map<std::string, bool> paths = {{"", true}};
    std::set<std::string> protected_folders;
    std::string protect_uri_prefix;  // a guard the path alone decides

    folder_probe probe() {
        folder_probe p;
        p.status = [this](const std::string& relative, bool* is_folder) {
            auto it = paths.find(relative);
            if (it == paths.end()) return false;
            *is_folder = it->second;
            return true;
        };
        p.guard = [this](const std::string& relative) -> std::string {
            if (!protect_uri_prefix.empty() && relative.starts_with(protect_uri_prefix)) return "protect_uri /pw";
            auto it = paths.find(relative);
            std::string folder = it != paths.end() && it->second ? relative : parent_of(relative);
            for (;;) {
                if (paths.count(folder) != 0 && protected_folders.count(folder) != 0) return folder + "/.htpasswd";
                if (folder.empty()) return "";
                folder = parent_of(folder);
            }
        };
        p.folders = [this](const std::string& folder, std::vector<std::string>* out) {
            for (const auto& [path, is_folder] : paths) {
                if (is_folder && !path.empty() && parent_of(path) == folder) out->push_back(path);
            }
        };
        return p;
    }
    void remove_below(const std::string& top) {
        for (auto it = paths.begin(); it != paths.end();) {
            bool below = it->first == top || it->first.starts_with(top + "/");
            it = below ? paths.erase(it) : std::next(it);
        }
    }
};

// What guard_for says: the guard, or "*" when the path may be named to nobody.
std::string named(folder_guards& guards, const folder_probe& probe, const std::string& relative) {
    std::string guard;
    return guards.guard_for(probe, relative, &guard) ? guard : "*";
}

TEST(folder_guards, a_removed_protected_folder_keeps_its_guard) {
    fake_tree tree;
    tree.paths = {{"", true}, {"p", true}, {"p/d", true}, {"p/x.txt", false}, {"p/d/y.txt", false}, {"open", true}};
    tree.protected_folders = {"p"};
    folder_probe probe = tree.probe();
    folder_guards guards;
    guards.remember_tree(probe, "");

    tree.remove_below("p");  // rm -rf: the password file goes with it
    guards.note_password_file("p/.htpasswd");
    guards.settle(probe);
    EXPECT_EQ(named(guards, probe, "p/x.txt"), "p/.htpasswd");
    EXPECT_EQ(named(guards, probe, "p/d/y.txt"), "p/.htpasswd");
    EXPECT_EQ(named(guards, probe, "p/d"), "p/.htpasswd");
    EXPECT_EQ(named(guards, probe, "p"), "");  // its name stood in the open root
    EXPECT_EQ(named(guards, probe, "never/seen.txt"), "*");
}

TEST(folder_guards, a_folder_whose_guard_changed_names_removed_files_to_nobody) {
    fake_tree tree;
    tree.paths = {{"", true}, {"p", true}, {"p/a.txt", false}, {"q", true}, {"q/b.txt", false}};
    tree.protected_folders = {"p"};
    folder_probe probe = tree.probe();
    folder_guards guards;
    guards.remember_tree(probe, "");

    // The password file is removed and the folder stays: was a removed file protected or not?
    tree.protected_folders.clear();
    guards.note_password_file("p/.htpasswd");
    guards.settle(probe);
    tree.paths.erase("p/a.txt");
    EXPECT_EQ(named(guards, probe, "p/a.txt"), "*");
    tree.paths["p/new.txt"] = false;
    EXPECT_EQ(named(guards, probe, "p/new.txt"), "");  // there now: open

    // A change of guard no event told of (a scan that missed it): the folder says otherwise now.
    tree.protected_folders = {"q"};
    tree.paths.erase("q/b.txt");
    EXPECT_EQ(named(guards, probe, "q/b.txt"), "*");
}

TEST(folder_guards, folders_that_appear_later_and_guards_the_path_decides) {
    fake_tree tree;
    folder_probe probe = tree.probe();
    folder_guards guards;
    guards.remember_tree(probe, "");

    tree.paths = {{"", true}, {"n", true}, {"n/s", true}, {"n/s/t.txt", false}};
    tree.protected_folders = {"n"};
    EXPECT_EQ(named(guards, probe, "n"), "n/.htpasswd");  // a new folder, remembered with all below it
    tree.remove_below("n");
    EXPECT_EQ(named(guards, probe, "n/s/t.txt"), "n/.htpasswd");

    tree.protect_uri_prefix = "guarded";
    EXPECT_EQ(named(guards, probe, "guarded/gone/x.txt"), "protect_uri /pw");
}

}  // namespace
