// The built program as a user runs it: help, start-up text, start failures and limits, the
// interface list, opening the browser (a recording script stands in for it) and serving through
// curl. Every server binds 127.0.0.1 and every request goes to 127.0.0.1, whatever address the
// program announces.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/command_line.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

const char* const local_only = "-port=127.0.0.1:0";
const char* const ready_text = "Close this window to stop the server!\n\n\n";

// The help text's bytes are checked against a literal in the command-line unit test; here the
// program must print exactly that text.
const std::string help_output = help_text();

// The server URL announced in a complete start-up text for `folder`, or "" when the text differs
// in any byte from what the program should print.
std::string announced_url(const std::string& output, const std::string& folder) {
    const std::string head = "\nRunning localhost server...\n\nLocal folder:\n  " + folder + "\n\n";
    if (output.compare(0, head.size(), head) != 0) return "";
    static const std::regex rest(
        "(?:Server address for the local network:\n  (http://\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}:\\d+)\n\n\n"
        "|Server address for this computer:\n  (http://(?:localhost|127\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}):\\d+)\n\n)"
        "Close this window to stop the server!\n\n\n");
    std::smatch match;
    const std::string tail = output.substr(head.size());
    if (!std::regex_match(tail, match, rest)) return "";
    return match[1].matched ? match[1].str() : match[2].str();
}

int url_port(const std::string& url) {
    const size_t colon = url.rfind(':');
    return colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
}

// A socket listening on 127.0.0.1 at a port the system chose, kept for the test's life.
struct listening_socket {
    int fd = -1;
    int port = 0;
    listening_socket() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 1) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
            port = ntohs(address.sin_port);
        }
    }
    ~listening_socket() {
        if (fd >= 0) close(fd);
    }
    listening_socket(const listening_socket&) = delete;
    listening_socket& operator=(const listening_socket&) = delete;
};

// A port that was free a moment ago, for the runs where the program prints no port.
int free_port() {
    listening_socket probe;
    return probe.port;
}

bool wait_for_file(const std::string& path, int timeout_ms = 10000) {
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        if (fs::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return fs::exists(path);
}

// A stand-in browser: an executable script that writes its argument count and then each argument
// on a line of its own into `record`, written whole before it appears under that name.
std::string write_recorder(const temp_folder& folder, const std::string& relative, const std::string& record) {
    const std::string script = folder.write(relative,
                                            "#!/bin/sh\n"
                                            "{ printf '%s\\n' \"$#\"; printf '%s\\n' \"$@\"; } > '" + record +
                                                ".part'\n"
                                            "mv '" + record + ".part' '" + record + "'\n");
    chmod(script.c_str(), 0755);
    return script;
}

// The program started with its server on 127.0.0.1; ready once the start-up text is complete.
struct started_program {
    running_program program;
    std::string url;  // as announced
    int port = 0;
    explicit started_program(const std::vector<std::string>& args) : program(args) {
        if (program.wait_for_output(ready_text)) {
            const std::string out = program.output();
            const size_t at = out.find("Server address for");
            if (at != std::string::npos) {
                const size_t start = out.find("http", at);
                url = out.substr(start, out.find('\n', start) - start);
                port = url_port(url);
            }
        }
    }
};

std::string curl(const std::string& args) {
    std::string output;
    run_command("curl -s --noproxy '*' --max-time 20 " + args, &output);
    return output;
}

// Puts a folder first on PATH for the programs the test starts; restores PATH afterwards.
struct path_prefix {
    std::string saved;
    explicit path_prefix(const std::string& folder) {
        const char* path = std::getenv("PATH");
        saved = path != nullptr ? path : "";
        setenv("PATH", (folder + ":" + saved).c_str(), 1);
    }
    ~path_prefix() { setenv("PATH", saved.c_str(), 1); }
};

}  // namespace

