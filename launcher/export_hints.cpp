// Game exports found by their files: a Godot web export is NAME.pck beside a .wasm and an HTML page
// that loads the engine's script; a Unity build has a loader script beside its .br parts.
#include "launcher/export_hints.h"

#include <string_view>

#include "engine/text.h"
#include "launcher/console_text.h"
#include "platform/path_rules.h"
#include "platform/platform.h"

using namespace zelvio;
using zelvio::engine::ends_with_nocase;

namespace {

// Exports lie at the root or a few folders below; deeper trees are assets, not exports.
constexpr int deepest_folder = 4;
constexpr int most_folders = 4000;
// A panorama's tiles can fill hundreds of thousands of entries: the whole search reads no more than
// this many (about a tenth of a second).
constexpr int most_entries = 50000;
// A Godot export's page is a few kilobytes; its script tag is near the top.
constexpr size_t page_read_size = 65536;
constexpr size_t most_hints_per_kind = 3;

// A name that is only the ending names no such file.
bool ends_with(std::string_view name, std::string_view ending) {
    return name.size() > ending.size() && ends_with_nocase(name, ending);
}

std::string read_start(const std::string& path) {
    file_info info{};
    if (!platform_open_for_reading(path.c_str(), &info)) return {};
    std::string text(page_read_size, '\0');
    int64_t n = read_at(info.descriptor, text.data(), text.size(), 0);
    close_descriptor(info.descriptor);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
}

struct folder_names {
    std::vector<std::string> files;
    std::vector<std::string> folders;
};

folder_names read_names(const std::string& folder, int* entries_left) {
    folder_names names;
    folder_reader* reader = open_folder(folder.c_str());
    if (reader == nullptr) return names;
    while (const char* name = read_folder(reader)) {
        if (--*entries_left < 0) break;
        std::string_view text = name;
        // Dot folders (.git) and installed packages hold no export of the author's.
        if (text.empty() || text[0] == '.' || text == "node_modules") continue;
        const std::string path = folder + "/" + name;
        file_info info{};
        if (!folder_entry_status(reader, name, path.c_str(), &info)) continue;
        (info.is_directory ? names.folders : names.files).emplace_back(name);
    }
    close_folder(reader);
    return names;
}

bool has_file(const folder_names& names, const std::string& wanted) {
    for (const std::string& name : names.files) {
        if (name == wanted) return true;
    }
    return false;
}

// A page that loads NAME.js, where NAME.wasm lies beside it: the engine's script.
bool is_godot_export(const std::string& folder, const folder_names& names) {
    bool has_pack = false;
    for (const std::string& name : names.files) has_pack = has_pack || ends_with(name, ".pck");
    if (!has_pack) return false;
    for (const std::string& page : names.files) {
        if (!ends_with(page, ".html") && !ends_with(page, ".htm")) continue;
        const std::string text = read_start(folder + "/" + page);
        for (const std::string& module : names.files) {
            if (!ends_with(module, ".wasm")) continue;
            const std::string script = module.substr(0, module.size() - 5) + ".js";
            if (!has_file(names, script)) continue;
            for (const char quote : {'"', '\''}) {
                if (text.find(std::string("src=") + quote + script + quote) != std::string::npos) return true;
            }
        }
    }
    return false;
}

bool is_brotli_unity_build(const folder_names& names) {
    bool loader = false;
    bool brotli = false;
    for (const std::string& name : names.files) {
        loader = loader || ends_with(name, ".loader.js");
        brotli = brotli || ends_with(name, ".wasm.br") || ends_with(name, ".framework.js.br") ||
                 ends_with(name, ".data.br");
    }
    return loader && brotli;
}

}  // namespace

std::vector<std::string> export_hint_lines(const export_hint_request& request) {
    std::string root = request.root;
    while (root.size() > 1 && is_path_separator(root.back())) root.pop_back();
    std::vector<std::string> godot;
    std::vector<std::string> unity;
    struct pending_folder {
        std::string path;
        int depth;
    };
    std::vector<pending_folder> queue{{root, 0}};
    int entries_left = most_entries;
    // Breadth first: the folders nearest the root are the likeliest exports.
    for (size_t next = 0; next < queue.size() && entries_left > 0; ++next) {
        const pending_folder folder = queue[next];
        const folder_names names = read_names(folder.path, &entries_left);
        if (!request.isolation_given && godot.size() < most_hints_per_kind && is_godot_export(folder.path, names)) {
            godot.push_back(folder.path);
        }
        if (!request.https && unity.size() < most_hints_per_kind && is_brotli_unity_build(names)) {
            unity.push_back(folder.path);
        }
        if (folder.depth >= deepest_folder) continue;
        for (const std::string& name : names.folders) {
            if (queue.size() >= static_cast<size_t>(most_folders)) break;
            queue.push_back({folder.path + "/" + name, folder.depth + 1});
        }
    }
    std::vector<std::string> lines;
    for (const std::string& folder : godot) {
        lines.push_back("Godot web export in " + shown_path(folder) +
                        ": it runs with -isolation=true (cross-origin isolation)\n");
    }
    for (const std::string& folder : unity) {
        lines.push_back("Unity build with Brotli files in " + shown_path(folder) +
                        ": some browsers take Brotli only over HTTPS, which -cert=auto serves\n");
    }
    return lines;
}
