// Where each system's conventions put a program's settings folder, from the environment it is given.
#include "platform/user_files.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace zelvio;

namespace {

// Runs a table of environments through configuration_folder and compares the whole returned path,
// so a row fixes both which variable wins and how the program name is appended. An empty expected
// text means no folder can be named: the variable the convention reads is absent or, in the xdg
// and macos rows, holds a relative path.
TEST(user_files, configuration_folder_of_each_convention) {
    using environment = std::map<std::string, std::string>;
    struct row {
        settings_convention convention;
        environment variables;
        const char* expected;
    };
    const row rows[] = {
        {settings_convention::xdg, {{"HOME", "/home/anna"}}, "/home/anna/.config/zts"},
        {settings_convention::xdg, {{"HOME", "/home/anna"}, {"XDG_CONFIG_HOME", "/srv/conf"}}, "/srv/conf/zts"},
        {settings_convention::xdg, {{"XDG_CONFIG_HOME", "/srv/conf"}}, "/srv/conf/zts"},
        // Relative values are ignored.
        {settings_convention::xdg, {{"HOME", "/home/anna"}, {"XDG_CONFIG_HOME", "conf"}}, "/home/anna/.config/zts"},
        {settings_convention::xdg, {{"HOME", "anna"}}, ""},
        {settings_convention::xdg, {}, ""},
        {settings_convention::macos, {{"HOME", "/Users/anna"}, {"XDG_CONFIG_HOME", "/srv/conf"}},
         "/Users/anna/Library/Application Support/zts"},
        {settings_convention::macos, {{"HOME", "Users/anna"}}, ""},
        {settings_convention::macos, {}, ""},
        {settings_convention::windows, {{"APPDATA", "C:\\Users\\anna\\AppData\\Roaming"}, {"HOME", "/home/anna"}},
         "C:/Users/anna/AppData/Roaming/zts"},
        {settings_convention::windows, {{"APPDATA", "C:\\Users\\Ren\xC3\xA9\\AppData\\Roaming"}},
         "C:/Users/Ren\xC3\xA9/AppData/Roaming/zts"},
        {settings_convention::windows, {{"HOME", "/home/anna"}, {"XDG_CONFIG_HOME", "/srv/conf"}}, ""},
    };
    for (const row& r : rows) {
        // Takes the place of the process environment. A name the row does not list gives an empty
        // string, so the function under test sees unset and empty alike.
        const auto lookup = [&r](const char* name) {
            auto found = r.variables.find(name);
            return found != r.variables.end() ? found->second : std::string();
        };
        // The index is the distance of r from the start of the array, so a failure names its row,
        // counted from 0.
        EXPECT_EQ(configuration_folder("zts", r.convention, lookup), r.expected) << "row " << (&r - rows);
    }
}

}  // namespace