TEST(launcher_help, help_text_and_exit_code_wherever_the_option_stands) {
    const std::vector<std::vector<std::string>> cases = {
        {"-?"},
        {"-help"},
        {"-q", "-?"},
        {"-root=/nowhere", "-port=abc", "-open=no", "-help"},
        // A value over its limit does not keep the help from being shown.
        {"-root=" + std::string(5000, 'r'), "-?"},
    };
    for (const auto& args : cases) {
        const program_result result = run_program(args);
        EXPECT_EQ(result.exit_code, 1) << args.back();
        EXPECT_EQ(result.output, help_output) << args.back();
    }
}

TEST(launcher_help, other_letter_case_is_ignored) {
    temp_folder root;
    started_program run({"-HELP", "-root=" + root.path(), "-open=no", local_only});
    // Served as without it; the start-up text names it before the closing line.
    std::string output = run.program.output();
    const std::string warning = "WARNING: unknown option -HELP (did you mean -help?)\n\n";
    const size_t at = output.find(warning);
    ASSERT_NE(at, std::string::npos) << output;
    output.erase(at, warning.size());
    EXPECT_NE(announced_url(output, root.path()), "") << run.program.output();
}

TEST(launcher_start, prints_folder_and_address_and_serves_on_the_announced_port) {
    temp_folder root;
    root.write("index.html", "hello");
    started_program run({"-root=" + root.path(), "-open=no", local_only});
    const std::string url = announced_url(run.program.output(), root.path());
    ASSERT_NE(url, "") << run.program.output();
    const http_answer answer = parse_answer(exchange(url_port(url), "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "hello");
}

TEST(launcher_start, default_root_is_the_folder_of_the_program) {
    started_program run({"-open=no", local_only});
    const std::string folder = fs::canonical(fs::path(program_path()).parent_path()).string() + "/";
    EXPECT_NE(announced_url(run.program.output(), folder), "") << run.program.output();
}

TEST(launcher_start, quiet_prints_nothing_but_serves_and_opens) {
    temp_folder root, tools;
    root.write("index.html", "quiet");
    const std::string record = tools.path() + "/args";
    const std::string script = write_recorder(tools, "open.sh", record);
    const int port = free_port();
    ASSERT_NE(port, 0);
    running_program program({"-q", "-root=" + root.path(), "-open=" + script,
                             "-port=127.0.0.1:" + std::to_string(port)});
    // The browser is started after everything else, so its record shows the start is complete.
    ASSERT_TRUE(wait_for_file(record));
    const std::string recorded = tools.read("args");
    EXPECT_EQ(url_port(recorded.substr(0, recorded.size() - 1)), port) << recorded;
    EXPECT_EQ(parse_answer(exchange(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n")).body, "quiet");
    EXPECT_EQ(program.output(), "");
}

TEST(launcher_start, failures_print_one_error_line_and_exit_with_1) {
    temp_folder root;
    listening_socket taken;
    ASSERT_NE(taken.port, 0);
    const std::string taken_port = "127.0.0.1:" + std::to_string(taken.port);
    struct failure {
        std::vector<std::string> args;
        std::string output;  // exact, or only the "ERROR: " line prefix when it ends in ": "
    };
    const std::string long_root = "/" + std::string(4095, 'r');                // 4096 bytes
    const std::string long_port = "127.0.0.1:0," + std::string(51, 'p');       // 63 characters
    const std::string long_program = "/" + std::string(4095, 'o');             // 4096 characters
    const std::vector<failure> cases = {
        {{"-port=" + taken_port}, "ERROR: Can't bind to port " + taken_port + "! Try finding another free port!\n"},
        {{"-q", "-port=" + taken_port}, ""},
        {{"-port=abc"}, "ERROR: abc: invalid port format!\n"},
        {{"-q", "-port=abc"}, ""},
        {{"-cert=" + root.path() + "/missing.pem", local_only}, "ERROR: "},
        {{"-root=" + long_root, local_only}, "ERROR: "},
        {{"-port=" + long_port}, "ERROR: "},
        {{"-open=" + long_program, local_only}, "ERROR: "},
        // The server URL is known only after the start; the command is refused before any
        // address is announced.
        {{"-open=/bin/true", "-url=" + std::string(4070, 'u'), local_only}, "ERROR: "},
        // Added options refuse what they cannot send, before the server starts.
        {{"-isolation=yes", local_only}, "ERROR: -isolation=yes: use true or false\n"},
        {{"-header=Content-Length:1", local_only}, "ERROR: -header=Content-Length:1: the server sets this header itself\n"},
        {{"-header=X-Test:a\r\nX-Forged: b", local_only},
         "ERROR: -header=X-Test:a??X-Forged: b: the value may not hold CR, LF, NUL or other control characters\n"},
        {{"-header=Bad Name:1", local_only}, "ERROR: "},
    };
    for (const failure& c : cases) {
        // A later -root= or -open= in the case replaces these.
        std::vector<std::string> args = {"-root=" + root.path(), "-open=no"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const program_result result = run_program(args);
        const std::string label = c.args.back().substr(0, 40);
        EXPECT_EQ(result.exit_code, 1) << label << "\n" << result.output;
        if (c.output.ends_with(": ")) {
            EXPECT_TRUE(result.output.starts_with(c.output)) << label << "\n" << result.output;
            EXPECT_EQ(result.output.find('\n'), result.output.size() - 1) << label << "\n" << result.output;
        } else {
            EXPECT_EQ(result.output, c.output) << label;
        }
    }
}

TEST(launcher_start, values_at_their_limits_are_used) {
    temp_folder root;
    // 62 characters: the first item of the port list is the one listened on.
    const std::string port = "127.0.0.1:0," + std::string(50, 'p');
    ASSERT_EQ(port.size(), 62u);
    started_program run({"-port=" + port, "-root=" + root.path(), "-open=no"});
    EXPECT_NE(announced_url(run.program.output(), root.path()), "") << run.program.output();

    // 4095 bytes of root folder: accepted and printed unchanged.
    std::string long_root = root.path() + "/";
    long_root += std::string(4095 - long_root.size(), 'd');
    started_program deep({"-root=" + long_root, local_only, "-open=no"});
    EXPECT_NE(announced_url(deep.program.output(), long_root), "") << deep.program.output().substr(0, 200);
}

TEST(launcher_interfaces, list_and_selection) {
    const program_result listed = run_program({"-interface=list", local_only, "-open=no"});
    EXPECT_EQ(listed.exit_code, 0);
    ASSERT_TRUE(listed.output.ends_with("\n\n") || listed.output == "\n") << listed.output;
    std::vector<std::string> addresses;
    static const std::regex line("interface (\\d+): (\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3})");
    size_t pos = 0;
    for (size_t end; (end = listed.output.find('\n', pos)) != std::string::npos && end > pos; pos = end + 1) {
        std::smatch match;
        const std::string text = listed.output.substr(pos, end - pos);
        ASSERT_TRUE(std::regex_match(text, match, line)) << text;
        EXPECT_EQ(match[1].str(), std::to_string(addresses.size()));
        EXPECT_NE(match[2].str(), "127.0.0.1");
        addresses.push_back(match[2].str());
    }
    EXPECT_EQ(pos, listed.output.size() - 1) << listed.output;
    EXPECT_LE(addresses.size(), 16u);

    // Quiet does not hide the list.
    const program_result quiet = run_program({"-q", "-interface=list", local_only, "-open=no"});
    EXPECT_EQ(quiet.exit_code, 0);
    EXPECT_EQ(quiet.output, listed.output);

    // An index selects among the addresses of a server bound to all of them (the unit test of
    // choose_announced_address); a server bound to loopback is announced there, whatever the index.
    temp_folder root;
    const int last = static_cast<int>(addresses.size()) - 1;
    const std::vector<std::string> options = {"-interface=" + std::to_string(last < 0 ? 0 : last), "-interface=99",
                                              "-interface=-1"};
    for (const std::string& option : options) {
        started_program run({option, "-root=" + root.path(), "-open=no", local_only});
        const std::string url = announced_url(run.program.output(), root.path());
        ASSERT_NE(url, "") << option << "\n" << run.program.output();
        EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(url_port(url))) << option;
    }
}

TEST(launcher_open, the_application_gets_the_server_url_as_its_one_argument) {
    temp_folder root, tools;
    // A blank in the path: the application is started directly, never through a shell.
    const std::string record = tools.path() + "/args";
    const std::string script = write_recorder(tools, "my browser/open.sh", record);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"-url=", ""},
        {"-url=tour.html", "/tour.html"},
        {"-url=/tour.html", "/tour.html"},
        {"-url=\\tour.html", "\\tour.html"},
        {"-url=a b;touch injected $(id)", "/a b;touch injected $(id)"},
    };
    for (const auto& [option, suffix] : cases) {
        fs::remove(record);
        std::vector<std::string> args = {"-root=" + root.path(), "-open=" + script, local_only};
        if (!option.empty()) args.push_back(option);
        started_program run(args);
        ASSERT_NE(run.url, "") << option << "\n" << run.program.output();
        ASSERT_TRUE(wait_for_file(record)) << option;
        EXPECT_EQ(tools.read("args"), "1\n" + run.url + suffix + "\n") << option;
    }
    EXPECT_FALSE(fs::exists("injected"));
}

TEST(launcher_open, default_opener_is_xdg_open_and_open_no_is_not_undone) {
    temp_folder root, tools;
    const std::string record = tools.path() + "/args";
    // Found first on PATH, so no real browser is ever started.
    write_recorder(tools, "bin/xdg-open", record);
    path_prefix path(tools.path() + "/bin");
    {
        started_program run({"-root=" + root.path(), local_only});
        ASSERT_NE(run.url, "") << run.program.output();
        ASSERT_TRUE(wait_for_file(record));
        EXPECT_EQ(tools.read("args"), "1\n" + run.url + "\n");
    }
    fs::remove(record);
    {
        started_program run({"-root=" + root.path(), "-open=no", "-open=default", local_only});
        ASSERT_NE(run.url, "") << run.program.output();
        // The opener would run right after the start-up text; give it ample time to show up.
        EXPECT_FALSE(wait_for_file(record, 1000));
    }
}

TEST(launcher_serving, curl_ranges_heads_and_the_header_settings) {
    if (!have_command("curl")) GTEST_SKIP() << "curl is not installed";
    temp_folder root;
    root.write("page.html", "0123456789abcdefghij");
    root.write("image.png", std::string("\x89PNG\r\n\x1a\n", 8) + "123456789012");

    struct setting {
        std::vector<std::string> args;
        bool html_no_cache, png_no_cache, cors;
    };
    const std::vector<setting> settings = {
        {{}, true, false, true},
        {{"-cors=false"}, true, false, false},
        {{"-nocache=all", "-cors=true"}, true, true, true},
        {{"-nocache=off"}, false, false, true},
    };
    for (const setting& s : settings) {
        std::vector<std::string> args = {"-root=" + root.path(), "-open=no", local_only};
        args.insert(args.end(), s.args.begin(), s.args.end());
        started_program run(args);
        ASSERT_NE(run.port, 0) << run.program.output();
        const std::string base = "http://127.0.0.1:" + std::to_string(run.port);
        const std::string label = s.args.empty() ? "defaults" : s.args[0];

        const http_answer range = parse_answer(curl("-i -r 0-9 " + base + "/page.html"));
        EXPECT_EQ(range.status, 206) << label;
        EXPECT_EQ(range.header("Content-Range"), "bytes 0-9/20") << label;
        EXPECT_EQ(range.header("Content-Length"), "10") << label;
        EXPECT_EQ(range.body, "0123456789") << label;

        for (const auto& [name, no_cache] : {std::pair{"page.html", s.html_no_cache}, {"image.png", s.png_no_cache}}) {
            const http_answer head = parse_answer(curl("-I " + base + "/" + name));
            EXPECT_EQ(head.status, 200) << label << " " << name;
            EXPECT_EQ(head.header("Content-Length"), "20") << label << " " << name;
            EXPECT_TRUE(head.body.empty()) << label << " " << name;
            EXPECT_EQ(head.header("Cache-Control").find("no-cache") != std::string::npos, no_cache)
                << label << " " << name;
            EXPECT_EQ(head.header("Pragma") == "no-cache", no_cache) << label << " " << name;
            EXPECT_EQ(head.header("Access-Control-Allow-Origin") == "*", s.cors) << label << " " << name;
            EXPECT_EQ(head.has_header("Access-Control-Allow-Origin"), s.cors) << label << " " << name;
        }
    }
}

// A build's compressed parts as curl takes them: decoded with --compressed, stored bytes without.
TEST(launcher_serving, compressed_builds_and_added_headers_with_curl) {
    if (!have_command("curl") || !have_command("gzip")) GTEST_SKIP() << "curl or gzip is not installed";
    temp_folder root;
    root.write("Build/data.json", "{\"message\":\"decoded\"}");
    ASSERT_EQ(run_command("gzip -k -n '" + root.path() + "/Build/data.json'"), 0);
    started_program run({"-root=" + root.path(), "-open=no", local_only, "-isolation=true",
                         "-header=Service-Worker-Allowed:/", "-header=Permissions-Policy:camera=()"});
    ASSERT_NE(run.port, 0) << run.program.output();
    const std::string base = "http://127.0.0.1:" + std::to_string(run.port);

    const http_answer decoded = parse_answer(curl("-i --compressed " + base + "/Build/data.json.gz"));
    EXPECT_EQ(decoded.status, 200);
    EXPECT_EQ(decoded.header("Content-Type"), "text/json");
    EXPECT_EQ(decoded.header("Content-Encoding"), "gzip");
    EXPECT_EQ(decoded.body, "{\"message\":\"decoded\"}");
    const http_answer stored = parse_answer(curl("-i " + base + "/Build/data.json.gz"));
    EXPECT_EQ(stored.header("Content-Type"), "application/x-gunzip");
    EXPECT_FALSE(stored.has_header("Content-Encoding"));
    EXPECT_EQ(stored.body.substr(0, 2), "\x1f\x8b");

    for (const std::string target : {"/Build/data.json.gz", "/Build/", "/missing", "/zelviotestingserver.css"}) {
        const http_answer answer = parse_answer(curl("-i " + base + target));
        EXPECT_EQ(answer.header("Cross-Origin-Opener-Policy"), "same-origin") << target;
        EXPECT_EQ(answer.header("Cross-Origin-Embedder-Policy"), "require-corp") << target;
        EXPECT_EQ(answer.header("Cross-Origin-Resource-Policy"), "cross-origin") << target;
        EXPECT_EQ(answer.header("Service-Worker-Allowed"), "/") << target;
        EXPECT_EQ(answer.header("Permissions-Policy"), "camera=()") << target;
    }
}

TEST(launcher_serving, the_launcher_index_files) {
    if (!have_command("curl")) GTEST_SKIP() << "curl is not installed";
    temp_folder root;
    // The first of index.html, index.htm, tour.html, zelvio.html that exists is served.
    root.write("tour.html", "the tour");
    root.write("zelvio.html", "not this");
    root.write("sub/zelvio.html", "zelvio page");
    root.write("other/tour.html", "not this");
    root.write("other/index.htm", "index.htm page");
    started_program run({"-root=" + root.path(), "-open=no", local_only});
    ASSERT_NE(run.port, 0) << run.program.output();
    const std::string base = "http://127.0.0.1:" + std::to_string(run.port);
    EXPECT_EQ(curl(base + "/"), "the tour");
    EXPECT_EQ(curl(base + "/sub/"), "zelvio page");
    EXPECT_EQ(curl(base + "/other/"), "index.htm page");
}

// A server bound to one address answers there only: that address is announced and opened, in the
// block for this computer when it is a loopback address.
TEST(launcher_address, a_server_bound_to_loopback_is_announced_and_opened_there) {
    temp_folder root, tools;
    root.write("index.html", "bound");
    std::vector<std::string> hosts = {"127.0.0.1"};
#ifdef __linux__
    hosts.push_back("127.0.0.2");  // the whole 127/8 block is loopback here (announced, not asked)
#endif
    for (const std::string& host : hosts) {
        SCOPED_TRACE(host);
        const std::string record = tools.path() + "/args";
        fs::remove(record);
        const std::string script = write_recorder(tools, "open.sh", record);
        started_program run({"-root=" + root.path(), "-open=" + script, "-port=" + host + ":0", "-interface=0"});
        ASSERT_NE(run.port, 0) << run.program.output();
        const std::string url = "http://" + host + ":" + std::to_string(run.port);
        EXPECT_EQ(announced_url(run.program.output(), root.path()), url) << run.program.output();
        EXPECT_NE(run.program.output().find("Server address for this computer:\n  " + url + "\n\nClose"),
                  std::string::npos)
            << run.program.output();
        ASSERT_TRUE(wait_for_file(record));
        EXPECT_EQ(tools.read("args"), "1\n" + url + "\n");
        if (host == "127.0.0.1") {
            EXPECT_EQ(parse_answer(exchange(run.port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n")).body, "bound");
        }
    }
}

// After a stop, the port is taken again at once although the last run's connections still wait
// out their close on it; a second copy on a port in use fails at once, as before.
TEST(launcher_restart, the_same_port_at_once_after_a_stop_but_never_beside_a_running_copy) {
    temp_folder root;
    root.write("a.txt", "again");
    int port = 0;
    {
        started_program first({"-root=" + root.path(), "-open=no", local_only});
        ASSERT_NE(first.port, 0) << first.program.output();
        port = first.port;
        // HTTP/1.0 without keep-alive: the server closes first, so its side waits in TIME_WAIT.
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(parse_answer(exchange(port, "GET /a.txt HTTP/1.0\r\n\r\n")).body, "again");
        }
        EXPECT_EQ(first.program.stop(), 0);
    }
    const std::string bind = "-port=127.0.0.1:" + std::to_string(port);
    started_program second({"-root=" + root.path(), "-open=no", bind});
    ASSERT_EQ(second.port, port) << second.program.output();
    EXPECT_EQ(parse_answer(exchange(port, "GET /a.txt HTTP/1.0\r\n\r\n")).body, "again");

    const program_result third = run_program({"-root=" + root.path(), "-open=no", bind}, 5000);
    EXPECT_EQ(third.exit_code, 1);
    EXPECT_EQ(third.output, "ERROR: Can't bind to port 127.0.0.1:" + std::to_string(port) +
                                "! Try finding another free port!\n");
    EXPECT_EQ(parse_answer(exchange(port, "GET /a.txt HTTP/1.0\r\n\r\n")).body, "again");
}

TEST(launcher_serving, dot_files_only_with_dotfiles_true) {
    if (!have_command("curl")) GTEST_SKIP() << "curl is not installed";
    temp_folder root;
    root.write(".env", "API_KEY=1");
    root.write(".well-known/security.txt", "Contact: x");
    for (const bool served : {false, true}) {
        std::vector<std::string> args = {"-root=" + root.path(), "-open=no", local_only};
        if (served) args.push_back("-dotfiles=true");
        started_program run(args);
        ASSERT_NE(run.port, 0) << run.program.output();
        const std::string base = "http://127.0.0.1:" + std::to_string(run.port);
        EXPECT_EQ(parse_answer(curl("-i " + base + "/.env")).status, served ? 200 : 404);
        EXPECT_EQ(curl(base + "/.well-known/security.txt"), "Contact: x");
    }
}
