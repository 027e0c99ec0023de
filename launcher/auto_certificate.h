// -cert=auto: a self-signed certificate that the program makes once, keeps in the user's
// configuration folder and reuses while it is valid and names the computer's current addresses.
// Made through the OpenSSL libraries loaded at run time, like the engine's TLS.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The names a certificate must cover.
struct certificate_names {
    std::vector<std::string> hosts;      // DNS names
    std::vector<std::string> addresses;  // IPv4 and IPv6 addresses as text
};

// localhost, this computer's host name (and its ".local" form, as phones find it on the local
// network), 127.0.0.1, ::1 and the given addresses. A host name that is not a valid DNS name is
// left out rather than written into the certificate.
certificate_names current_certificate_names(const std::vector<std::string>& network_addresses);
// The host name as a certificate name (lower case), or "" when it cannot be one.
std::string certificate_host_name(const std::string& host_name);

// The folder the certificate is kept in, from the environment: $XDG_CONFIG_HOME (when absolute)
// or ~/.config on Linux, ~/Library/Application Support on macOS, %APPDATA% on Windows; with the
// folder named after the program. "" when the environment names none.
std::string certificate_folder();

struct prepared_certificate {
    bool ok = false;
    std::string error;          // when not ok: the text after "ERROR: "
    bool in_memory = false;     // the folder could not be used: made for this run only
    std::string warning;        // why it is in memory, when it is
    bool made = false;          // made now, rather than reused
    std::string certificate_path;  // the file (certificate.pem, its key beside it as certificate-key.pem)
    std::string certificate_pem;   // the PEM texts, always filled
    std::string key_pem;
    std::string fingerprint;       // SHA-256 of the certificate, "AB:CD:..."
};

inline constexpr const char* certificate_file_name = "certificate.pem";
inline constexpr const char* key_file_name = "certificate-key.pem";
inline constexpr const char* lock_file_name = "certificate.lock";  // held while the pair is made
inline constexpr int certificate_valid_days = 397;
inline constexpr int certificate_renew_days = 30;

// Reuses the kept certificate in `folder` when it is whole, owned by this user, valid for more
// than certificate_renew_days and covers `names`; otherwise makes a new one and writes it there
// (new files renamed over the old ones), one start at a time. With an empty folder, or one that cannot be written or
// belongs to another user, the certificate is made in memory and the warning says why.
prepared_certificate prepare_certificate(const std::string& folder, const certificate_names& names);

// The engine's on_tls_setup hook for a certificate in memory: puts the certificate and key that
// use_certificate_in_memory() was given into the TLS context. Nonzero when it did.
void use_certificate_in_memory(const prepared_certificate& certificate);
int configure_tls_from_memory(void* tls_context, void* user_data);
