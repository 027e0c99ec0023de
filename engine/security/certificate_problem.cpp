// The certificate and key files of a failed TLS set-up, described file by file.
#include "engine/security/certificate_problem.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/file_access.h"
#include "platform/platform.h"

namespace zelvio::engine {

namespace {

constexpr size_t inspect_limit = 1 << 20;  // certificate files are a few KiB; more is not looked at

std::string with_reason(std::string text, const std::string& library_text) {
    if (!library_text.empty()) text += " (" + library_text + ")";
    return text;
}

}  // namespace

void note_pem_blocks(std::string_view text, pem_file_report* report) {
    for (size_t at = text.find("-----BEGIN "); at != std::string_view::npos; at = text.find("-----BEGIN ", at + 1)) {
        std::string_view label = text.substr(at + 11);
        label = label.substr(0, label.find("-----"));
        if (label == "CERTIFICATE" || label == "TRUSTED CERTIFICATE" || label == "X509 CERTIFICATE") {
            report->has_certificate = true;
        } else if (label.ends_with("PRIVATE KEY")) {
            report->has_private_key = true;
        }
    }
}

pem_file_report inspect_pem_file(const std::string& path) {
    pem_file_report report;
    report.path = path;
    opened_file file;
    if (!platform_open_file(path.c_str(), "rb", &file.info)) {
        report.open_error = system_error_text();
        // The system's text for a pipe or device refused as a file would be "Invalid argument".
        file_info status{};
        if (platform_file_status(path.c_str(), &status) == 0 && status.is_special != 0) {
            report.open_error = "not a regular file";
        }
        return report;
    }
    report.readable = true;
    std::string text(inspect_limit, '\0');
    size_t n = std::fread(text.data(), 1, text.size(), file.stream());
    file.close();
    text.resize(n);
    note_pem_blocks(text, &report);
    return report;
}

std::string certificate_problem(const pem_file_report& certificate, const pem_file_report& key,
                                const std::string& not_found_beside, certificate_failure failure,
                                const std::string& library_text) {
    const bool one_file = certificate.path == key.path;
    const std::string beside = not_found_beside.empty() ? "" : " (and there is no " + not_found_beside + ")";
    std::string problem;
    auto add = [&problem](const std::string& text) { problem += (problem.empty() ? "" : "; ") + text; };

    if (!certificate.readable) {
        add(certificate.path + ": " + certificate.open_error);
    } else if (!certificate.has_certificate) {
        add("no certificate in " + certificate.path + (one_file ? beside : ""));
    } else if (failure == certificate_failure::certificate) {
        add(with_reason("the certificate in " + certificate.path + " cannot be read", library_text));
    }
    if (!one_file) {
        if (!key.readable) {
            add(key.path + ": " + key.open_error);
        } else if (!key.has_private_key) {
            add("no private key in " + key.path);
        }
    } else if (certificate.readable && !key.has_private_key) {
        add("no private key in " + key.path + (certificate.has_certificate ? beside : ""));
    }
    if (!problem.empty()) return problem;

    switch (failure) {
        case certificate_failure::certificate:
            return with_reason("the certificate in " + certificate.path + " cannot be read", library_text);
        case certificate_failure::private_key:
            return with_reason("the private key in " + key.path + " cannot be read", library_text);
        case certificate_failure::mismatch:
            break;
    }
    return "the private key in " + key.path + " does not match the certificate in " + certificate.path;
}

}  // namespace zelvio::engine
