// The Windows launcher's own texts: version and default open command, the "Local folder" line
// in the console's code page, and paths as Windows writes them.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "launcher/command_line.h"
#include "launcher/console_text.h"
#include "platform/console.h"

using zelvio::text_in_code_page;

namespace {

TEST(windows_launcher, version_and_open_command) {
    EXPECT_STREQ(program_version, "1.21");
    EXPECT_STREQ(default_open_command, "start");
    EXPECT_EQ(help_text().rfind("\nzelvio Testing Server 1.21\n\n", 0), 0u);
    launcher_settings settings;
    EXPECT_EQ(settings.open_command, "start");
    // The module path uses backslashes; the folder keeps its final one.
    EXPECT_EQ(program_folder("C:\\Tours\\zelviotestingserver.exe"), "C:\\Tours\\");
    EXPECT_EQ(program_folder("C:\\zelviotestingserver.exe"), "C:\\");
}

TEST(windows_launcher, local_folder_in_the_console_code_page) {
    struct row {
        unsigned code_page;
        std::string utf8;
        std::string shown;
    };
    const row rows[] = {
        {1252, "C:\\Tours\\", "C:\\Tours\\"},
        {1252, "C:\\Caf\xC3\xA9\\", "C:\\Caf\xE9\\"},
        {850, "C:\\Caf\xC3\xA9\\", "C:\\Caf\x82\\"},
        {437, "C:\\\xE6\x97\xA5\xE6\x9C\xAC\\", "C:\\??\\"},       // not in the code page
        {1252, "C:\\\xF0\x9F\x98\x80\\", "C:\\??\\"},              // a pair of UTF-16 units
        {1252, "C:\\bad\xFF\\", "C:\\bad?\\"},                     // not UTF-8
        {65001, "C:\\Caf\xC3\xA9\\", "C:\\Caf\xC3\xA9\\"},         // a UTF-8 console
        {932, "C:\\\xE6\x97\xA5\xE6\x9C\xAC\\", "C:\\\x93\xfa\x96\x7b\\"},
        {1252, "", ""},
    };
    for (const row& r : rows) {
        EXPECT_EQ(text_in_code_page(r.utf8, r.code_page), r.shown) << r.code_page << " " << r.utf8;
    }
    // Code pages that take no replacement character, and one that does not exist.
    EXPECT_FALSE(text_in_code_page("C:\\Caf\xC3\xA9\\", 50220).empty());
    EXPECT_FALSE(text_in_code_page("C:\\Caf\xC3\xA9\\", 65000).empty());
    EXPECT_EQ(text_in_code_page("C:\\Caf\xC3\xA9\\", 12345), "C:\\Caf??\\");
    // Whatever the console's code page, ASCII stays as it is.
    EXPECT_EQ(to_console_text("C:\\Tours\\"), "C:\\Tours\\");
}

TEST(windows_launcher, paths_are_shown_with_backslashes) {
    // The certificate's folder is made from APPDATA and a name joined with "/".
    EXPECT_EQ(shown_path("C:\\Users\\anna\\AppData\\Roaming/zelviotestingserver/certificate.pem"),
              "C:\\Users\\anna\\AppData\\Roaming\\zelviotestingserver\\certificate.pem");
    EXPECT_EQ(shown_path("C:/Tours/castle/"), "C:\\Tours\\castle\\");
    EXPECT_EQ(shown_path("//server/share/x"), "\\\\server\\share\\x");
    EXPECT_EQ(shown_path("C:\\Caf\xC3\xA9\\"), "C:\\Caf\xC3\xA9\\");
}

}  // namespace
