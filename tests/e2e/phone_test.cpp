// The program as used for testing on phones: the QR code of the address (read back by zbar), the
// certificate made and kept with -cert=auto (checked with openssl and curl), the request log, and
// the clean stop on Ctrl+C and its kin. Every server binds 127.0.0.1 and every request goes there.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

const char* const local_only = "-port=127.0.0.1:0";
const char* const ready_text = "Close this window to stop the server!\n\n\n";

// Sets an environment variable for the programs the test starts; restores it afterwards.
struct environment_value {
    std::string name;
    bool had = false;
    std::string saved;
    environment_value(std::string variable, const char* value) : name(std::move(variable)) {
        const char* old = std::getenv(name.c_str());
        had = old != nullptr;
        if (had) saved = old;
        if (value != nullptr) {
            setenv(name.c_str(), value, 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    ~environment_value() {
        if (had) {
            setenv(name.c_str(), saved.c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
};

// The address the start-up text announces ("" when there is none).
std::string announced(const std::string& output) {
    const size_t at = output.find("Server address for");
    if (at == std::string::npos) return "";
    const size_t start = output.find("  ", at) + 2;
    return output.substr(start, output.find('\n', start) - start);
}

int port_of(const std::string& url) { return std::atoi(url.c_str() + url.rfind(':') + 1); }

// The QR code's lines: the run of lines made of blanks and half blocks only.
std::vector<std::string> qr_lines(const std::string& output) {
    std::vector<std::string> lines;
    bool inside = false;
    for (size_t at = 0; at < output.size();) {
        size_t end = output.find('\n', at);
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(at, end - at);
        at = end + 1;
        bool drawn = !line.empty();
        for (size_t i = 0; i < line.size() && drawn;) {
            if (line[i] == ' ') {
                ++i;
            } else if (line.compare(i, 3, "\u2580") == 0 || line.compare(i, 3, "\u2584") == 0 ||
                       line.compare(i, 3, "\u2588") == 0) {
                i += 3;
            } else {
                drawn = false;
            }
        }
        if (drawn) {
            lines.push_back(line);
            inside = true;
        } else if (inside) {
            break;
        }
    }
    return lines;
}

// What zbar reads in a picture drawn from the printed lines (each character two modules high).
std::string decode_qr(const std::vector<std::string>& lines, const temp_folder& folder) {
    std::vector<std::vector<bool>> rows;
    for (const std::string& line : lines) {
        std::vector<bool> top, bottom;
        for (size_t i = 0; i < line.size();) {
            if (line[i] == ' ') {
                top.push_back(false);
                bottom.push_back(false);
                ++i;
                continue;
            }
            top.push_back(line.compare(i, 3, "\u2584") != 0);
            bottom.push_back(line.compare(i, 3, "\u2580") != 0);
            i += 3;
        }
        rows.push_back(top);
        rows.push_back(bottom);
    }
    if (rows.empty()) return "";
    constexpr size_t scale = 4;
    const size_t width = rows[0].size() * scale;
    std::string picture = "P5\n" + std::to_string(width) + " " + std::to_string(rows.size() * scale) + "\n255\n";
    for (const auto& row : rows) {
        std::string pixels;
        for (size_t x = 0; x < width; ++x) pixels += x / scale < row.size() && row[x / scale] ? '\0' : '\xff';
        for (size_t i = 0; i < scale; ++i) picture += pixels;
    }
    const std::string path = folder.write("code.pgm", picture);
    std::string text;
    // zbar's library talks on standard error about things that do not matter here.
    run_command("{ zbarimg --quiet --raw '" + path + "' 2>/dev/null; }", &text);
    if (text.ends_with("\n")) text.pop_back();
    return text;
}

std::string curl(const std::string& args) {
    std::string output;
    run_command("curl -s -S --noproxy '*' --max-time 20 " + args, &output);
    return output;
}

// The certificate lines of the start-up text: the certificate's and the authority's path and
// fingerprint, and the set-up page's address.
struct certificate_line {
    std::string where;
    std::string fingerprint;
    std::string authority;
    std::string authority_fingerprint;
    std::string setup;
};
certificate_line certificate_of(const std::string& output) {
    static const std::regex line(
        "\nHTTPS certificate: (.+) \\(SHA-256 ((?:[0-9A-F]{2}:){31}[0-9A-F]{2})\\)\n"
        "Certificate authority: (.+) \\(SHA-256 ((?:[0-9A-F]{2}:){31}[0-9A-F]{2})\\)\n"
        "Phone set-up \\(trust the authority once\\): (http://[^\n]+)\n\n");
    std::smatch match;
    if (!std::regex_search(output, match, line)) return {};
    return {match[1].str(), match[2].str(), match[3].str(), match[4].str(), match[5].str()};
}

std::string openssl_fingerprint(const std::string& path) {
    std::string output;
    run_command("openssl x509 -noout -fingerprint -sha256 -in '" + path + "'", &output);
    const size_t at = output.find('=');
    return at == std::string::npos ? "" : output.substr(at + 1, output.find('\n') - at - 1);
}

// The program with -cert=auto and its configuration folder, started and ready.
struct auto_run {
    running_program program;
    std::string url;
    certificate_line certificate;
    explicit auto_run(std::vector<std::string> args) : program(with_defaults(std::move(args))) {
        if (program.wait_for_output(ready_text, 20000)) {
            url = announced(program.output());
            certificate = certificate_of(program.output());
        }
    }
    static std::vector<std::string> with_defaults(std::vector<std::string> args) {
        args.insert(args.begin(), {"-cert=auto", "-open=no", local_only});
        return args;
    }
};

#define REQUIRE_TOOLS(...)                                                                       \
    for (const char* tool : {__VA_ARGS__}) {                                                     \
        ASSERT_TRUE(have_command(tool)) << tool << " is needed (scripts/install-deps installs it)"; \
    }

bool wait_for_path(const std::string& path) {
    struct stat status {};
    for (int i = 0; i < 500 && stat(path.c_str(), &status) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return stat(path.c_str(), &status) == 0;
}

// A stand-in browser that writes the address it is given into a new file (named in *record),
// whole before the file appears under that name.
std::string write_opener(const temp_folder& tools, std::string* record) {
    static int count = 0;
    const std::string name = "open" + std::to_string(++count);
    *record = tools.path() + "/" + name + ".url";
    const std::string opener = tools.write(name + ".sh", "#!/bin/sh\nprintf '%s' \"$1\" > '" + *record +
                                                             ".part'\nmv '" + *record + ".part' '" + *record + "'\n");
    chmod(opener.c_str(), 0755);
    return opener;
}

// Waits (bounded) for the program to end; its exit code, or -1 when it did not end.
int wait_for_exit(int pid, int timeout_ms = 10000) {
    for (int waited = 0; waited <= timeout_ms; waited += 20) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

}  // namespace

TEST(phone_qr, zbar_reads_the_address_the_browser_is_opened_at) {
    REQUIRE_TOOLS("zbarimg", "openssl");
    temp_folder root, config, work;
    environment_value xdg("XDG_CONFIG_HOME", config.path().c_str());
    std::string page(200, 'p');
    for (size_t i = 0; i < page.size(); i += 20) page[i] = '/';
    page.replace(50, 9, "tour.html");
    struct row {
        std::vector<std::string> args;
        std::string suffix;
    };
    const std::vector<row> cases = {
        {{"-qr=true"}, ""},
        {{"-qr=true", "-url=tour.html?start=1"}, "/tour.html?start=1"},
        // Long enough for a version with several blocks and the version information.
        {{"-qr=true", "-cert=auto", "-url=" + page}, page.front() == '/' ? page : "/" + page},
    };
    for (const row& c : cases) {
        std::vector<std::string> args = {"-root=" + root.path(), "-open=no", local_only};
        args.insert(args.end(), c.args.begin(), c.args.end());
        running_program program(args);
        ASSERT_TRUE(program.wait_for_output(ready_text, 20000)) << program.output();
        const std::string output = program.output();
        const std::string url = announced(output);
        ASSERT_NE(url, "") << output;
        // Bound to loopback: the code holds the address that answers, not the LAN address.
        EXPECT_TRUE(url.starts_with("http://127.0.0.1:") || url.starts_with("https://127.0.0.1:")) << url;
        const std::vector<std::string> lines = qr_lines(output);
        ASSERT_FALSE(lines.empty()) << output;
        // A pipe gets no colour sequences.
        EXPECT_EQ(output.find('\x1b'), std::string::npos);
        // With the program's own authority the code leads to the set-up page, which goes on to
        // the address once the phone trusts the server.
        const bool setup = url.starts_with("https://");
        const std::string expected =
            setup ? "http://" + url.substr(8) + "/zelviotestingserver.setup?" + c.suffix : url + c.suffix;
        EXPECT_EQ(decode_qr(lines, work), expected) << c.args.back();
        // The code comes after the address block, and an empty line after it.
        EXPECT_LT(output.find(url), output.find(lines.front()));
        EXPECT_NE(output.find(lines.back() + "\n\n"), std::string::npos);
    }
}

TEST(phone_qr, too_long_quiet_and_bad_values) {
    temp_folder root;
    {
        running_program program({"-root=" + root.path(), "-open=no", local_only, "-qr=true", "-url=" + std::string(2400, 'u')});
        ASSERT_TRUE(program.wait_for_output(ready_text)) << program.output();
        const std::string output = program.output();
        const size_t length = announced(output).size() + 1 + 2400;
        // Bound to loopback: the block for this computer, which ends with one empty line.
        EXPECT_NE(output.find("this computer:\n  " + announced(output) + "\n\nNo QR code: the address is " +
                              std::to_string(length) +
                              " bytes long, a QR code holds at most 2331.\n\nClose this window"),
                  std::string::npos)
            << output;
        EXPECT_TRUE(qr_lines(output).empty());
    }
    {
        // Quiet: no code, and no log line for a request. The browser starts once the start-up is
        // complete; its stand-in records the address, which is then asked for.
        temp_folder tools;
        std::string record;
        const std::string opener = write_opener(tools, &record);
        running_program program({"-q", "-root=" + root.path(), "-open=" + opener, local_only, "-qr=true", "-log=true"});
        ASSERT_TRUE(wait_for_path(record));
        root.write("a.txt", "x");
        EXPECT_EQ(curl("http://127.0.0.1:" + std::to_string(port_of(read_file(record))) + "/a.txt"), "x");
        EXPECT_EQ(program.stop(), 0);
        EXPECT_EQ(program.output(), "");
    }
    for (const std::string bad : {"-qr=yes", "-qr=", "-log=1", "-log=TRUE"}) {
        const program_result result = run_program({"-root=" + root.path(), "-open=no", local_only, bad});
        EXPECT_EQ(result.exit_code, 1) << bad;
        EXPECT_EQ(result.output, "ERROR: " + bad + ": use true or false\n");
    }
}

TEST(phone_certificate, made_once_kept_and_trusted_by_curl) {
    REQUIRE_TOOLS("openssl", "curl");
    temp_folder root, config;
    root.write("hello.txt", "hello phone");
    environment_value xdg("XDG_CONFIG_HOME", config.path().c_str());
    const std::string folder = config.path() + "/zelviotestingserver";
    const std::string certificate = folder + "/certificate.pem";
    const std::string authority = folder + "/authority.pem";

    std::string first_fingerprint, first_pem;
    {
        auto_run run({"-root=" + root.path()});
        ASSERT_NE(run.url, "") << run.program.output();
        EXPECT_TRUE(run.url.starts_with("https://")) << run.url;
        EXPECT_EQ(run.certificate.where, certificate) << run.program.output();
        EXPECT_EQ(run.certificate.fingerprint, openssl_fingerprint(certificate));
        EXPECT_EQ(run.certificate.authority, authority);
        EXPECT_EQ(run.certificate.authority_fingerprint, openssl_fingerprint(authority));
        first_fingerprint = run.certificate.fingerprint;
        first_pem = read_file(certificate);

        // By name and by address, trusting the authority only.
        const std::string port = std::to_string(port_of(run.url));
        for (const std::string host : {"localhost", "127.0.0.1"}) {
            EXPECT_EQ(curl("--cacert '" + authority + "' https://" + host + ":" + port + "/hello.txt"), "hello phone")
                << host;
        }
        // Kept connections, as -keepalive=true would give; and plain http:// is sent to https://.
        std::string verbose;
        run_command("curl -s -v --noproxy '*' --max-time 20 --cacert '" + authority + "' https://127.0.0.1:" + port +
                        "/hello.txt https://127.0.0.1:" + port + "/hello.txt",
                    &verbose);
        EXPECT_NE(verbose.find("Re-using existing connection"), std::string::npos) << verbose;
        EXPECT_EQ(curl("-L --cacert '" + authority + "' http://127.0.0.1:" + port + "/hello.txt"), "hello phone");
    }

    // What iOS and Chrome look for.
    std::string text;
    ASSERT_EQ(run_command("openssl x509 -noout -text -in '" + certificate + "'", &text), 0);
    for (const std::string expected :
         {"Signature Algorithm: ecdsa-with-SHA256", "Public-Key: (256 bit)", "NIST CURVE: P-256",
          "X509v3 Basic Constraints: critical\n                CA:FALSE",
          "X509v3 Key Usage: critical\n                Digital Signature",
          "X509v3 Extended Key Usage: \n                TLS Web Server Authentication", "DNS:localhost",
          "IP Address:127.0.0.1", "IP Address:0:0:0:0:0:0:0:1", "X509v3 Subject Key Identifier",
          "X509v3 Authority Key Identifier"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
    EXPECT_EQ(certificate_lifetime_seconds(certificate), 397L * 86400);

    for (const char* name : {"/certificate-key.pem", "/authority-key.pem"}) {
        struct stat key_status {};
        ASSERT_EQ(stat((folder + name).c_str(), &key_status), 0) << name;
        EXPECT_EQ(key_status.st_mode & 0777, 0600u) << name;
    }
    struct stat folder_status {};
    ASSERT_EQ(stat(folder.c_str(), &folder_status), 0);
    EXPECT_EQ(folder_status.st_mode & 077, 0u);

    // The second start uses the same certificate, so a phone that accepted it once keeps it.
    auto_run again({"-root=" + root.path()});
    ASSERT_NE(again.url, "") << again.program.output();
    EXPECT_EQ(again.certificate.fingerprint, first_fingerprint);
    EXPECT_EQ(read_file(certificate), first_pem);
    EXPECT_EQ(again.certificate.authority_fingerprint, openssl_fingerprint(authority));
}

TEST(phone_certificate, home_config_folder_when_no_xdg_folder_is_set) {
    REQUIRE_TOOLS("openssl");
    temp_folder root, home;
    environment_value unset("XDG_CONFIG_HOME", nullptr);
    environment_value relative_home("HOME", home.path().c_str());
    {
        // A relative XDG_CONFIG_HOME does not count.
        environment_value relative("XDG_CONFIG_HOME", "relative/config");
        auto_run run({"-root=" + root.path()});
        EXPECT_EQ(run.certificate.where, home.path() + "/.config/zelviotestingserver/certificate.pem")
            << run.program.output();
    }
    EXPECT_FALSE(home.exists("relative"));
}

TEST(phone_certificate, kept_files_that_cannot_serve_are_replaced) {
    REQUIRE_TOOLS("openssl");
    temp_folder root, config, work;
    environment_value xdg("XDG_CONFIG_HOME", config.path().c_str());
    const std::string folder = config.path() + "/zelviotestingserver";
    const std::string certificate = folder + "/certificate.pem";
    const std::string key = folder + "/certificate-key.pem";
    const std::string authority = folder + "/authority.pem";
    std::string names;
    {
        auto_run run({"-root=" + root.path()});
        ASSERT_NE(run.certificate.fingerprint, "") << run.program.output();
    }
    // The names the program wants, to make certificates that differ from its own in one point.
    run_command("openssl x509 -noout -ext subjectAltName -in '" + certificate + "' | tail -n 1", &names);
    names = std::regex_replace(names, std::regex("IP Address:"), "IP:");
    names = std::regex_replace(names, std::regex("0:0:0:0:0:0:0:1"), "::1");
    names = std::regex_replace(names, std::regex("[ \n]"), "");
    ASSERT_NE(names.find("DNS:localhost"), std::string::npos) << names;
    const std::string good_pem = read_file(certificate);
    const std::string good_key = read_file(key);

    auto openssl_made = [&](int days, const std::string& alternative_names) {
        const std::string c = work.path() + "/c.pem", k = work.path() + "/k.pem";
        run_command("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days " +
                    std::to_string(days) + " -subj /CN=test -addext 'subjectAltName=" + alternative_names +
                    "' -keyout '" + k + "' -out '" + c + "'");
        return std::pair{read_file(c), read_file(k)};
    };
    const auto [other_pem, other_key] = openssl_made(100, names);
    // Issued by the program's authority, and differing from its own in one point.
    auto authority_made = [&](int days, const std::string& alternative_names) {
        const std::string c = work.path() + "/c.pem", k = work.path() + "/k.pem", r = work.path() + "/r.pem";
        const std::string extensions = work.write("ext.cnf", "subjectAltName=" + alternative_names + "\n");
        run_command("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=test -keyout '" + k +
                    "' -out '" + r + "' 2>/dev/null && openssl x509 -req -in '" + r + "' -CA '" + authority +
                    "' -CAkey '" + folder + "/authority-key.pem' -days " + std::to_string(days) +
                    " -extfile '" + extensions + "' -out '" + c + "' 2>/dev/null");
        return std::pair{read_file(c), read_file(k)};
    };
    const auto [issued_pem, issued_key] = authority_made(100, names);
    const auto [expiring_pem, expiring_key] = authority_made(10, names);
    const auto [narrow_pem, narrow_key] = authority_made(100, "DNS:localhost,IP:127.0.0.1");
    ASSERT_NE(issued_pem, "");
    struct row {
        const char* name;
        std::string certificate_text, key_text;
        mode_t key_mode;
        bool reused;
    };
    const std::vector<row> cases = {
        {"the program's own", good_pem, good_key, 0600, true},
        {"another one the authority issued for the same names", issued_pem, issued_key, 0600, true},
        // As the earlier version made them: replaced once by one the authority issues.
        {"a self-signed certificate with the same names", other_pem, other_key, 0600, false},
        {"corrupt certificate", "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n", good_key,
         0600, false},
        {"truncated certificate", good_pem.substr(0, good_pem.size() / 2), good_key, 0600, false},
        {"empty key", good_pem, "", 0600, false},
        {"key of another certificate", good_pem, other_key, 0600, false},
        {"key readable by others", good_pem, good_key, 0644, false},
        {"expires within 30 days", expiring_pem, expiring_key, 0600, false},
        {"names that miss an address", narrow_pem, narrow_key, 0600, false},
    };
    for (const row& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::ofstream(certificate, std::ios::binary | std::ios::trunc) << c.certificate_text;
            std::ofstream(key, std::ios::binary | std::ios::trunc) << c.key_text;
            chmod(key.c_str(), c.key_mode);
        }
        auto_run run({"-root=" + root.path()});
        ASSERT_NE(run.certificate.fingerprint, "") << run.program.output();
        EXPECT_EQ(run.certificate.where, certificate);
        EXPECT_EQ(read_file(certificate) == c.certificate_text, c.reused);
        EXPECT_EQ(run.certificate.fingerprint, openssl_fingerprint(certificate));
        struct stat key_status {};
        stat(key.c_str(), &key_status);
        EXPECT_EQ(key_status.st_mode & 0777, c.reused ? c.key_mode : 0600u);
        EXPECT_EQ(curl("--cacert '" + authority + "' -o /dev/null -w '%{http_code}' https://127.0.0.1:" +
                       std::to_string(port_of(run.url)) + "/"),
                  "200")
            << run.program.output();
    }
}


TEST(phone_certificate, a_folder_that_cannot_be_used_gives_a_certificate_for_this_run) {
    REQUIRE_TOOLS("openssl", "curl");
    temp_folder root, config;
    root.write("a.txt", "in memory");
    const std::string blocked = config.write("blocked", "a file where the folder would be");
    struct row {
        const char* name;
        std::string xdg;
        std::string reason;
    };
    std::vector<row> cases = {
        {"a file in the way", blocked, "(Not a directory)"},
        {"writable by others", config.make_folder("open"), "(other users can write to the folder above it)"},
    };
    chmod((config.path() + "/open").c_str(), 0777);
    std::vector<std::string> others;
    if (geteuid() == 0) {
        // Another user's folder, with a certificate in it: neither used nor written.
        const std::string foreign = config.make_folder("foreign") + "/zelviotestingserver";
        mkdir(foreign.c_str(), 0700);
        config.write("foreign/zelviotestingserver/certificate.pem", "planted");
        config.write("foreign/zelviotestingserver/certificate-key.pem", "planted");
        for (const char* path : {"", "/certificate.pem", "/certificate-key.pem"}) {
            ASSERT_EQ(chown((foreign + path).c_str(), 65534, 65534), 0);
        }
        cases.push_back({"another user's folder", config.path() + "/foreign", "(it belongs to another user)"});
    }
    for (const row& c : cases) {
        SCOPED_TRACE(c.name);
        environment_value xdg("XDG_CONFIG_HOME", c.xdg.c_str());
        auto_run run({"-root=" + root.path()});
        ASSERT_NE(run.url, "") << run.program.output();
        const std::string output = run.program.output();
        const std::string warning = "\nWARNING: the certificate cannot be kept in " + c.xdg + "/zelviotestingserver " +
                                    c.reason + ", so it is made for this run only\nHTTPS certificate: ";
        EXPECT_NE(output.find(warning), std::string::npos) << output;
        EXPECT_EQ(run.certificate.where, "made for this run only");
        EXPECT_EQ(curl("-k https://127.0.0.1:" + std::to_string(port_of(run.url)) + "/a.txt"), "in memory");
        // The fingerprint shown is the one the server presents.
        std::string presented;
        run_command("openssl s_client -connect 127.0.0.1:" + std::to_string(port_of(run.url)) +
                        " < /dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256",
                    &presented);
        EXPECT_NE(presented.find(run.certificate.fingerprint), std::string::npos) << presented;
    }
    if (geteuid() == 0) {
        EXPECT_EQ(config.read("foreign/zelviotestingserver/certificate.pem"), "planted");
    }
}

TEST(phone_stop, signals_stop_the_server_cleanly) {
    temp_folder root, tools;
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        for (const bool quiet : {false, true}) {
            SCOPED_TRACE(std::to_string(signal_number) + (quiet ? " quiet" : ""));
            // The browser's stand-in runs once the start is complete, quiet or not.
            std::string record;
            const std::string opener = write_opener(tools, &record);
            std::vector<std::string> args = {"-root=" + root.path(), "-open=" + opener, local_only};
            if (quiet) args.insert(args.begin(), "-q");
            running_program program(args);
            ASSERT_TRUE(wait_for_path(record)) << program.output();
            ASSERT_EQ(kill(program.pid(), signal_number), 0);
            if (!quiet) {
                EXPECT_TRUE(program.wait_for_output("Server stopped.\n")) << program.output();
            }
            EXPECT_EQ(wait_for_exit(program.pid()), 0);
            const std::string output = program.output();
            if (quiet) {
                EXPECT_EQ(output, "");
            } else {
                EXPECT_TRUE(output.ends_with(std::string(ready_text) + "Server stopped.\n")) << output;
            }
        }
    }
}

TEST(phone_stop, a_second_ctrl_c_ends_at_once) {
    temp_folder root;
    root.write("big.bin", std::string(64 * 1024 * 1024, 'b'));
    running_program program({"-root=" + root.path(), "-open=no", local_only});
    ASSERT_TRUE(program.wait_for_output(ready_text)) << program.output();
    // An answer on its way to a client that reads nothing: the stop gives it a moment to finish.
    raw_client reader(port_of(announced(program.output())));
    ASSERT_TRUE(reader.send("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_FALSE(reader.receive(1, 5000).empty());
    ASSERT_EQ(kill(program.pid(), SIGINT), 0);
    // Two signals still pending together would merge into one, so the second is sent again and
    // again for a while, far shorter than the moment the stop gives the answer: whichever comes
    // after the first was taken ends the program.
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (kill(program.pid(), SIGINT) != 0) break;
    }
    EXPECT_EQ(wait_for_exit(program.pid()), 128 + SIGINT);
    EXPECT_EQ(program.output().find("Server stopped."), std::string::npos);
}

TEST(phone_log, one_line_per_request_whole_and_escaped) {
    REQUIRE_TOOLS("curl");
    temp_folder root;
    root.write("a.txt", "0123456789");
    for (size_t i = 0; i < 40; ++i) root.write("tiles/" + std::to_string(i) + ".txt", std::string(100 + i, 't'));
    running_program program({"-root=" + root.path(), "-open=no", local_only, "-log=true"});
    ASSERT_TRUE(program.wait_for_output(ready_text)) << program.output();
    const std::string base = "http://127.0.0.1:" + std::to_string(port_of(announced(program.output())));

    EXPECT_EQ(curl(base + "/a.txt"), "0123456789");
    curl("-o /dev/null '" + base + "/missing%1b%5b2J.txt?x=1'");
    std::string many = "-Z --parallel-max 20 -o /dev/null";
    for (int i = 0; i < 40; ++i) many += " -o /dev/null " + base + "/tiles/" + std::to_string(i) + ".txt";
    curl(many);
    ASSERT_TRUE(program.wait_for_output("/tiles/39.txt 200 ")) << program.output();
    ASSERT_EQ(kill(program.pid(), SIGINT), 0);
    ASSERT_TRUE(program.wait_for_output("Server stopped.\n")) << program.output();
    const std::string output = program.output();

    std::string log = output.substr(output.find(ready_text) + std::string(ready_text).size());
    ASSERT_TRUE(log.ends_with("Server stopped.\n"));
    log.resize(log.size() - std::string("Server stopped.\n").size());
    static const std::regex line(
        "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d 127\\.0\\.0\\.1 GET (\\S+) (\\d{3}) (\\d+) bytes \\d+ ms");
    std::vector<std::string> targets;
    for (size_t at = 0; at < log.size();) {
        const size_t end = log.find('\n', at);
        const std::string text = log.substr(at, end - at);
        at = end + 1;
        std::smatch match;
        ASSERT_TRUE(std::regex_match(text, match, line)) << text;
        targets.push_back(match[1].str());
        if (match[1].str() == "/a.txt") {
            EXPECT_EQ(match[2].str(), "200");
            EXPECT_EQ(match[3].str(), "10");  // the body, as the access log counts
        }
        if (match[1].str().starts_with("/missing")) {
            EXPECT_EQ(match[2].str(), "404");
            EXPECT_EQ(match[1].str(), "/missing\\x1b[2J.txt?x=1");
        }
    }
    EXPECT_EQ(targets.size(), 42u) << log;
    EXPECT_EQ(output.find('\x1b'), std::string::npos);  // a pipe: no colours, and no raw escape
}

// Starts at the same moment on a fresh folder: one makes the pair while the others wait, then they
// take it, so every one serves and the files on disk belong together.
TEST(phone_certificate, starts_at_once_share_one_whole_pair) {
    REQUIRE_TOOLS("openssl", "curl");
    temp_folder root;
    root.write("a.txt", "shared");
    constexpr int trials = 8;
    constexpr int starts = 3;
    for (int trial = 0; trial < trials; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        temp_folder config;
        environment_value xdg("XDG_CONFIG_HOME", config.path().c_str());
        const std::string folder = config.path() + "/zelviotestingserver";
        std::vector<std::unique_ptr<running_program>> programs;
        for (int i = 0; i < starts; ++i) {
            programs.push_back(std::make_unique<running_program>(
                std::vector<std::string>{"-cert=auto", "-open=no", local_only, "-root=" + root.path()}));
        }
        std::vector<std::string> fingerprints;
        for (const auto& program : programs) {
            ASSERT_TRUE(program->wait_for_output(ready_text, 20000)) << program->output();
            const std::string output = program->output();
            fingerprints.push_back(certificate_of(output).fingerprint);
            EXPECT_EQ(curl("--cacert '" + folder + "/authority.pem' https://127.0.0.1:" +
                           std::to_string(port_of(announced(output))) + "/a.txt"),
                      "shared")
                << output;
        }
        for (const std::string& fingerprint : fingerprints) EXPECT_EQ(fingerprint, fingerprints.front());
        EXPECT_EQ(certificate_of(programs.back()->output()).authority_fingerprint,
                  openssl_fingerprint(folder + "/authority.pem"));
        EXPECT_EQ(openssl_fingerprint(folder + "/certificate.pem"), fingerprints.front());
        std::string certificate_key, kept_key;
        run_command("openssl x509 -noout -pubkey -in '" + folder + "/certificate.pem'", &certificate_key);
        run_command("openssl pkey -pubout -in '" + folder + "/certificate-key.pem'", &kept_key);
        EXPECT_NE(certificate_key, "");
        EXPECT_EQ(certificate_key, kept_key);
    }
}

// The redirect of plain http:// on the -cert=auto port is an answer like any other: it carries the
// headers that -header= adds.
TEST(phone_certificate, the_redirect_to_https_carries_the_added_headers) {
    REQUIRE_TOOLS("openssl");
    temp_folder root, config;
    environment_value xdg("XDG_CONFIG_HOME", config.path().c_str());
    auto_run run({"-root=" + root.path(), "-header=X-Test:one", "-header=Service-Worker-Allowed:/"});
    ASSERT_NE(run.url, "") << run.program.output();
    const std::string port = std::to_string(port_of(run.url));
    EXPECT_EQ(exchange(port_of(run.url), "GET /a.txt?b=1 HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n"),
              "HTTP/1.1 301 Moved Permanently\r\nLocation: https://127.0.0.1:" + port +
                  "/a.txt?b=1\r\nContent-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n"
                  "X-Test: one\r\nService-Worker-Allowed: /\r\n\r\n");
}
