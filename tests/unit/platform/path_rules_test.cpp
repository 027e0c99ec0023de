// Windows name rules: device names, unsafe request paths, names Windows would strip, the separator
// form handed to the wide-character API and the extended-length form of full paths.
#include "platform/path_rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace zelvio;

namespace {

// Feeds plain text to the Windows name and path rules and compares the answers, without touching a
// file system. The larger tests loop over a table of inputs and expected results and print the
// failing input, so a new case is usually one more row. Full paths take two steps: the drive is
// cut off first and the rest goes to the unsafe-path check, because the drive's own colon would
// count as unsafe. Where a result is written to a caller's buffer or string, stale text is put
// there beforehand to show that a refusal clears it.
struct name_case {
    const char* text;
    bool expected;
};

TEST(path_rules, reserved_names) {
    // Only the part before the first dot or colon decides, without its trailing blanks and
    // whatever its case: "nul.tar.gz" is judged as "nul" and "prn .html" as "prn". COM and LPT
    // need exactly one digit after them, so "COM" and "COM10" pass. The bytes C2 B9 and C2 B3 are
    // superscript one and three in UTF-8, which Windows takes as digits here; C2 B4 is no digit.
    const name_case cases[] = {
        {"CON", true},         {"con", true},          {"Con.txt", true},     {"nul.tar.gz", true},
        {"AUX ", true},        {"prn .html", true},    {"nul.", true},        {"CON:", true},
        {"COM1", true},        {"com9.log", true},     {"LPT5", true},        {"lpt1.", true},
        {"COM0", true},        {"LPT0.txt", true},     {"COM\xC2\xB9", true}, {"lpt\xC2\xB3.x", true},
        {"CONIN$", true},      {"conout$.txt", true},
        {"CONSOLE", false},    {"COM10", false},       {"COM", false},        {"LPT", false},
        {"COMA", false},       {"icon", false},        {"nul_", false},       {"xCON", false},
        {".con", false},       {"", false},            {"COM\xC2\xB4", false}, {"con-1.txt", false},
    };
    for (const name_case& c : cases) {
        EXPECT_EQ(windows_reserved_name(c.text), c.expected) << "[" << c.text << "]";
    }
    // Null is no device name, while the path check in the next test answers that a null path is
    // unsafe.
    EXPECT_FALSE(windows_reserved_name(nullptr));
}

TEST(path_rules, unsafe_request_paths) {
    // A colon anywhere is enough, as it can name an NTFS stream. Otherwise each part between
    // slashes or backslashes is judged as a device name: "/dir/con.txt/x" fails on its middle
    // part, and "/console/log.txt" passes because no whole part is a device.
    const name_case cases[] = {
        {"/index.html", false},
        {"/a/b/c.txt", false},
        {"/console/log.txt", false},
        {"/", false},
        {"", false},
        {"/file.txt::$DATA", true},
        {"/a:b", true},
        {":", true},
        {"/nul", true},
        {"/dir/con.txt/x", true},
        {"/docs/Aux/", true},
        {"\\com1", true},
        {"/a\\prn", true},
        {"/lpt1.x/y", true},
        {"//CON//", true},
    };
    for (const name_case& c : cases) {
        EXPECT_EQ(windows_unsafe_path(c.text), c.expected) << "[" << c.text << "]";
    }
    EXPECT_TRUE(windows_unsafe_path(nullptr));
}

TEST(path_rules, unsafe_full_paths_after_the_drive) {
    // The drive goes with an extended-length prefix in front of it, written with either separator.
    // "1:/x" comes back whole because a digit is no drive letter, so its colon stays for the
    // unsafe-path check to find.
    EXPECT_STREQ(windows_path_after_drive("C:/root/a.txt"), "/root/a.txt");
    EXPECT_STREQ(windows_path_after_drive("c:"), "");
    EXPECT_STREQ(windows_path_after_drive("//?/C:/x"), "/x");
    EXPECT_STREQ(windows_path_after_drive("\\\\?\\d:\\x"), "\\x");
    EXPECT_STREQ(windows_path_after_drive("/srv/x"), "/srv/x");
    EXPECT_STREQ(windows_path_after_drive("1:/x"), "1:/x");
    EXPECT_EQ(windows_path_after_drive(nullptr), nullptr);

    EXPECT_FALSE(windows_unsafe_path(windows_path_after_drive("C:/root/a.txt")));
    EXPECT_TRUE(windows_unsafe_path(windows_path_after_drive("C:/root/a.txt:x")));
    EXPECT_TRUE(windows_unsafe_path(windows_path_after_drive("C:/root/nul/a.txt")));
    // Only the first drive is cut off: "/root/C:/a.txt" is left, and its colon makes the path
    // unsafe.
    EXPECT_TRUE(windows_unsafe_path(windows_path_after_drive("C:/root/C:/a.txt")));
}

TEST(path_rules, trailing_name_that_windows_strips) {
    // Windows drops dots and blanks at the end of a name, so "a." would open "a". One closing
    // separator is passed over first: "C:/r/dir/" is judged by "dir" and "C:/r/a /" fails on the
    // blank. "/" and "" hold no name and are refused.
    const name_case cases[] = {
        {"C:/r/a.txt", true}, {"C:/r/dir/", true}, {"C:/r/a~", true}, {"C:/r/a.", false},
        {"C:/r/a /", false},  {"C:/r/..", false},  {"/", false},      {"", false},
        // Names a folder lists, whatever their last character, and that Windows keeps as they are.
        {"C:/r/file (1)", true}, {"C:/r/notes.c++", true}, {"C:/r/\xE6\x97\xA5\xE6\x9C\xAC", true},
        {"C:/r/backup~", true},  {"C:/r/a)", true},        {"C:/r/x.tar.gz#", true},
    };
    for (const name_case& c : cases) {
        EXPECT_EQ(windows_trailing_name_ok(c.text), c.expected) << "[" << c.text << "]";
    }
    EXPECT_FALSE(windows_trailing_name_ok(nullptr));
}

TEST(path_rules, separator_form) {
    struct text_case {
        const char* path;
        const char* expected;
    };
    // A run of mixed separators becomes one backslash, so the three in the middle of the second
    // row shrink to one. In "///x" the leading pair is kept and the third slash dropped.
    const text_case cases[] = {
        {"C:/a//b", "C:\\a\\b"},
        {"C:\\a\\/\\b/", "C:\\a\\b\\"},
        {"//server/share", "\\\\server\\share"},  // a leading pair stays
        {"///x", "\\\\x"},
        {"/", "\\"},
        {"", ""},
        {"name", "name"},
    };
    for (const text_case& c : cases) {
        char out[260];
        // A refusal must end the test here, as the buffer is not initialised before the call.
        ASSERT_TRUE(windows_path_text(c.path, out, sizeof out)) << c.path;
        EXPECT_STREQ(out, c.expected) << c.path;
    }
}

TEST(path_rules, separator_form_refuses_what_does_not_fit) {
    char out[260];
    // 259 characters and the terminator fill the 260 bytes exactly; one character more is refused
    // below.
    std::string longest(259, 'a');
    EXPECT_TRUE(windows_path_text(longest.c_str(), out, sizeof out));
    EXPECT_EQ(std::string(out), longest);

    // Cut to 259 bytes, "C:/d/.htpasswd-and-more" could become another file's name.
    std::string too_long(260, 'a');
    std::strcpy(out, "stale");
    EXPECT_FALSE(windows_path_text(too_long.c_str(), out, sizeof out));
    EXPECT_STREQ(out, "");
    EXPECT_FALSE(windows_path_text(nullptr, out, sizeof out));
    // With size 0 there is no room even for the terminator.
    EXPECT_FALSE(windows_path_text("a", out, 0));
}

TEST(path_rules, extended_length_form) {
    struct text_case {
        const char* path;
        bool absolute;
        const char* expected;  // null: refused
    };
    // Behind the extended-length prefix Windows no longer resolves "." and ".." or turns slashes,
    // so that must happen before the prefix is added. In the fourth row "." is dropped and ".."
    // takes "a" away, leaving "site\b". A path that already has the prefix in backslashes stays as
    // it is, ".." included.
    const text_case cases[] = {
        {"C:\\site\\a.txt", true, "\\\\?\\C:\\site\\a.txt"},
        {"c:/site/sub/", true, "\\\\?\\c:\\site\\sub\\"},
        {"C:\\", true, "\\\\?\\C:\\"},
        {"C:\\site\\.\\a\\..\\b", true, "\\\\?\\C:\\site\\b"},
        {"C:\\site\\a\\..", true, "\\\\?\\C:\\site\\"},
        {"C:\\..\\..\\x", true, "\\\\?\\C:\\x"},  // never above the drive
        {"C:\\a.\\b \\c...", true, "\\\\?\\C:\\a.\\b \\c..."},  // names stay as they are
        {"\\\\host\\share\\a", true, "\\\\?\\UNC\\host\\share\\a"},
        {"//host/share/../../a", true, "\\\\?\\UNC\\host\\share\\a"},  // never above the share
        {"\\\\?\\C:\\x\\..\\y", true, "\\\\?\\C:\\x\\..\\y"},
        {"//?/C:/x", true, "\\\\?\\C:\\x"},
        {"\\\\.\\COM1", true, nullptr},
        {"\\\\host", true, nullptr},
        {"site\\a.txt", false, nullptr},
        {"\\site", false, nullptr},
        {"C:site", false, nullptr},
        {"", false, nullptr},
    };
    for (const text_case& c : cases) {
        std::string out = "stale";
        EXPECT_EQ(windows_extended_path(c.path, &out), c.expected != nullptr) << c.path;
        EXPECT_EQ(out, c.expected != nullptr ? c.expected : "") << c.path;
        // Absolute does not mean convertible: "\\.\COM1" and "\\host" are absolute and still
        // refused.
        EXPECT_EQ(windows_absolute_path(c.path), c.absolute) << c.path;
    }
    std::string out;
    EXPECT_FALSE(windows_extended_path(nullptr, &out));
    EXPECT_FALSE(windows_absolute_path(nullptr));

    // A path of the longest length the engine passes comes out whole.
    std::string longest = "C:\\" + std::string(4092, 'a');
    ASSERT_TRUE(windows_extended_path(longest.c_str(), &out));
    EXPECT_EQ(out, "\\\\?\\" + longest);
}

}  // namespace

