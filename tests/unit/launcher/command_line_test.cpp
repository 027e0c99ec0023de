// The launcher's command line: option table, limits, help text, root folder and browser target.
#include "launcher/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Bundles the return value of parse_command_line with its two output parameters, so a test can
// hold one parse as a single const object and chain directly into a field, as in
// parse({...}).settings.open.
struct parsed {
    parse_outcome outcome;
    launcher_settings settings;
    std::string error;
};

// Builds a command line the way main receives it and runs the real parser on it. The strings in
// storage own the characters and argv merely points into them, so storage has to outlive the call
// and stay unchanged once the pointers are taken.
parsed parse(const std::vector<std::string>& args) {
    // Slot 0 is the program name, as in main, so the arguments under test start at index 1.
    std::vector<std::string> storage{"zelviotestingserver"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<const char*> argv;
    // The pointers are taken after the insert above, because growing the vector could move the
    // strings and leave earlier pointers dangling.
    for (const std::string& arg : storage) argv.push_back(arg.c_str());
    // main's argv ends with a null pointer that argc does not count, which is why the call passes
    // storage.size() and not argv.size().
    argv.push_back(nullptr);
    parsed result{parse_outcome::run, {}, {}};
    // The root is filled in before parsing because the parser works on top of the settings it is
    // given. This recognisable value shows later whether an argument replaced the root or left it
    // alone.
    result.settings.root = "/srv/default/";
    result.outcome = parse_command_line(static_cast<int>(storage.size()), argv.data(), result.settings,
                                        result.error);
    return result;
}

// The port is text, not a number, so the default is the string "0". Caching has two flags:
// no_cache says whether the headers are sent, and no_cache_text_only narrows them to textual
// files.
TEST(command_line, no_arguments_keeps_the_defaults) {
    const parsed p = parse({});
    ASSERT_EQ(p.outcome, parse_outcome::run);
    EXPECT_EQ(p.settings.root, "/srv/default/");
    EXPECT_FALSE(p.settings.has_start_url);
    EXPECT_EQ(p.settings.port, "0");
    EXPECT_FALSE(p.settings.has_certificate);
    EXPECT_FALSE(p.settings.quiet);
    EXPECT_FALSE(p.settings.list_interfaces);
    EXPECT_EQ(p.settings.interface_index, 0);
    EXPECT_TRUE(p.settings.cors);
    EXPECT_TRUE(p.settings.no_cache);
    EXPECT_TRUE(p.settings.no_cache_text_only);
    EXPECT_TRUE(p.settings.open);
    EXPECT_EQ(p.settings.open_command, "xdg-open");
}

// Each option sets its own field and leaves the others alone, so six of them can be combined in
// one call. Values are stored as typed: the root gets no trailing separator even though the preset
// default has one.
TEST(command_line, value_options) {
    const parsed p = parse({"-root=/home/me/tour", "-url=tour.html", "-port=8080", "-q",
                            "-open=/usr/bin/firefox", "-interface=3"});
    ASSERT_EQ(p.outcome, parse_outcome::run);
    EXPECT_EQ(p.settings.root, "/home/me/tour");  // used unchanged, no separator added
    EXPECT_TRUE(p.settings.has_start_url);
    EXPECT_EQ(p.settings.start_url, "tour.html");
    EXPECT_EQ(p.settings.port, "8080");
    EXPECT_TRUE(p.settings.quiet);
    EXPECT_TRUE(p.settings.open);
    EXPECT_EQ(p.settings.open_command, "/usr/bin/firefox");  // a program path, never quoted
    EXPECT_EQ(p.settings.interface_index, 3);
}

// Options are applied from left to right and a repeated one overwrites the field, so a user can
// append an argument to a fixed command line to override it.
TEST(command_line, later_value_replaces_earlier) {
    const parsed p = parse({"-url=a.html", "-url=b.html", "-root=/a", "-root=/b", "-port=1", "-port=2"});
    EXPECT_EQ(p.settings.start_url, "b.html");
    EXPECT_EQ(p.settings.root, "/b");
    EXPECT_EQ(p.settings.port, "2");
}

// The value is everything after the option's own equals sign. "-root=/my folder/a=b" therefore
// gives "/my folder/a=b", and cutting at the last equals sign would leave just "b". Blanks are
// neither trimmed nor treated as separators.
TEST(command_line, values_keep_equals_signs_and_blanks) {
    const parsed p = parse({"-root=/my folder/a=b", "-url=page.html?x=1"});
    EXPECT_EQ(p.settings.root, "/my folder/a=b");
    EXPECT_EQ(p.settings.start_url, "page.html?x=1");
}

// has_start_url records that the option was present, since an empty start_url alone could not tell
// "-url=" from no -url at all. browser_target gives the same address for both cases.
TEST(command_line, empty_start_url_is_given_but_empty) {
    const parsed p = parse({"-url="});
    EXPECT_TRUE(p.settings.has_start_url);
    EXPECT_EQ(p.settings.start_url, "");
}

// The three -nocache choices map onto two flags: default is true/true, all is true/false, and off
// is false/false. Each choice has to write both flags, or "-nocache=off" followed by
// "-nocache=all" would leave no_cache false.
TEST(command_line, switch_table) {
    struct row {
        std::vector<std::string> args;
        bool cors, no_cache, text_only;
    };
    // Each row first moves away from the state its last switch sets, so the switch shows an effect.
    const row rows[] = {
        {{"-cors=false"}, false, true, true},
        {{"-cors=false", "-cors=true"}, true, true, true},
        {{"-nocache=off", "-nocache=default"}, true, true, true},
        {{"-nocache=all"}, true, true, false},
        {{"-nocache=off"}, true, false, false},
        {{"-nocache=off", "-nocache=all"}, true, true, false},
    };
    for (const row& r : rows) {
        // The last argument names the row in a failure message. No row has an empty list, so
        // back() is valid.
        SCOPED_TRACE(r.args.back());
        const parsed p = parse(r.args);
        ASSERT_EQ(p.outcome, parse_outcome::run);
        EXPECT_EQ(p.settings.cors, r.cors);
        EXPECT_EQ(p.settings.no_cache, r.no_cache);
        EXPECT_EQ(p.settings.no_cache_text_only, r.text_only);
    }
}

// The value is read as a leading signed decimal number. Text after the digits is dropped ("12abc"
// gives 12), no digits at all gives 0, and numbers beyond the int range stop at its nearest end.
// None of these is an error, in contrast to the true/false switches tested further down.
TEST(command_line, interface_index) {
    struct row {
        const char* arg;
        int index;
        bool list;
    };
    // The listing needs the exact word "list"; "listx" falls through to number reading and gives 0
    // with no listing. The lowest int is written as -2147483647 - 1 because 2147483648 does not
    // fit in a 32-bit int, so negating it would give a wider type.
    const row rows[] = {
        {"-interface=2", 2, false},     {"-interface=-1", -1, false},
        {"-interface=12abc", 12, false}, {"-interface=abc", 0, false},
        {"-interface=", 0, false},       {"-interface=list", 0, true},
        {"-interface=listx", 0, false},  {"-interface=99999999999999", 2147483647, false},
        {"-interface=-99999999999999", -2147483647 - 1, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.arg);
        const parsed p = parse({r.arg});
        EXPECT_EQ(p.outcome, parse_outcome::run);
        EXPECT_EQ(p.settings.interface_index, r.index);
        EXPECT_EQ(p.settings.list_interfaces, r.list);
    }
}

// The choice lives in two fields: open says whether anything is started, and open_command says
// what. Naming an application sets both, while "default" changes neither, so it confirms the
// initial state but does not restore it.
TEST(command_line, open_choices) {
    EXPECT_FALSE(parse({"-open=no"}).settings.open);
    // "-open=default" does not undo an earlier choice.
    const parsed no_then_default = parse({"-open=no", "-open=default"});
    EXPECT_FALSE(no_then_default.settings.open);
    const parsed app_then_default = parse({"-open=/opt/app", "-open=default"});
    EXPECT_TRUE(app_then_default.settings.open);
    EXPECT_EQ(app_then_default.settings.open_command, "/opt/app");
    // An application after "-open=no" is opened again.
    const parsed no_then_app = parse({"-open=no", "-open=/opt/app"});
    EXPECT_TRUE(no_then_app.settings.open);
    EXPECT_EQ(no_then_app.settings.open_command, "/opt/app");
    // A path with blanks stays one program path.
    EXPECT_EQ(parse({"-open=/opt/my app/run"}).settings.open_command, "/opt/my app/run");
}

// The "s" depends on the final state, not on argument order. If it were appended as soon as -cert
// is read, the second row would lose it when -port overwrites the text, and two certificates would
// give "9000ss". It also applies to the default port, giving "0s".
TEST(command_line, certificate_adds_tls_suffix_to_port) {
    struct row {
        std::vector<std::string> args;
        const char* port;
    };
    const row rows[] = {
        {{"-port=8080", "-cert=server.pem"}, "8080s"},
        {{"-cert=server.pem", "-port=8080"}, "8080s"},
        {{"-cert=server.pem"}, "0s"},
        {{"-port=127.0.0.1:9000", "-cert=a.pem", "-cert=b.pem"}, "127.0.0.1:9000s"},
        {{"-port=8080"}, "8080"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.port);
        const parsed p = parse(r.args);
        ASSERT_EQ(p.outcome, parse_outcome::run);
        EXPECT_EQ(p.settings.port, r.port);
    }
    // A repeated -cert follows the same rule as the other values: the last path is kept.
    const parsed p = parse({"-cert=a.pem", "-cert=b.pem"});
    EXPECT_TRUE(p.settings.has_certificate);
    EXPECT_EQ(p.settings.certificate, "b.pem");
}

// Help outranks every other outcome, including errors. In the last case the 100-digit port is over
// the limit and comes before "-?", so the parser cannot stop at the first bad value; it has to
// look through the remaining arguments for a help request.
TEST(command_line, help_wins_wherever_it_stands) {
    EXPECT_EQ(parse({"-?"}).outcome, parse_outcome::help);
    EXPECT_EQ(parse({"-help"}).outcome, parse_outcome::help);
    EXPECT_EQ(parse({"-q", "-port=80", "-help"}).outcome, parse_outcome::help);
    EXPECT_EQ(parse({"-port=" + std::string(100, '1'), "-?"}).outcome, parse_outcome::help);
}

// Names match exactly, including case, and a value must be attached with an equals sign, so
// "-port" followed by "8080" is two unknown arguments. Unknown values of -cors and -nocache are
// ignored as well, leaving the defaults, whereas the later switches such as -keepalive report an
// error.
TEST(command_line, unmatched_arguments_are_ignored) {
    const std::vector<std::string> ignored = {
        "-HELP", "-Help", "-help=1", "-?x", "-Q", "-qq", "-port", "8080", "-ROOT=/x", "root=/x",
        "-cors=TRUE", "-cors=", "-nocache=ALL", "-nocache", "-open", "--port=1", "", "tour.html",
    };
    const parsed p = parse(ignored);
    ASSERT_EQ(p.outcome, parse_outcome::run);
    EXPECT_EQ(p.settings.root, "/srv/default/");
    EXPECT_EQ(p.settings.port, "0");
    EXPECT_FALSE(p.settings.quiet);
    EXPECT_TRUE(p.settings.cors);
    EXPECT_TRUE(p.settings.no_cache_text_only);
    EXPECT_EQ(p.settings.open_command, "xdg-open");
}

TEST(command_line, limits_are_kept_and_longer_values_rejected) {
    // The leading slash counts towards the limit, so max_root_length - 1 more characters make a
    // root of exactly the greatest permitted length.
    const std::string root_ok = "/" + std::string(max_root_length - 1, 'r');
    const std::string port_ok(max_port_length, '9');
    // The certificate is included to get the longest port text that can be stored, the full port
    // plus the TLS suffix. max_port_length has to leave room for that extra character.
    parsed p = parse({"-root=" + root_ok, "-port=" + port_ok, "-cert=c.pem"});
    ASSERT_EQ(p.outcome, parse_outcome::run);
    EXPECT_EQ(p.settings.root, root_ok);
    EXPECT_EQ(p.settings.port, port_ok + "s");  // 63 characters: fits in 64 bytes

    // One character over the limit is enough for an error; the root is not shortened to fit.
    p = parse({"-root=" + root_ok + "r"});
    EXPECT_EQ(p.outcome, parse_outcome::error);
    // Just the option name is looked for, so the rest of the message can be reworded without
    // breaking this test.
    EXPECT_NE(p.error.find("-root="), std::string::npos);

    p = parse({"-port=" + port_ok + "9"});
    EXPECT_EQ(p.outcome, parse_outcome::error);
    EXPECT_NE(p.error.find("-port="), std::string::npos);

    // Rejected even when a later value would fit: nothing is replaced silently.
    EXPECT_EQ(parse({"-port=" + port_ok + "9", "-port=80"}).outcome, parse_outcome::error);
}

// The parser rejects a browser command that could not fit even before the server's address is
// known. It adds up the program, a blank, a slash and the start URL, and the total may be at most
// 4095 characters.
TEST(command_line, open_command_that_cannot_fit_is_rejected) {
    // "PROGRAM /START": the blank and the "/" count before any server URL.
    const std::string app = "/" + std::string(3999, 'a');  // 4000 characters
    // 4000 for the program, 1 blank, 1 slash and 93 for the URL make 4095, which just fits. The
    // next case adds one character and reaches 4096.
    EXPECT_EQ(parse({"-open=" + app, "-url=" + std::string(93, 'u')}).outcome, parse_outcome::run);
    parsed p = parse({"-open=" + app, "-url=" + std::string(94, 'u')});
    EXPECT_EQ(p.outcome, parse_outcome::error);
    EXPECT_EQ(p.error, browser_command_too_long);
    // Without a start URL, the 4095 characters of the program leave no room even for the blank.
    EXPECT_EQ(parse({"-open=" + std::string(4095, 'a')}).outcome, parse_outcome::error);
    // Nothing is opened, so there is no command to limit.
    EXPECT_EQ(parse({"-open=" + std::string(5000, 'a'), "-open=no"}).outcome, parse_outcome::run);
    // The length check has to wait until all arguments are read, because it depends on the final
    // value of open. Here the long text is the URL, and in the case above it is the program.
    EXPECT_EQ(parse({"-open=no", "-url=" + std::string(5000, 'u')}).outcome, parse_outcome::run);
}

// The program, one separating blank and the target together may take up to 4095 characters. The
// blank counts even when the target is empty, so 4094 fits and 4095 does not.
TEST(command_line, browser_command_fits) {
    EXPECT_TRUE(browser_command_fits("xdg-open", "http://10.0.0.5:8080/tour.html"));
    EXPECT_TRUE(browser_command_fits(std::string(4000, 'a'), std::string(94, 'u')));   // 4095
    EXPECT_FALSE(browser_command_fits(std::string(4000, 'a'), std::string(95, 'u')));  // 4096
    EXPECT_TRUE(browser_command_fits(std::string(4094, 'a'), ""));
    EXPECT_FALSE(browser_command_fits(std::string(4095, 'a'), ""));
    // Here the program alone is longer than the limit. Computing the room left as limit minus
    // length in an unsigned type would wrap round to a huge number and wrongly accept it.
    EXPECT_FALSE(browser_command_fits(std::string(5000, 'a'), ""));
}

// A slash is put between address and start URL unless the URL already begins with "/" or "\". A
// leading backslash is kept as it stands, not turned into a slash. With no start URL, or an empty
// one, the address is returned without a trailing slash.
TEST(command_line, browser_target) {
    struct row {
        const char* start_url;  // null: none given
        const char* target;
    };
    const row rows[] = {
        {nullptr, "http://10.0.0.5:8080"},
        {"", "http://10.0.0.5:8080"},
        {"tour.html", "http://10.0.0.5:8080/tour.html"},
        {"/tour.html", "http://10.0.0.5:8080/tour.html"},
        {"\\tour.html", "http://10.0.0.5:8080\\tour.html"},
        {"a/b.html?x=1", "http://10.0.0.5:8080/a/b.html?x=1"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.target);
        launcher_settings settings;
        // The settings are filled by hand, independently of the parser, so both the flag and the
        // text have to be set; a null row leaves the flag at its default.
        if (r.start_url != nullptr) {
            settings.has_start_url = true;
            settings.start_url = r.start_url;
        }
        EXPECT_EQ(browser_target("http://10.0.0.5:8080", settings), r.target);
    }
}

// The folder is everything up to and including the last separator, where "/" and "\" both count
// and may be mixed. A name without a separator gives "./", so the result can be put straight in
// front of a file name.
TEST(command_line, program_folder) {
    struct row {
        const char* path;
        const char* folder;
    };
    // A trailing "./" is removed only from folders longer than 4 characters: "/a/./prog" gives
    // "/a/./", which has 5 and becomes "/a/", while "/./" has 3 and stays.
    const row rows[] = {
        {"/usr/local/bin/zelviotestingserver", "/usr/local/bin/"},
        {"/home/me/./zelviotestingserver", "/home/me/"},
        {"/./zelviotestingserver", "/./"},  // not longer than 4 characters: kept
        {"/a/./prog", "/a/"},
        {"C:\\Tools\\zelvio.exe", "C:\\Tools\\"},
        {"C:\\Tools/sub\\zelvio.exe", "C:\\Tools/sub\\"},
        {"/dir\\name/prog", "/dir\\name/"},
        {"/prog", "/"},
        {"/a/b/", "/a/b/"},
        {"prog", "./"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(program_folder(r.path), r.folder);
    }
}

// The text is compared byte for byte, so any change to an option's help line, even in its blanks,
// has to be made here too. Splitting the comparison at expected.size() shows which of the two
// blocks differs.
TEST(command_line, help_text_exact_bytes) {
    const std::string expected =
        "\nzelvio Testing Server 1.21.2\n"
        "\n"
        "Documentation:\n"
        "  https://zelvio.com/testing-server\n"
        "\n"
        "Parameters:\n"
        "  -root=###     ... set the server root folder (default=current folder)\n"
        "  -url=###      ... set the url (relative to root) to be open on startup\n"
        "  -interface=#  ... select the network-interface (IP-address)\n"
        "                    use 'list' as parameter to see all available\n"
        "  -port=###     ... set a custom port (default=use a random free port)\n"
        "  -cors=###     ... send the CORS header, true (default) or false\n"
        "  -nocache=#### ... default = send no-cache headers only for textual files\n"
        "                    all = send no-cache headers for all files\n"
        "                    off = no cache control\n"
        "  -open=###     ... default = open the server-url in the default browser\n"
        "                ... no = do not open anything\n"
        "                ... an app-path = call that app with the url as parameter\n"
        "  -cert=###     ... path to a .pem ssl certificate file (for HTTPS usage)\n"
        "  -q            ... quiet, no console output\n"
        "  -? or -help   ... show this help\n"
        "\n"
        "\n";
    // The original text comes first, unchanged; the added options follow it in a block of their own.
    const std::string help = help_text();
    // This has to stop the test on failure: substr with a start beyond the end of the string
    // throws std::out_of_range, which the second comparison would run into if the help were
    // shorter.
    ASSERT_GE(help.size(), expected.size());
    EXPECT_EQ(help.substr(0, expected.size()), expected);
    EXPECT_EQ(help.substr(expected.size()),
              "More parameters:\n"
              "  -keepalive=#  ... keep connections open between requests, true or false (default)\n"
              "                    (true by default with -cert=auto)\n"
              "  -isolation=#  ... send the cross-origin isolation headers, true or false (default)\n"
              "                    for SharedArrayBuffer and threaded WebAssembly\n"
              "  -header=###   ... add the header NAME:VALUE to every answer (may be repeated)\n"
              "  -cert=auto    ... HTTPS with a certificate the program makes once and keeps\n"
              "                    (in the user's configuration folder)\n"
              "  -qr=#         ... print the address as a QR code for phones, true or false (default)\n"
              "  -log=#        ... print a line for every request, true or false (default)\n"
              "  -reload=#     ... reload open pages when a file under the folder changes,\n"
              "                    true or false (default)\n"
              "  -dotfiles=#   ... serve files and folders whose names begin with \".\" (.env, .git),\n"
              "                    true or false (default; /.well-known/ is always served)\n"
              "  -console=#    ... print the console errors and warnings of every page here,\n"
              "                    true, all (every console call) or false (default)\n"
              "  -fallback=### ... the page (relative to root) that answers a browser's request\n"
              "                    for a path with no file, for apps that route in the browser\n"
              "  -compress=#   ... gzip text answers on the fly, true or false (default)\n"
              "  -http2=#      ... offer HTTP/2 on the HTTPS port, true or false (default)\n"
              "                    (true by default with -cert=auto)\n"
              "\n"
              "Testing on phones:\n"
              "  -qr=true -cert=auto, then scan the code with the phone's camera. The first time,\n"
              "  its set-up page shows how to trust the program's local certificate authority,\n"
              "  once per phone (compare its SHA-256 fingerprint with the one printed here).\n"
              "\n");
    // Each added option's "..." stands in the column of the original lines.
    for (size_t at = help.find("More parameters:\n"); at < help.size();) {
        const size_t end = help.find('\n', at);
        const std::string line = help.substr(at, end - at);
        // Stopping at the blank line matters, because the phone instructions below it contain a
        // line that starts with "  -qr=true" and has no "..." in the option column.
        if (line.empty()) break;  // the end of the block
        // Continuation lines are indented further and the heading is not indented, so this picks
        // out the lines that introduce an option.
        if (line.starts_with("  -")) {
            // The position counts from 0: two blanks, the 12 characters of "-keepalive=#" and two
            // more blanks put the dots at 16. The 13 characters of "-fallback=###" leave room for
            // one blank.
            EXPECT_EQ(line.find("..."), 16u) << line;
        }
        at = end + 1;
    }
}

// keep_alive_given tells an explicit "-keepalive=false" from the default false. The automatic
// certificate needs that difference, since it turns keep-alive on unless the user has chosen.
TEST(command_line, added_switches_take_true_or_false_only) {
    parsed p = parse({});
    EXPECT_FALSE(p.settings.keep_alive);
    EXPECT_FALSE(p.settings.keep_alive_given);
    p = parse({"-keepalive=true"});
    ASSERT_EQ(p.outcome, parse_outcome::run);
    EXPECT_TRUE(p.settings.keep_alive);
    EXPECT_TRUE(p.settings.keep_alive_given);
    p = parse({"-keepalive=true", "-keepalive=false"});
    EXPECT_FALSE(p.settings.keep_alive);
    EXPECT_TRUE(p.settings.keep_alive_given);
    // The list holds plain C strings, so the loop variable is spelled as std::string; a literal
    // plus a const char* would not compile. The last value, "true ", shows that a trailing blank
    // is not trimmed.
    for (const std::string value : {"", "TRUE", "yes", "1", "true "}) {
        p = parse({"-keepalive=" + value});
        EXPECT_EQ(p.outcome, parse_outcome::error) << value;
        EXPECT_EQ(p.error, "-keepalive=" + value + ": use true or false");
    }
    // The help still wins over a bad value.
    EXPECT_EQ(parse({"-keepalive=maybe", "-?"}).outcome, parse_outcome::help);

    // The other switches: off by default, the last value wins, anything else is refused.
    struct added_switch {
        std::string option;
        // A pointer to member lets one loop check several bool fields: settings.*s.field reads
        // whichever field the row names.
        bool launcher_settings::*field;
    };
    for (const added_switch& s : {added_switch{"-qr=", &launcher_settings::qr},
                                  added_switch{"-log=", &launcher_settings::log_requests},
                                  added_switch{"-reload=", &launcher_settings::live_reload},
                                  added_switch{"-dotfiles=", &launcher_settings::dotfiles},
                                  added_switch{"-http2=", &launcher_settings::http2}}) {
        EXPECT_FALSE(parse({}).settings.*s.field) << s.option;
        EXPECT_TRUE(parse({s.option + "true"}).settings.*s.field) << s.option;
        // The first argument moves the switch away from its default, so the false that follows has
        // a visible effect.
        EXPECT_FALSE(parse({s.option + "true", s.option + "false"}).settings.*s.field) << s.option;
        for (const std::string value : {"", "TRUE", "on"}) {
            p = parse({s.option + value});
            EXPECT_EQ(p.outcome, parse_outcome::error) << s.option << value;
            EXPECT_EQ(p.error, s.option + value + ": use true or false");
        }
    }
}

// "-cert=auto" changes the defaults of keep-alive and HTTP/2 to on, but an explicit value wins on
// either side of it. The last -cert decides: after "-cert=auto -cert=site.pem" both are off again,
// so these defaults have to come from the final certificate choice and not be switched on as soon
// as auto is read.
TEST(command_line, automatic_certificate) {
    struct case_row {
        std::vector<std::string> args;
        bool automatic;
        bool keep_alive;
        bool http2;
    };
    const std::vector<case_row> cases = {
        {{"-cert=auto"}, true, true, true},
        {{"-cert=auto", "-keepalive=false"}, true, false, true},
        {{"-keepalive=false", "-cert=auto"}, true, false, true},
        {{"-cert=auto", "-keepalive=true"}, true, true, true},
        {{"-cert=auto", "-http2=false"}, true, true, false},
        {{"-http2=false", "-cert=auto"}, true, true, false},
        {{"-cert=auto", "-http2=true"}, true, true, true},
        // A file of that name is reached with a path; other values are files as before.
        {{"-cert=./auto"}, false, false, false},
        {{"-cert=AUTO"}, false, false, false},
        {{"-cert=auto", "-cert=site.pem"}, false, false, false},
        {{"-cert=site.pem", "-cert=auto"}, true, true, true},
    };
    for (const case_row& c : cases) {
        const parsed p = parse(c.args);
        // Several rows end in the same argument, so the label joins the whole command line to
        // identify the failing one.
        std::string label;
        for (const std::string& arg : c.args) label += arg + " ";
        ASSERT_EQ(p.outcome, parse_outcome::run) << label;
        EXPECT_EQ(p.settings.auto_certificate, c.automatic) << label;
        EXPECT_EQ(p.settings.keep_alive, c.keep_alive) << label;
        EXPECT_EQ(p.settings.http2, c.http2) << label;
        // Both kinds of certificate count as having one, so the default port gets its TLS suffix
        // in each row.
        EXPECT_TRUE(p.settings.has_certificate) << label;
        EXPECT_EQ(p.settings.port, "0s") << label;
    }
}

// Follows the rules of the other true/false switches: off by default, the last value wins, and any
// other word is an error that repeats the argument.
TEST(command_line, isolation_switch) {
    parsed p = parse({});
    EXPECT_FALSE(p.settings.isolation);
    p = parse({"-isolation=true"});
    ASSERT_EQ(p.outcome, parse_outcome::run);
    EXPECT_TRUE(p.settings.isolation);
    p = parse({"-isolation=true", "-isolation=false"});
    EXPECT_FALSE(p.settings.isolation);
    p = parse({"-isolation=on"});
    EXPECT_EQ(p.outcome, parse_outcome::error);
    EXPECT_EQ(p.error, "-isolation=on: use true or false");
}

// Unlike the other options, a repeated -header adds to a list instead of replacing the value, so
// two Link headers can be sent. Each entry is kept as the raw NAME:VALUE text, including a blank
// after the colon, and an empty value is allowed.
TEST(command_line, headers_are_kept_in_order_and_checked_one_by_one) {
    parsed p = parse({"-header=Service-Worker-Allowed:/", "-header=Permissions-Policy: camera=(), geolocation=()",
                      "-header=Link:</a.css>; rel=preload", "-header=Link:</b.js>; rel=preload", "-header=X-Empty:"});
    ASSERT_EQ(p.outcome, parse_outcome::run) << p.error;
    EXPECT_EQ(p.settings.extra_headers,
              (std::vector<std::string>{"Service-Worker-Allowed:/", "Permissions-Policy: camera=(), geolocation=()",
                                        "Link:</a.css>; rel=preload", "Link:</b.js>; rel=preload", "X-Empty:"}));

    struct refused_case {
        std::vector<std::string> args;
        std::string error;
    };
    const refused_case cases[] = {
        {{"-header=NoColon"}, "-header=NoColon: use NAME:VALUE"},
        {{"-header=:value"}, "-header=:value: the header has no name"},
        {{"-header=Bad Name:x"}, "-header=Bad Name:x: the name may hold only letters, digits and !#$%&'*+-.^_`|~"},
        {{"-header=X(y):1"}, "-header=X(y):1: the name may hold only letters, digits and !#$%&'*+-.^_`|~"},
        {{"-header=X-A:1\r\nX-B: 2"},
         "-header=X-A:1??X-B: 2: the value may not hold CR, LF, NUL or other control characters"},
        {{"-header=X-A:1\nSet-Cookie: a=b"},
         "-header=X-A:1?Set-Cookie: a=b: the value may not hold CR, LF, NUL or other control characters"},
        {{"-header=Content-Length:5"}, "-header=Content-Length:5: the server sets this header itself"},
        {{"-header=content-type:text/html"}, "-header=content-type:text/html: the server sets this header itself"},
        {{"-header=Content-Range:x"}, "-header=Content-Range:x: the server sets this header itself"},
        {{"-header=Content-Encoding:br"}, "-header=Content-Encoding:br: the server sets this header itself"},
        {{"-header=Connection:close"}, "-header=Connection:close: the server sets this header itself"},
        {{"-header=Transfer-Encoding:chunked"}, "-header=Transfer-Encoding:chunked: the server sets this header itself"},
        {{"-header=DATE:today"}, "-header=DATE:today: the server sets this header itself"},
        {{"-header=Location:/x"}, "-header=Location:/x: the server sets this header itself"},
        {{"-header=WWW-Authenticate:Basic"}, "-header=WWW-Authenticate:Basic: the server sets this header itself"},
        // Sent by another option: a second value would make the browser ignore both.
        {{"-header=Access-Control-Allow-Origin:https://a.example"},
         "-header=Access-Control-Allow-Origin:https://a.example: -cors=true sends this header; add -cors=false"},
        {{"-header=Cross-Origin-Embedder-Policy:credentialless", "-isolation=true"},
         "-header=Cross-Origin-Embedder-Policy:credentialless: -isolation=true sends this header"},
        // The first error is the one shown.
        {{"-header=A", "-keepalive=x"}, "-header=A: use NAME:VALUE"},
        {{"-keepalive=x", "-header=A"}, "-keepalive=x: use true or false"},
    };
    for (const refused_case& c : cases) {
        // The clash with -cors needs no second argument because CORS is on by default. The clash
        // with -isolation=true is found although that switch comes after the header, so it is
        // judged on the final settings and not while the header is being read.
        p = parse(c.args);
        EXPECT_EQ(p.outcome, parse_outcome::error) << c.args[0];
        EXPECT_EQ(p.error, c.error);
    }
    // Allowed once the other option is off; the help still wins over a bad header.
    EXPECT_EQ(parse({"-cors=false", "-header=Access-Control-Allow-Origin:https://a.example"}).outcome, parse_outcome::run);
    // Isolation is off by default, so this header is accepted without a further argument, whereas
    // the CORS header above needs "-cors=false" first.
    EXPECT_EQ(parse({"-header=Cross-Origin-Embedder-Policy:credentialless"}).outcome, parse_outcome::run);
    EXPECT_EQ(parse({"-header=Content-Length:1", "-help"}).outcome, parse_outcome::help);
}

// The setting is a number with three levels: 0 is off, 1 comes from true and 2 from all. Code that
// treats it as a bool would lose the difference between the last two.
TEST(command_line, console_takes_true_all_or_false) {
    EXPECT_EQ(parse({}).settings.console, 0);
    EXPECT_EQ(parse({"-console=true"}).settings.console, 1);
    EXPECT_EQ(parse({"-console=all"}).settings.console, 2);
    EXPECT_EQ(parse({"-console=all", "-console=false"}).settings.console, 0);
    // The words are case-sensitive, and the message lists three choices here where the plain
    // switches list two.
    for (const std::string value : {"", "ALL", "yes", "errors"}) {
        const parsed p = parse({"-console=" + value});
        EXPECT_EQ(p.outcome, parse_outcome::error) << value;
        EXPECT_EQ(p.error, "-console=" + value + ": use true, all or false");
    }
    EXPECT_EQ(parse({"-console=maybe", "-help"}).outcome, parse_outcome::help);
}

// This switch is a plain bool, so naming a compression format, as in "-compress=gzip", is an error
// and not a way of turning it on.
TEST(command_line, compress_takes_true_or_false) {
    EXPECT_FALSE(parse({}).settings.compress);
    EXPECT_TRUE(parse({"-compress=true"}).settings.compress);
    EXPECT_FALSE(parse({"-compress=true", "-compress=false"}).settings.compress);
    const parsed p = parse({"-compress=gzip"});
    EXPECT_EQ(p.outcome, parse_outcome::error);
    EXPECT_EQ(p.error, "-compress=gzip: use true or false");
}

// An empty fallback means that none is set, which is why "-fallback=" is refused instead of being
// stored as if the option were absent; "-url=" is accepted because it has a separate flag. The
// page is kept as typed, with or without a leading slash, and the last one wins.
TEST(command_line, fallback_names_a_page) {
    EXPECT_EQ(parse({}).settings.fallback, "");
    EXPECT_EQ(parse({"-fallback=index.html"}).settings.fallback, "index.html");
    EXPECT_EQ(parse({"-fallback=a.html", "-fallback=/app/index.html"}).settings.fallback, "/app/index.html");
    const parsed p = parse({"-fallback="});
    EXPECT_EQ(p.outcome, parse_outcome::error);
    EXPECT_EQ(p.error, "-fallback=: name a page, such as -fallback=index.html");
}

}  // namespace
