// testssl.sh against the program's TLS port: with the certificate it makes (-cert=auto) and with a
// certificate file of each key type. A local certificate has no chain to a public authority and
// no revocation service, so those findings are expected; any other "NOT ok" or "VULNERABLE" is not.
// Each run takes about two minutes, hence a label of its own (testssl).
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

std::string testssl_command() {
    for (const char* name : {"testssl", "testssl.sh"}) {
        if (have_command(name)) return name;
    }
    return "";
}

bool about_chain_or_revocation(const std::string& line) {
    for (const char* topic : {"Chain of trust", "CRL", "OCSP"}) {
        if (line.find(topic) != std::string::npos) return true;
    }
    return false;
}

// Starts the program with the arguments, runs testssl on its port and checks the findings.
void check_with_testssl(std::vector<std::string> args) {
    const std::string testssl = testssl_command();
    ASSERT_FALSE(testssl.empty()) << "testssl is needed (scripts/install-deps test installs it)";
    temp_folder root;
    root.write("index.html", "<p>hello</p>");
    args.insert(args.end(), {"-root=" + root.path(), "-open=no", "-port=127.0.0.1:0"});
    running_program program(args);
    ASSERT_TRUE(program.wait_for_output("Close this window", 20000)) << program.output();
    const int port = port_after(program.output(), "https://");
    ASSERT_GT(port, 0) << program.output();

    // Bounded twice: each connection attempt, and the whole run.
    std::string report;
    run_command("timeout 600 " + testssl + " --quiet --color 0 --warnings off --connect-timeout 10"
                " --openssl-timeout 10 --ip 127.0.0.1 https://localhost:" + std::to_string(port) + " 2>&1",
                &report);
    ASSERT_NE(report.find(" Done "), std::string::npos) << "testssl did not finish:\n" << report;
    std::istringstream lines(report);
    std::string line;
    std::vector<std::string> findings;
    while (std::getline(lines, line)) {
        const bool flagged = line.find("NOT ok") != std::string::npos || line.find("VULNERABLE") != std::string::npos;
        if (flagged && !about_chain_or_revocation(line)) findings.push_back(line);
    }
    EXPECT_TRUE(findings.empty()) << "findings:\n" << ::testing::PrintToString(findings) << "\n\n" << report;
    // The policy itself, as testssl sees it.
    EXPECT_NE(report.find("Obsolete CBC ciphers (AES, ARIA etc.)         not offered"), std::string::npos) << report;
    EXPECT_NE(report.find("Has server cipher order?     yes"), std::string::npos) << report;
}

}  // namespace

TEST(testssl, the_certificate_the_program_makes) {
    temp_folder config;
    ASSERT_EQ(setenv("XDG_CONFIG_HOME", config.path().c_str(), 1), 0);
    check_with_testssl({"-cert=auto"});
}

TEST(testssl, an_ec_certificate_file) {
    temp_folder keys;
    ASSERT_TRUE(make_test_certificate(keys.path() + "/site.pem", keys.path() + "/site-key.pem"));
    check_with_testssl({"-cert=" + keys.path() + "/site.pem"});
}

TEST(testssl, an_rsa_certificate_file) {
    temp_folder keys;
    ASSERT_EQ(run_command("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -addext "
                          "subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" + keys.path() +
                          "/site-key.pem' -out '" + keys.path() + "/site.pem'"),
              0);
    check_with_testssl({"-cert=" + keys.path() + "/site.pem"});
}