// The facts that differ by system decide the rules the same way on every build.
TEST(path_rules, name_facts_of_both_systems) {
    struct facts_case {
        const name_facts* facts;
        bool backslash;
        // True where names compare without regard to case, so that "/SRV/Site" matches
        // "/srv/site".
        bool upper_root_matches;
    };
    const facts_case cases[] = {{&posix_names, false, false}, {&windows_names, true, true}, {&macos_names, false, true}};
    for (const facts_case& c : cases) {
        EXPECT_TRUE(is_file_path_separator('/', *c.facts));
        EXPECT_EQ(is_file_path_separator('\\', *c.facts), c.backslash);
        EXPECT_FALSE(is_file_path_separator(':', *c.facts));
        // 9 is the length of "/srv/site", so the "/a" behind it is not compared.
        EXPECT_EQ(same_name_prefix("/SRV/Site/a", "/srv/site", 9, *c.facts), c.upper_root_matches);
        EXPECT_TRUE(same_name_prefix("/srv/site/a", "/srv/site", 9, *c.facts));
        EXPECT_FALSE(same_name_prefix("/srv/sitf", "/srv/site", 9, *c.facts));
        // Ends of text compare as strncmp does: equal up to a shared end.
        EXPECT_TRUE(same_name_prefix("ab", "ab", 5, *c.facts));
        EXPECT_FALSE(same_name_prefix("ab", "abc", 5, *c.facts));
    }
    EXPECT_TRUE(is_dot_name(".git"));
    EXPECT_TRUE(is_dot_name("."));
    EXPECT_FALSE(is_dot_name("git"));
    EXPECT_FALSE(is_dot_name(""));
    EXPECT_FALSE(is_dot_name("a.b"));
}

// Paths shown to people: with "\" where it separates, every "/" turned, a network path's pair too.
TEST(path_rules, paths_as_the_system_writes_them) {
    const std::string joined = "C:\\Users\\anna\\AppData\\Roaming/zelviotestingserver/certificate.pem";
    EXPECT_EQ(system_path_text(joined, windows_names),
              "C:\\Users\\anna\\AppData\\Roaming\\zelviotestingserver\\certificate.pem");
    EXPECT_EQ(system_path_text("//server/share/x", windows_names), "\\\\server\\share\\x");
    // A backslash is an ordinary character in names on these systems, so even a text full of them
    // must come back unchanged.
    for (const name_facts* facts : {&posix_names, &macos_names}) {
        EXPECT_EQ(system_path_text(joined, *facts), joined);
        EXPECT_EQ(system_path_text("/home/anna/Caf\xC3\xA9/", *facts), "/home/anna/Caf\xC3\xA9/");
    }
}
