// The reasons given for certificate and key files that cannot be used.
#include "engine/security/certificate_problem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zelvio;
using namespace zelvio::engine;

namespace {

pem_file_report file(const std::string& path, const std::string& content) {
    pem_file_report report;
    report.path = path;
    report.readable = true;
    note_pem_blocks(content, &report);
    return report;
}

pem_file_report missing(const std::string& path) {
    pem_file_report report;
    report.path = path;
    report.open_error = "No such file or directory";
    return report;
}

const std::string certificate = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
const std::string key = "-----BEGIN PRIVATE KEY-----\nMIGH\n-----END PRIVATE KEY-----\n";

}  // namespace

TEST(certificate_problem, pem_blocks) {
    const std::vector<std::tuple<std::string, bool, bool>> cases = {
        {certificate, true, false},
        {key, false, true},
        {certificate + key, true, true},
        {"-----BEGIN EC PRIVATE KEY-----\n", false, true},
        {"-----BEGIN RSA PRIVATE KEY-----\n", false, true},
        {"-----BEGIN ENCRYPTED PRIVATE KEY-----\n", false, true},
        {"-----BEGIN TRUSTED CERTIFICATE-----\n", true, false},
        {"-----BEGIN PUBLIC KEY-----\n-----BEGIN CERTIFICATE REQUEST-----\n", false, false},
        {"not PEM at all", false, false},
    };
    for (const auto& [text, has_certificate, has_key] : cases) {
        const pem_file_report report = file("f", text);
        EXPECT_EQ(report.has_certificate, has_certificate) << text;
        EXPECT_EQ(report.has_private_key, has_key) << text;
    }
}

TEST(certificate_problem, each_file_and_what_it_lacks) {
    struct row {
        pem_file_report certificate_file;
        pem_file_report key_file;
        std::string not_found;
        certificate_failure failure;
        std::string expected;
    };
    const std::vector<row> cases = {
        {missing("site.pem"), missing("site.pem"), "site-key.pem", certificate_failure::certificate,
         "site.pem: No such file or directory"},
        {file("site.pem", certificate), file("site.pem", certificate), "site-key.pem", certificate_failure::private_key,
         "no private key in site.pem (and there is no site-key.pem)"},
        {file("site.crt", certificate), file("site.crt", certificate), "", certificate_failure::private_key,
         "no private key in site.crt"},
        {file("site-key.pem", key), file("site-key.pem", key), "site.pem", certificate_failure::certificate,
         "no certificate in site-key.pem (and there is no site.pem)"},
        {file("site.pem", "junk"), file("site.pem", "junk"), "site-key.pem", certificate_failure::certificate,
         "no certificate in site.pem (and there is no site-key.pem); no private key in site.pem"},
        {file("site.pem", certificate), file("site-key.pem", "junk"), "", certificate_failure::private_key,
         "no private key in site-key.pem"},
        {file("site.pem", certificate), missing("gone-key.pem"), "", certificate_failure::private_key,
         "gone-key.pem: No such file or directory"},
        {file("site.pem", certificate), file("site-key.pem", key), "", certificate_failure::mismatch,
         "the private key in site-key.pem does not match the certificate in site.pem"},
        // Blocks that are there but that the library cannot read: its reason is added.
        {file("site.pem", certificate), file("site-key.pem", key), "", certificate_failure::private_key,
         "the private key in site-key.pem cannot be read (bad decrypt)"},
        {file("site.pem", certificate + key), file("site.pem", certificate + key), "", certificate_failure::certificate,
         "the certificate in site.pem cannot be read (bad decrypt)"},
    };
    for (const row& c : cases) {
        EXPECT_EQ(certificate_problem(c.certificate_file, c.key_file, c.not_found, c.failure, "bad decrypt"), c.expected);
    }
}
