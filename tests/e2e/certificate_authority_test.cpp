// The local certificate authority of -cert=auto as phones and their browsers meet it: the chain
// that openssl accepts for every name and address and the names it refuses, the files kept and
// reused, the set-up page, certificate and profile answered on plain HTTP to the HTTPS port, a
// headless Chromium that trusts the authority through its NSS database, and the QR code read from a
// screenshot of a real terminal. Every server binds 127.0.0.1 and every request goes there.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

const char* const ready_text = "Close this window to stop the server!\n\n\n";
constexpr char chromium_path[] = "/usr/bin/chromium";

#define REQUIRE_TOOLS(...)                                                                       \
    for (const char* tool : {__VA_ARGS__}) {                                                     \
        ASSERT_TRUE(have_command(tool)) << tool << " is needed (scripts/install-deps installs it)"; \
    }

struct environment_value {
    std::string name;
    bool had = false;
    std::string saved;
    environment_value(std::string variable, const char* value) : name(std::move(variable)) {
        const char* old = std::getenv(name.c_str());
        had = old != nullptr;
        if (had) saved = old;
        setenv(name.c_str(), value, 1);
    }
    ~environment_value() {
        if (had) {
            setenv(name.c_str(), saved.c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
};

std::string match_of(const std::string& text, const std::string& pattern) {
    std::smatch match;
    return std::regex_search(text, match, std::regex(pattern)) ? match[1].str() : "";
}

// A -cert=auto run with its own configuration folder, started and ready.
struct authority_run {
    running_program program;
    int port = 0;
    std::string fingerprint, authority_fingerprint, setup;
    explicit authority_run(const std::string& root, std::vector<std::string> extra = {},
                           const std::string& port_text = "127.0.0.1:0")
        : program(arguments(root, std::move(extra), port_text)) {
        if (!program.wait_for_output(ready_text, 20000)) return;
        const std::string output = program.output();
        port = std::atoi(match_of(output, "\n  https://[^\n]*:([0-9]+)\n").c_str());
        fingerprint = match_of(output, "\nHTTPS certificate: .* \\(SHA-256 ([0-9A-F:]+)\\)\n");
        authority_fingerprint = match_of(output, "\nCertificate authority: .* \\(SHA-256 ([0-9A-F:]+)\\)\n");
        setup = match_of(output, "\nPhone set-up \\(trust the authority once\\): (http://[^\n]+)\n");
    }
    static std::vector<std::string> arguments(const std::string& root, std::vector<std::string> extra,
                                              const std::string& port_text) {
        std::vector<std::string> args = {"-cert=auto", "-open=no", "-port=" + port_text, "-root=" + root};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
};

std::string openssl_fingerprint(const std::string& path) {
    std::string output;
    run_command("openssl x509 -noout -fingerprint -sha256 -in '" + path + "'", &output);
    const size_t at = output.find('=');
    return at == std::string::npos ? "" : output.substr(at + 1, output.find('\n') - at - 1);
}

std::string plain_get(int port, const std::string& method, const std::string& target) {
    return ::exchange(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
}

// The body of a PEM text (its base64 lines joined), the form in which a key would leak.
std::string pem_body(const std::string& pem) {
    std::string body;
    size_t at = pem.find('\n');
    while (at != std::string::npos && at + 1 < pem.size()) {
        size_t end = pem.find('\n', at + 1);
        const std::string line = pem.substr(at + 1, end - at - 1);
        if (!line.starts_with("-----")) body += line;
        at = end;
    }
    return body;
}

}  // namespace

TEST(local_authority, the_served_chain_verifies_for_every_name_and_only_local_names_can_be_signed) {
    REQUIRE_TOOLS("openssl");
    temp_folder root, config, work;
    environment_value xdg("XDG_CONFIG_HOME", config.path().c_str());
    const std::string folder = config.path() + "/zelviotestingserver";
    const std::string authority = folder + "/authority.pem";
    const std::string authority_key = folder + "/authority-key.pem";
    authority_run run(root.path());
    ASSERT_GT(run.port, 0) << run.program.output();
    EXPECT_EQ(run.authority_fingerprint, openssl_fingerprint(authority));

    // The certificate the server presents, checked by name and by address against the authority.
    std::string served;
    run_command("openssl s_client -connect 127.0.0.1:" + std::to_string(run.port) +
                    " -servername localhost < /dev/null 2>/dev/null | openssl x509 > '" + work.path() + "/served.pem'",
                &served);
    const std::string served_path = work.path() + "/served.pem";
    EXPECT_EQ(openssl_fingerprint(served_path), run.fingerprint);
    std::string names;
    run_command("openssl x509 -noout -ext subjectAltName -in '" + served_path + "' | tail -n 1", &names);
    std::vector<std::string> checks;
    for (const std::string& entry : {std::string("DNS:"), std::string("IP Address:")}) {
        for (size_t at = names.find(entry); at != std::string::npos; at = names.find(entry, at + 1)) {
            const size_t begin = at + entry.size();
            const std::string value = names.substr(begin, names.find_first_of(",\n", begin) - begin);
            checks.push_back((entry == "DNS:" ? "-verify_hostname " : "-verify_ip ") + value);
        }
    }
    ASSERT_GE(checks.size(), 4u) << names;  // localhost, 127.0.0.1, ::1 and more
    for (const std::string& check : checks) {
        std::string verdict;
        EXPECT_EQ(run_command("openssl verify -CAfile '" + authority + "' " + check + " '" + served_path + "'", &verdict),
                  0)
            << check << "\n" << verdict;
    }

    std::string text;
    ASSERT_EQ(run_command("openssl x509 -noout -text -in '" + authority + "'", &text), 0);
    for (const std::string expected :
         {"Signature Algorithm: ecdsa-with-SHA256", "NIST CURVE: P-256", "CA:TRUE, pathlen:0",
          "X509v3 Key Usage: critical\n                Certificate Sign, CRL Sign", "X509v3 Name Constraints: critical",
          "DNS:localhost\n", "DNS:.local\n", "DNS:home.arpa\n", "DNS:.internal\n", "DNS:.lan\n",
          "IP:127.0.0.0/255.0.0.0", "IP:10.0.0.0/255.0.0.0", "IP:172.16.0.0/255.240.0.0", "IP:192.168.0.0/255.255.0.0",
          "IP:169.254.0.0/255.255.0.0", "IP:100.64.0.0/255.192.0.0",
          "IP:0:0:0:0:0:0:0:1/FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF", "IP:FC00:0:0:0:0:0:0:0/FE00:0:0:0:0:0:0:0",
          "IP:FE80:0:0:0:0:0:0:0/FFC0:0:0:0:0:0:0:0", "Subject: O = zelvio Testing Server, CN = zelvio Testing Server authority (",
          "X509v3 Subject Key Identifier"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
    EXPECT_EQ(certificate_lifetime_seconds(authority), 3652L * 86400);

    // Whoever holds a copy of the key can sign only what the constraints permit: never a real site.
    struct row {
        std::string names;
        bool accepted;
    };
    const std::vector<row> cases = {
        {"DNS:phone-test.local", true},
        {"DNS:printer.home.arpa", true},
        {"DNS:build.internal", true},
        {"IP:192.168.1.20", true},
        {"IP:fd12:3456::1", true},
        {"DNS:example.com", false},
        {"DNS:www.example.com", false},
        {"DNS:localhost,DNS:example.com", false},
        {"IP:8.8.8.8", false},
        {"IP:2001:db8::1", false},
    };
    for (const row& c : cases) {
        SCOPED_TRACE(c.names);
        const std::string key = work.path() + "/forged-key.pem", request = work.path() + "/forged.csr";
        const std::string forged = work.path() + "/forged.pem";
        const std::string extensions = work.write("forged.cnf", "subjectAltName=" + c.names + "\n");
        std::remove(forged.c_str());
        ASSERT_EQ(run_command("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=forged "
                              "-keyout '" + key + "' -out '" + request + "' && openssl x509 -req -in '" + request +
                              "' -CA '" + authority + "' -CAkey '" + authority_key + "' -days 30 -extfile '" +
                              extensions + "' -out '" + forged + "'"),
                  0);
        std::string verdict;
        const int status = run_command("openssl verify -CAfile '" + authority + "' '" + forged + "'", &verdict);
        EXPECT_EQ(status == 0, c.accepted) << verdict;
        if (!c.accepted) {
            EXPECT_NE(verdict.find("permitted subtree violation"), std::string::npos) << verdict;
        }
    }
}

TEST(local_authority, kept_across_starts_and_a_new_address_keeps_the_authority) {
    REQUIRE_TOOLS("openssl");
    temp_folder root, config;
    environment_value xdg("XDG_CONFIG_HOME", config.path().c_str());
    const std::string folder = config.path() + "/zelviotestingserver";
    const std::string authority = folder + "/authority.pem";
    const std::string certificate = folder + "/certificate.pem";
    std::string first_authority, first_certificate;
    {
        authority_run run(root.path());
        ASSERT_GT(run.port, 0) << run.program.output();
        first_authority = read_file(authority);
        first_certificate = read_file(certificate);
    }
    for (const char* name : {"", "/authority-key.pem", "/certificate-key.pem"}) {
        struct stat status {};
        ASSERT_EQ(stat((folder + name).c_str(), &status), 0) << name;
        EXPECT_EQ(status.st_mode & 0777, *name == '\0' ? 0700u : 0600u) << name;
    }
    {
        authority_run again(root.path());
        ASSERT_GT(again.port, 0) << again.program.output();
        EXPECT_EQ(read_file(authority), first_authority);
        EXPECT_EQ(read_file(certificate), first_certificate);
    }
    // Bound to another loopback address (no connection is made to it): the certificate is issued
    // anew to name it, by the same authority, so a phone that trusts it is not asked again.
    authority_run moved(root.path(), {}, "127.0.0.77:0");
    ASSERT_TRUE(moved.program.wait_for_output(ready_text, 20000)) << moved.program.output();
    EXPECT_EQ(read_file(authority), first_authority);
    EXPECT_NE(read_file(certificate), first_certificate);
    std::string verdict;
    EXPECT_EQ(run_command("openssl verify -CAfile '" + authority + "' -verify_ip 127.0.0.77 '" + certificate + "'", &verdict),
              0)
        << verdict;
    EXPECT_EQ(run_command("openssl verify -CAfile '" + authority + "' -verify_ip 127.0.0.1 '" + certificate + "'", &verdict),
              0)
        << verdict;
}

TEST(setup_page, answered_on_plain_http_to_the_https_port_with_the_authority_and_the_profile) {
    REQUIRE_TOOLS("openssl", "python3");
    temp_folder root, config, work;
    environment_value xdg("XDG_CONFIG_HOME", config.path().c_str());
    const std::string folder = config.path() + "/zelviotestingserver";
    authority_run run(root.path(), {"-header=X-Test:one"});
    ASSERT_GT(run.port, 0) << run.program.output();
    const std::string port = std::to_string(run.port);
    EXPECT_EQ(run.setup, "http://127.0.0.1:" + port + "/zelviotestingserver.setup");

    const http_answer page = parse_answer(plain_get(run.port, "GET", "/zelviotestingserver.setup?/tour.html"));
    EXPECT_EQ(page.status, 200) << page.head;
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.header("Cache-Control"), "no-store");
    EXPECT_EQ(page.header("X-Test"), "one");
    for (const std::string& expected :
         {run.authority_fingerprint, std::string("Certificate Trust Settings"), std::string("Encryption &amp; credentials"),
          std::string("CA certificate"), std::string("/zelviotestingserver.mobileconfig"),
          std::string("/zelviotestingserver.crt"), std::string("Firefox"), std::string("network you trust"),
          std::string("'https://' + location.host")}) {
        EXPECT_NE(page.body.find(expected), std::string::npos) << expected;
    }

    std::string der;
    run_command("openssl x509 -outform der -in '" + folder + "/authority.pem' -out '" + work.path() + "/authority.der'");
    der = read_file(work.path() + "/authority.der");
    ASSERT_GT(der.size(), 100u);
    const http_answer certificate = parse_answer(plain_get(run.port, "GET", "/zelviotestingserver.crt"));
    EXPECT_EQ(certificate.status, 200);
    EXPECT_EQ(certificate.header("Content-Type"), "application/x-x509-ca-cert");
    EXPECT_EQ(certificate.body, der);

    const http_answer profile = parse_answer(plain_get(run.port, "GET", "/zelviotestingserver.mobileconfig"));
    EXPECT_EQ(profile.status, 200);
    EXPECT_EQ(profile.header("Content-Type"), "application/x-apple-aspen-config");
    const std::string profile_path = work.write("profile.mobileconfig", profile.body);
    const std::string script = work.write("check.py",
                                          "import plistlib, sys\n"
                                          "p = plistlib.load(open(sys.argv[1], 'rb'))\n"
                                          "c = p['PayloadContent'][0]\n"
                                          "assert p['PayloadType'] == 'Configuration', p['PayloadType']\n"
                                          "assert c['PayloadType'] == 'com.apple.security.root', c['PayloadType']\n"
                                          "assert p['PayloadUUID'] != c['PayloadUUID']\n"
                                          "assert c['PayloadContent'] == open(sys.argv[2], 'rb').read()\n"
                                          "print('ok', p['PayloadDisplayName'])\n");
    std::string checked;
    EXPECT_EQ(run_command("python3 '" + script + "' '" + profile_path + "' '" + work.path() + "/authority.der'", &checked), 0)
        << checked;
    EXPECT_TRUE(checked.starts_with("ok zelvio Testing Server authority")) << checked;

    // HEAD gets the head alone; every other plain request still gets the redirect.
    const http_answer head = parse_answer(plain_get(run.port, "HEAD", "/zelviotestingserver.crt"));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), std::to_string(der.size()));
    EXPECT_EQ(head.body, "");
    struct row {
        std::string method, target;
    };
    for (const row& c : std::vector<row>{{"GET", "/"},
                                         {"GET", "/zelviotestingserver.setupx"},
                                         {"GET", "/zelviotestingserver.setup/"},
                                         {"GET", "/ZELVIOTESTINGSERVER.CRT"},
                                         {"POST", "/zelviotestingserver.setup"},
                                         {"PUT", "/zelviotestingserver.crt"},
                                         {"GET", "/authority-key.pem"},
                                         {"GET", "/zelviotestingserver.key"}}) {
        const http_answer answer = parse_answer(plain_get(run.port, c.method, c.target));
        EXPECT_EQ(answer.status, 301) << c.method << " " << c.target;
        EXPECT_EQ(answer.header("Location"), "https://127.0.0.1:" + port + c.target);
    }
    // Over HTTPS the names are the folder's, as any other.
    std::string code;
    run_command("curl -s --noproxy '*' --max-time 20 --cacert '" + folder + "/authority.pem' -o /dev/null -w '%{http_code}' "
                "https://127.0.0.1:" + port + "/zelviotestingserver.setup",
                &code);
    EXPECT_EQ(code, "404");
}

TEST(setup_page, the_keys_are_never_served) {
    REQUIRE_TOOLS("openssl", "curl");
    temp_folder config, outside;
    environment_value xdg("XDG_CONFIG_HOME", config.path().c_str());
    const std::string folder = config.path() + "/zelviotestingserver";
    {
        authority_run first(outside.path());
        ASSERT_GT(first.port, 0) << first.program.output();
    }
    const std::vector<std::string> keys = {pem_body(read_file(folder + "/authority-key.pem")),
                                           pem_body(read_file(folder + "/certificate-key.pem"))};
    ASSERT_GT(keys[0].size(), 100u);
    // Shared: the configuration folder itself, the one above it, and a folder with links to it.
    symlink(folder.c_str(), (outside.path() + "/config").c_str());
    symlink((folder + "/authority-key.pem").c_str(), (outside.path() + "/authority-key.pem").c_str());
    struct row {
        std::string root;
        std::vector<std::string> targets;
    };
    const std::vector<row> cases = {
        {folder, {"/", "/authority-key.pem", "/certificate-key.pem", "/authority-key.pem.new", "/authority.pem"}},
        {config.path(), {"/zelviotestingserver/", "/zelviotestingserver/authority-key.pem"}},
        {outside.path(), {"/", "/config/", "/config/authority-key.pem", "/config/certificate-key.pem", "/authority-key.pem"}},
    };
    for (const row& c : cases) {
        SCOPED_TRACE(c.root);
        authority_run run(c.root);
        ASSERT_GT(run.port, 0) << run.program.output();
        std::vector<std::string> answers;
        for (const std::string& target : c.targets) {
            std::string answer;
            run_command("curl -s -i --noproxy '*' --max-time 20 --cacert '" + folder + "/authority.pem' https://127.0.0.1:" +
                            std::to_string(run.port) + target,
                        &answer);
            answers.push_back(answer);
            if (target.find("-key.pem") != std::string::npos) {
                // Over HTTP/2, which -cert=auto offers, or HTTP/1.1.
                const std::string status = answer.substr(0, answer.find('\r'));
                EXPECT_TRUE(status.starts_with("HTTP/") && status.find(" 404") != std::string::npos)
                    << target << "\n" << answer.substr(0, 200);
            }
        }
        for (const char* target : {"/zelviotestingserver.setup", "/zelviotestingserver.crt",
                                   "/zelviotestingserver.mobileconfig", "/authority-key.pem"}) {
            answers.push_back(plain_get(run.port, "GET", target));
        }
        for (const std::string& answer : answers) {
            for (const std::string& key : keys) {
                EXPECT_EQ(answer.find(key.substr(0, 40)), std::string::npos) << answer.substr(0, 300);
            }
            EXPECT_EQ(answer.find("PRIVATE KEY"), std::string::npos) << answer.substr(0, 300);
        }
    }
}

// Chromium trusts the authority through its NSS database, as a user's desktop browser does after
// the set-up, without being told to ignore certificate errors. Its pages report by asking for
// /report?... (seen in the request log) and then close the browser.
TEST(setup_page_browser, a_trusted_authority_lets_service_workers_register_and_the_disk_cache_serve) {
    if (access(chromium_path, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
    REQUIRE_TOOLS("certutil", "openssl");
    temp_folder root, config, home, untrusting_home, profiles;
    environment_value xdg("XDG_CONFIG_HOME", config.path().c_str());
    root.write("sw.js",
               "self.addEventListener('install', e => self.skipWaiting());\n"
               "self.addEventListener('activate', e => e.waitUntil(self.clients.claim()));\n");
    const std::string tile = root.write("tile.png", std::string(4096, 't'));
    // A year old: fresh for weeks by the browser's own rule, with nothing that forbids keeping it.
    const time_t year_ago = std::time(nullptr) - 365L * 86400;
    utimbuf times{year_ago, year_ago};
    utime(tile.c_str(), &times);
    root.write("tour.html", R"(<!DOCTYPE html><html><body><script>
var lines = ['secure=' + isSecureContext];
function done() { fetch('/report?' + encodeURIComponent(lines.join('&'))).finally(function () { window.close(); }); }
fetch('tile.png').then(function (r) { return r.text(); }).then(function () {
  var e = performance.getEntriesByName(new URL('tile.png', location.href).href)[0];
  lines.push('cached=' + (e.transferSize === 0 && e.decodedBodySize > 0));
  return navigator.serviceWorker.register('sw.js').then(function () { return navigator.serviceWorker.ready; });
}).then(function (registration) {
  lines.push('worker=' + (registration.active ? 'active' : 'none'));
  lines.push('controlled=' + !!navigator.serviceWorker.controller);
  done();
}, function (error) { lines.push('error=' + error); done(); });
</script></body></html>
)");
    authority_run run(root.path(), {"-log=true", "-nocache=off"});
    ASSERT_GT(run.port, 0) << run.program.output();
    const std::string folder = config.path() + "/zelviotestingserver";
    const std::string database = "sql:" + home.path() + "/.pki/nssdb";
    home.make_folder(".pki/nssdb");
    std::string imported;
    ASSERT_EQ(run_command("certutil -d '" + database + "' -N --empty-password && certutil -d '" + database +
                              "' -A -t C,, -n zelviotestingserver -i '" + folder + "/authority.pem'",
                          &imported),
              0)
        << imported;

    const std::string profile = profiles.path() + "/trusting";
    auto chromium = [&](const std::string& user_home, const std::string& user_profile, const std::string& url,
                        const std::string& extra) {
        std::string output;
        run_command("HOME=" + shell_quote(user_home) + " timeout 60 " + headless_chromium(chromium_path, user_profile) +
                        " " + extra + " " + shell_quote(url) + " 2>/dev/null",
                    &output);
        return output;
    };
    auto report = [&](size_t nth) {
        for (int i = 0; i < 3000; ++i) {  // a minute at most
            const std::string output = run.program.output();
            size_t at = std::string::npos;
            for (size_t n = 0; n < nth; ++n) {
                at = output.find("GET /report?", at == std::string::npos ? 0 : at + 1);
                if (at == std::string::npos) break;
            }
            if (at != std::string::npos) return output.substr(at + 12, output.find(' ', at + 12) - at - 12);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::string();
    };
    const std::string port = std::to_string(run.port);
    // The set-up page finds that the browser trusts the server and goes on to the page named.
    chromium(home.path(), profile, "http://127.0.0.1:" + port + "/zelviotestingserver.setup?/tour.html", "");
    // (Whether the new worker already controls this first page depends on when its claim lands.)
    const std::string first = report(1);
    EXPECT_TRUE(first.starts_with("secure%3Dtrue%26cached%3Dfalse%26worker%3Dactive%26controlled%3D")) << first;
    EXPECT_NE(run.program.output().find("HEAD / 200"), std::string::npos) << run.program.output();
    // A new browser process: the tile comes from the disk cache, the worker controls the page.
    chromium(home.path(), profile, "https://127.0.0.1:" + port + "/tour.html", "");
    EXPECT_EQ(report(2), "secure%3Dtrue%26cached%3Dtrue%26worker%3Dactive%26controlled%3Dtrue") << run.program.output();

    // A browser that does not trust the authority gets the steps.
    const std::string dom = chromium(untrusting_home.path(), profiles.path() + "/untrusting",
                                     "http://127.0.0.1:" + port + "/zelviotestingserver.setup?/tour.html",
                                     "--virtual-time-budget=10000 --dump-dom");
    EXPECT_NE(dom.find("<body class=\"untrusted\">"), std::string::npos) << dom.substr(0, 500);
    EXPECT_NE(dom.find("does not trust the server yet"), std::string::npos);
}

namespace {

// A screenshot in X's window dump format (32 bits a pixel, as Xvfb's 24-bit screens give it) as a
// grey picture, the green channel standing for the brightness of black and white.
bool xwd_to_pgm(const std::string& xwd, const std::string& pgm_path) {
    auto field = [&](size_t index) {
        const size_t at = index * 4;
        if (at + 4 > xwd.size()) return 0u;
        return static_cast<unsigned>(static_cast<unsigned char>(xwd[at])) << 24 |
               static_cast<unsigned>(static_cast<unsigned char>(xwd[at + 1])) << 16 |
               static_cast<unsigned>(static_cast<unsigned char>(xwd[at + 2])) << 8 |
               static_cast<unsigned>(static_cast<unsigned char>(xwd[at + 3]));
    };
    const unsigned header = field(0), width = field(4), height = field(5), bits = field(11), line = field(12),
                   colours = field(19);
    const size_t pixels = header + static_cast<size_t>(colours) * 12;
    if (bits != 32 || width == 0 || height == 0 || pixels + static_cast<size_t>(line) * height > xwd.size()) return false;
    std::string picture = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    for (unsigned y = 0; y < height; ++y) {
        for (unsigned x = 0; x < width; ++x) picture += xwd[pixels + static_cast<size_t>(y) * line + x * 4 + 1];
    }
    std::ofstream(pgm_path, std::ios::binary) << picture;
    return true;
}

}  // namespace

// The code as a phone's camera sees it in a real terminal: xterm with DejaVu Sans Mono 11 under a
// virtual X server, its screen dumped and read by zbar untouched.
TEST(terminal_qr, a_screenshot_of_xterm_decodes_to_the_setup_address) {
    REQUIRE_TOOLS("Xvfb", "xterm", "xwd", "zbarimg");
    temp_folder root, config, work;
    environment_value xdg("XDG_CONFIG_HOME", config.path().c_str());
    // The server lets the X server pick a free display and say which.
    const std::string display_file = work.path() + "/display", pid_file = work.path() + "/xvfb.pid";
    ASSERT_EQ(run_command("Xvfb -displayfd 5 -screen 0 1000x1100x24 -nolisten tcp 5>'" + display_file +
                          "' >/dev/null 2>&1 & echo $! > '" + pid_file + "'"),
              0);
    std::string display;
    for (int i = 0; i < 500 && display.empty(); ++i) {
        display = read_file(display_file);
        while (!display.empty() && display.back() == '\n') display.pop_back();
        if (display.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const int xvfb = std::atoi(read_file(pid_file).c_str());
    ASSERT_FALSE(display.empty());
    struct stopper {
        int pid;
        ~stopper() {
            if (pid > 0) kill(pid, SIGTERM);
        }
    } stop_xvfb{xvfb};

    const std::string log = work.path() + "/xterm.log", xterm_pid = work.path() + "/xterm.pid";
    ASSERT_EQ(run_command("DISPLAY=:" + display + " xterm -geometry 100x66+0+0 -fa 'DejaVu Sans Mono' -fs 11 -l -lf '" +
                          log + "' -e " + shell_quote(program_path()) + " -cert=auto -open=no -port=127.0.0.1:0 -qr=true" +
                          " -url=tour.html -root=" + shell_quote(root.path()) + " >/dev/null 2>&1 & echo $! > '" +
                          xterm_pid + "'"),
              0);
    std::string shown;
    for (int i = 0; i < 3000 && shown.find("Close this window") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        shown = read_file(log);
    }
    stopper stop_xterm{std::atoi(read_file(xterm_pid).c_str())};
    ASSERT_NE(shown.find("Close this window"), std::string::npos) << shown;
    const std::string port = match_of(shown, "https://127\\.0\\.0\\.1:([0-9]+)");
    ASSERT_NE(port, "") << shown;
    // The code is drawn in the terminal's colours of its own.
    EXPECT_NE(shown.find("\x1b[97;40m"), std::string::npos);

    std::string decoded;
    for (int attempt = 0; attempt < 20; ++attempt) {
        const std::string shot = work.path() + "/screen.xwd", picture = work.path() + "/screen.pgm";
        ASSERT_EQ(run_command("xwd -root -silent -display :" + display + " > '" + shot + "'"), 0);
        ASSERT_TRUE(xwd_to_pgm(read_file(shot), picture));
        run_command("{ zbarimg --quiet --raw '" + picture + "' 2>/dev/null; }", &decoded);
        if (!decoded.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    while (!decoded.empty() && decoded.back() == '\n') decoded.pop_back();
    EXPECT_EQ(decoded, "http://127.0.0.1:" + port + "/zelviotestingserver.setup?/tour.html");
}

// A kept authority that cannot serve is made anew, and a certificate it issues replaces the old.
TEST(local_authority, a_kept_authority_that_cannot_serve_is_made_anew) {
    REQUIRE_TOOLS("openssl", "curl");
    temp_folder root, config, work;
    environment_value xdg("XDG_CONFIG_HOME", config.path().c_str());
    const std::string folder = config.path() + "/zelviotestingserver";
    const std::string authority = folder + "/authority.pem", authority_key = folder + "/authority-key.pem";
    {
        authority_run first(root.path());
        ASSERT_GT(first.port, 0) << first.program.output();
    }
    const std::string good_pem = read_file(authority), good_key = read_file(authority_key);
    // A CA made by hand, without the name constraints: not one of ours.
    run_command("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 -subj /CN=other "
                "-addext basicConstraints=critical,CA:TRUE -keyout '" + work.path() + "/k.pem' -out '" + work.path() +
                "/c.pem'");
    const std::string plain_ca = read_file(work.path() + "/c.pem"), plain_ca_key = read_file(work.path() + "/k.pem");
    ASSERT_NE(plain_ca, "");
    struct row {
        const char* name;
        std::string certificate_text, key_text;
        mode_t key_mode;
        bool kept;
    };
    const std::vector<row> cases = {
        {"the program's own", good_pem, good_key, 0600, true},
        {"damaged", good_pem.substr(0, good_pem.size() / 2), good_key, 0600, false},
        {"its key readable by others", good_pem, good_key, 0644, false},
        {"the key of another authority", good_pem, plain_ca_key, 0600, false},
        {"an authority without name constraints", plain_ca, plain_ca_key, 0600, false},
    };
    for (const row& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(authority, std::ios::binary | std::ios::trunc) << c.certificate_text;
        std::ofstream(authority_key, std::ios::binary | std::ios::trunc) << c.key_text;
        chmod(authority_key.c_str(), c.key_mode);
        authority_run run(root.path());
        ASSERT_GT(run.port, 0) << run.program.output();
        EXPECT_EQ(read_file(authority) == c.certificate_text, c.kept);
        EXPECT_EQ(run.authority_fingerprint, openssl_fingerprint(authority));
        std::string code;
        run_command("curl -s --noproxy '*' --max-time 20 --cacert '" + authority + "' -o /dev/null -w '%{http_code}' "
                    "https://127.0.0.1:" + std::to_string(run.port) + "/",
                    &code);
        EXPECT_EQ(code, "200") << run.program.output();
        struct stat status {};
        stat(authority_key.c_str(), &status);
        EXPECT_EQ(status.st_mode & 0777, c.kept ? c.key_mode : 0600u);
    }
}
