// Where a program keeps its user's files (see user_files.h): the conventions as a plain rule.
#include "platform/user_files.h"

#include "platform/platform.h"

namespace zelvio {

std::string configuration_folder(const std::string& name, settings_convention convention,
                                 const std::function<std::string(const char*)>& environment) {
    if (convention == settings_convention::windows) {
        std::string base = environment("APPDATA");
        for (char& c : base) {
            if (c == '\\') c = '/';
        }
        return base.empty() ? "" : base + "/" + name;
    }
    std::string home = environment("HOME");
    if (home.empty() || home[0] != '/') home.clear();
    if (convention == settings_convention::macos) {
        return home.empty() ? "" : home + "/Library/Application Support/" + name;
    }
    const std::string config = environment("XDG_CONFIG_HOME");
    if (!config.empty() && config[0] == '/') return config + "/" + name;
    return home.empty() ? "" : home + "/.config/" + name;
}

std::string configuration_folder(const std::string& name) {
    return configuration_folder(name, system_settings_convention, environment_variable);
}

}  // namespace zelvio
