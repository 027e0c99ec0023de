// The launcher's settings and the command-line parser that fills them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "engine/version.h"
#include "platform/system.h"

inline constexpr const char* program_title = "zelvio Testing Server";
inline constexpr const char* program_version = zelvio::engine::product_version;
inline constexpr const char* default_open_command = zelvio::browser_open_command;
inline constexpr const char* index_file_list = "index.html,index.htm,tour.html,zelvio.html";

// Limits of the command line; longer values are rejected, never cut.
inline constexpr size_t max_root_length = 4095;
inline constexpr size_t max_port_length = 62;
inline constexpr size_t max_command_length = 4095;

struct launcher_settings {
    std::string root;           // default: the folder of the program file
    bool has_start_url = false;
    std::string start_url;
    std::string port = "0";     // "s" appended after parsing when a certificate was given
    bool has_certificate = false;
    std::string certificate;
    bool quiet = false;
    bool list_interfaces = false;
    int interface_index = 0;
    bool cors = true;
    bool no_cache = true;
    bool no_cache_text_only = true;
    bool open = true;           // false after -open=no
    std::string open_command = default_open_command;  // the program to start with the URL

    // Options beyond the original set; each default keeps the original behaviour.
    bool keep_alive = false;        // -keepalive=true: the engine's enable_keep_alive is "yes"
    bool keep_alive_given = false;  // whether -keepalive= was on the command line
    bool http2 = false;             // -http2=true: the engine's enable_http2 is "yes" (HTTPS only)
    bool http2_given = false;
    bool isolation = false;         // -isolation=true: the engine's cross_origin_isolation is "yes"
    bool isolation_given = false;
    std::vector<std::string> extra_headers;  // each -header= value, "NAME:VALUE", in order
    bool auto_certificate = false;  // -cert=auto: a certificate of our own, made once and kept
    bool qr = false;                // -qr=true: the browser's address as a QR code
    bool log_requests = false;      // -log=true: one console line per request
    bool live_reload = false;       // -reload=true: the engine's live_reload is "yes"
    bool dotfiles = false;          // -dotfiles=true: the engine's serve_dotfiles is "yes"
    int console = 0;                // -console=true: 1 (errors and warnings), -console=all: 2 (every call)
    std::string fallback;           // -fallback=PAGE: the engine's fallback_page (relative to the root)
    bool compress = false;          // -compress=true: the engine's compress is "yes"
};

enum class parse_outcome { run, help, error };

// Reads argv[1..argc-1] into settings (which holds the defaults on entry). On error, error_text
// holds the message to print after "ERROR: ". "-?" and "-help" give help wherever they stand,
// even after a value that would be an error.
parse_outcome parse_command_line(int argc, const char* const* argv, launcher_settings& settings,
                                 std::string& error_text);

// The help text, byte for byte: the original block, then the block of the options added since.
std::string help_text();

// The default root: the folder of the program file, with its final separator.
std::string program_folder(const std::string& executable_path);

// The URL handed to the browser: base URL plus the start URL (with a "/" between when needed).
std::string browser_target(const std::string& base_url, const launcher_settings& settings);

// Whether the browser command "PROGRAM TARGET" stays within max_command_length. The program is
// started directly with the target as its one argument, but the limit is kept on the whole
// command so that an over-long one is refused rather than run cut. parse_command_line already
// refuses an open command that cannot fit with the start URL; the caller checks the final
// target (browser_target) with this once the server URL is known, and on false prints
// "ERROR: " + browser_command_too_long and exits with 1.
bool browser_command_fits(const std::string& program, const std::string& target);
inline constexpr const char* browser_command_too_long =
    "the browser command is longer than 4095 characters";

// The options the parser knows, as their texts: "-q" for one that must match whole, "-root=" for
// one that takes a value after its text.
struct known_option {
    std::string_view text;
    bool takes_value;
};
std::vector<known_option> known_options();
