// What is wrong with the certificate and key files of a TLS set-up, in words that name the files:
// the library's own reasons ("DECODER routines::unsupported") do not say which file lacks what.
#pragma once

#include <string>
#include <string_view>

namespace zelvio::engine {

// What a PEM file holds, as far as its block markers show.
struct pem_file_report {
    std::string path;
    bool readable = false;
    std::string open_error;       // the system's reason when it could not be read
    bool has_certificate = false;
    bool has_private_key = false;
};

// Marks the blocks found in text (the file's content) in report.
void note_pem_blocks(std::string_view text, pem_file_report* report);
// Reads the file (its first MiB) and notes what it holds.
pem_file_report inspect_pem_file(const std::string& path);

// Which step of loading failed.
enum class certificate_failure { certificate, private_key, mismatch };

// The reason after "cannot open VALUE: ". `not_found_beside` is the file that was looked for
// beside the configured one and did not exist ("" when none was); library_text is the library's
// reason, shown only where the markers cannot explain the failure.
std::string certificate_problem(const pem_file_report& certificate, const pem_file_report& key,
                                const std::string& not_found_beside, certificate_failure failure,
                                const std::string& library_text);

}  // namespace zelvio::engine
