// -cert=auto: a local certificate authority that the program makes once per user and keeps in the
// user's configuration folder, and the server certificate it issues, reused while it is valid and
// names the computer's current addresses (issued anew, by the same authority, when it does not).
// A phone that trusts the authority once trusts every later certificate. Made through the OpenSSL
// libraries loaded at run time, like the engine's TLS.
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

    bool authority_made = false;       // the authority was made now
    std::string authority_path;        // authority.pem (its key beside it as authority-key.pem)
    std::string authority_pem;
    std::string authority_der;         // the same certificate in DER, as phones install it
    std::string authority_fingerprint;
    std::string authority_name;        // its common name, as the phone shows it
    // Names and addresses wanted in the certificate that the authority may not sign, so left out.
    std::vector<std::string> left_out;
};

inline constexpr const char* certificate_file_name = "certificate.pem";
inline constexpr const char* key_file_name = "certificate-key.pem";
inline constexpr const char* authority_file_name = "authority.pem";
inline constexpr const char* authority_key_file_name = "authority-key.pem";
inline constexpr const char* lock_file_name = "certificate.lock";  // held while the files are made
inline constexpr int certificate_valid_days = 397;
inline constexpr int certificate_renew_days = 30;
inline constexpr int authority_valid_days = 3652;  // 10 years
// An authority is made anew only when a certificate of full length would outlive it.
inline constexpr int authority_renew_days = certificate_valid_days + certificate_renew_days;

// Reuses the kept authority in `folder` when it is whole, owned by this user and valid for more
// than authority_renew_days, otherwise makes one; then reuses the kept certificate when it is
// whole, issued by that authority, valid for more than certificate_renew_days and covers those of
// `names` the authority may sign, otherwise issues a new one. New files are written there (renamed
// over the old ones), one start at a time. With an empty folder, or one that cannot be written or
// belongs to another user, both are made in memory and the warning says why.
prepared_certificate prepare_certificate(const std::string& folder, const certificate_names& names);

// The engine's on_tls_setup hook for a certificate in memory: puts the certificate and key that
// use_certificate_in_memory() was given into the TLS context. Nonzero when it did.
void use_certificate_in_memory(const prepared_certificate& certificate);
int configure_tls_from_memory(void* tls_context, void* user_data);
