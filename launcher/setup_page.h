// The HTTPS set-up for phones: with -cert=auto, plain HTTP to the HTTPS port answers a few reserved
// paths instead of the redirect — a page that explains how to trust the local certificate authority
// and checks whether the device does, the authority's certificate (DER) and an iOS configuration
// profile that holds it. Nothing here ever holds a private key.
#pragma once

#include <cstddef>
#include <string>

inline constexpr const char* setup_page_path = "/zelviotestingserver.setup";
inline constexpr const char* authority_download_path = "/zelviotestingserver.crt";
inline constexpr const char* profile_download_path = "/zelviotestingserver.mobileconfig";

struct setup_authority {
    std::string der;          // the authority's certificate
    std::string fingerprint;  // its SHA-256, "AB:CD:..."
    std::string name;         // its common name
};

// The page, phone-sized; it reads the page to open once the device trusts the server from its own
// query ("?/tour.html?start=1"), and asks the https:// address of the same host and port.
std::string setup_page_html(const setup_authority& authority);
// An unsigned configuration profile with one root-certificate payload; its identifiers follow
// from the fingerprint, so the same authority always gives the same profile.
std::string setup_profile(const setup_authority& authority);

// The plain-HTTP address of the page for a server address ("https://HOST:PORT/PATH?QUERY"): the
// same host and port over http://, the page's path, and the path to open after it as its query.
std::string setup_address(const std::string& https_target);

// Keeps the answers for serve_setup_page (before the server starts).
void use_setup_pages(const setup_authority& authority);
// The engine's on_plain_http_request hook: the body and type for one of the paths above, or null.
const char* serve_setup_page(const char* path, const char** content_type, size_t* size_out);
