// The launcher's command line: the option table, the help text, the default root folder and the
// URL handed to the browser.
#include "launcher/command_line.h"
#include "launcher/console_text.h"

#include <climits>
#include <string_view>

#include "engine/server.h"
#include "engine/text.h"
#include "platform/path_rules.h"

using zelvio::engine::equals_nocase;
using zelvio::engine::scan_digits;

namespace {

enum class option_kind { exact, prefix };

enum class option_action {
    help,
    root,
    url,
    port,
    cert,
    quiet,
    interface_list,
    interface_index,
    cors_on,
    cors_off,
    nocache_default,
    nocache_all,
    nocache_off,
    open_default,
    open_no,
    open_app,
    keep_alive,
    http2,
    isolation,
    header,
    qr,
    log,
    reload,
    dotfiles,
    console,
    fallback,
    compress,
};

struct option_entry {
    std::string_view text;
    option_kind kind;
    option_action action;
};

// Order matters: the first entry that matches decides, so the exact "-interface=list" and the
// exact "-open=..." forms must come before their prefix entries.
constexpr option_entry option_table[] = {
    {"-?", option_kind::exact, option_action::help},
    {"-help", option_kind::exact, option_action::help},
    {"-root=", option_kind::prefix, option_action::root},
    {"-url=", option_kind::prefix, option_action::url},
    {"-port=", option_kind::prefix, option_action::port},
    {"-cert=", option_kind::prefix, option_action::cert},
    {"-q", option_kind::exact, option_action::quiet},
    {"-interface=list", option_kind::exact, option_action::interface_list},
    {"-interface=", option_kind::prefix, option_action::interface_index},
    {"-cors=true", option_kind::exact, option_action::cors_on},
    {"-cors=false", option_kind::exact, option_action::cors_off},
    {"-nocache=default", option_kind::exact, option_action::nocache_default},
    {"-nocache=all", option_kind::exact, option_action::nocache_all},
    {"-nocache=off", option_kind::exact, option_action::nocache_off},
    {"-open=default", option_kind::exact, option_action::open_default},
    {"-open=no", option_kind::exact, option_action::open_no},
    {"-open=", option_kind::prefix, option_action::open_app},
    // Options added since the original set. An unknown value is an error here: the option is new,
    // so no existing command line can rely on it being ignored.
    {"-keepalive=", option_kind::prefix, option_action::keep_alive},
    {"-http2=", option_kind::prefix, option_action::http2},
    {"-isolation=", option_kind::prefix, option_action::isolation},
    {"-header=", option_kind::prefix, option_action::header},
    {"-qr=", option_kind::prefix, option_action::qr},
    {"-log=", option_kind::prefix, option_action::log},
    {"-reload=", option_kind::prefix, option_action::reload},
    {"-dotfiles=", option_kind::prefix, option_action::dotfiles},
    {"-console=", option_kind::prefix, option_action::console},
    {"-fallback=", option_kind::prefix, option_action::fallback},
    {"-compress=", option_kind::prefix, option_action::compress},
};

// "true" or "false" for an added option. Anything else is kept as the first error (unless one is
// kept already), so that a later "-?" still shows the help.
void note_switch(std::string_view arg, std::string_view value, bool* out, bool* given, std::string* first_error) {
    if (value == "true" || value == "false") {
        *out = value == "true";
        *given = true;
    } else if (first_error->empty()) {
        *first_error = std::string(arg) + ": use true or false";
    }
}

// A header that another option already sends would reach the browser twice, and a browser takes
// two values of these headers for none.
std::string header_conflict(const std::string& header, const launcher_settings& settings) {
    const std::string_view name = std::string_view(header).substr(0, header.find(':'));
    if (settings.cors && equals_nocase(name, "Access-Control-Allow-Origin")) {
        return "-header=" + one_line(header) + ": -cors=true sends this header; add -cors=false";
    }
    for (const char* isolation : {"Cross-Origin-Opener-Policy", "Cross-Origin-Embedder-Policy",
                                  "Cross-Origin-Resource-Policy"}) {
        if (settings.isolation && equals_nocase(name, isolation)) {
            return "-header=" + one_line(header) + ": -isolation=true sends this header";
        }
    }
    return {};
}

// The value's leading decimal integer, 0 when there is none. Saturates instead of overflowing;
// any value out of range selects the first address later anyway.
int leading_integer(std::string_view text) {
    const std::string terminated(text);  // the digit reader stops at a terminator
    const char* p = terminated.c_str();
    while (*p == ' ' || *p == '\t') ++p;
    bool negative = false;
    if (*p == '-' || *p == '+') negative = *p++ == '-';
    long long value = 0;
    scan_digits(p, &value);
    if (negative) value = -value;
    if (value > INT_MAX) value = INT_MAX;
    if (value < INT_MIN) value = INT_MIN;
    return static_cast<int>(value);
}

// The part of the browser command that follows the server URL.
std::string start_url_suffix(const launcher_settings& settings) {
    if (!settings.has_start_url || settings.start_url.empty()) return {};
    const char first = settings.start_url[0];
    if (zelvio::is_path_separator(first)) return settings.start_url;
    return "/" + settings.start_url;
}

}  // namespace

parse_outcome parse_command_line(int argc, const char* const* argv, launcher_settings& settings,
                                 std::string& error_text) {
    // A limit error is kept until the end, so that a "-?" further on still shows the help.
    std::string first_error;
    for (int i = 1; i < argc && argv != nullptr; ++i) {
        if (argv[i] == nullptr) continue;
        const std::string_view arg = argv[i];
        const option_entry* match = nullptr;
        for (const option_entry& entry : option_table) {
            const bool hit = entry.kind == option_kind::exact ? arg == entry.text
                                                               : arg.starts_with(entry.text);
            if (hit) {
                match = &entry;
                break;
            }
        }
        if (match == nullptr) continue;
        const std::string_view value = arg.substr(match->kind == option_kind::prefix ? match->text.size() : arg.size());
        switch (match->action) {
            case option_action::help:
                return parse_outcome::help;
            case option_action::root:
                if (value.size() > max_root_length) {
                    if (first_error.empty()) first_error = "the -root= folder is longer than 4095 bytes";
                } else {
                    settings.root = value;
                }
                break;
            case option_action::url:
                settings.has_start_url = true;
                settings.start_url = value;
                break;
            case option_action::port:
                if (value.size() > max_port_length) {
                    if (first_error.empty()) first_error = "the -port= value is longer than 62 characters";
                } else {
                    settings.port = value;
                }
                break;
            case option_action::cert:
                settings.has_certificate = true;
                settings.certificate = value;
                // Made and kept by the program; a file of that name needs a path ("./auto").
                settings.auto_certificate = value == "auto";
                break;
            case option_action::quiet:
                settings.quiet = true;
                break;
            case option_action::interface_list:
                settings.list_interfaces = true;
                break;
            case option_action::interface_index:
                settings.interface_index = leading_integer(value);
                break;
            case option_action::cors_on:
                settings.cors = true;
                break;
            case option_action::cors_off:
                settings.cors = false;
                break;
            case option_action::nocache_default:
                settings.no_cache = true;
                settings.no_cache_text_only = true;
                break;
            case option_action::nocache_all:
                settings.no_cache = true;
                settings.no_cache_text_only = false;
                break;
            case option_action::nocache_off:
                settings.no_cache = false;
                settings.no_cache_text_only = false;
                break;
            case option_action::open_default:
                break;
            case option_action::open_no:
                settings.open = false;
                break;
            case option_action::open_app:
                // Stored as the program path: it is started directly, never through a shell,
                // so no quoting is needed and none may be added.
                settings.open = true;
                settings.open_command = value;
                break;
            case option_action::keep_alive:
                note_switch(arg, value, &settings.keep_alive, &settings.keep_alive_given, &first_error);
                break;
            case option_action::http2:
                note_switch(arg, value, &settings.http2, &settings.http2_given, &first_error);
                break;
            case option_action::isolation:
                note_switch(arg, value, &settings.isolation, &settings.isolation_given, &first_error);
                break;
            case option_action::header:
                if (const char* problem = extra_header_problem(value.data(), value.size())) {
                    if (first_error.empty()) first_error = one_line(arg) + ": " + problem;
                } else {
                    settings.extra_headers.emplace_back(value);
                }
                break;
            case option_action::qr: {
                bool given = false;
                note_switch(arg, value, &settings.qr, &given, &first_error);
                break;
            }
            case option_action::log: {
                bool given = false;
                note_switch(arg, value, &settings.log_requests, &given, &first_error);
                break;
            }
            case option_action::reload: {
                bool given = false;
                note_switch(arg, value, &settings.live_reload, &given, &first_error);
                break;
            }
            case option_action::dotfiles: {
                bool given = false;
                note_switch(arg, value, &settings.dotfiles, &given, &first_error);
                break;
            }
            case option_action::console:
                if (value == "all") {
                    settings.console = 2;
                } else if (value == "true" || value == "false") {
                    settings.console = value == "true" ? 1 : 0;
                } else if (first_error.empty()) {
                    first_error = one_line(arg) + ": use true, all or false";
                }
                break;
            case option_action::fallback:
                if (value.empty()) {
                    if (first_error.empty()) first_error = "-fallback=: name a page, such as -fallback=index.html";
                } else {
                    settings.fallback = value;
                }
                break;
            case option_action::compress: {
                bool given = false;
                note_switch(arg, value, &settings.compress, &given, &first_error);
                break;
            }
        }
    }
    // Known only once every option is read: -cors= and -isolation= may follow the header.
    for (const std::string& header : settings.extra_headers) {
        if (!first_error.empty()) break;
        first_error = header_conflict(header, settings);
    }
    if (!first_error.empty()) {
        error_text = first_error;
        return parse_outcome::error;
    }
    // The server URL is not known yet, but the command can only grow with it: refuse now what can
    // never fit, so the user learns it before the server starts.
    if (settings.open && !browser_command_fits(settings.open_command, start_url_suffix(settings))) {
        error_text = browser_command_too_long;
        return parse_outcome::error;
    }
    if (settings.has_certificate) settings.port += 's';
    // Every file over HTTPS would otherwise pay a handshake of its own; a page of many tiles loads
    // far slower than over a kept connection, and slower still than over one carrying them all.
    if (settings.auto_certificate && !settings.keep_alive_given) settings.keep_alive = true;
    if (settings.auto_certificate && !settings.http2_given) settings.http2 = true;
    return parse_outcome::run;
}

std::string help_text() {
    std::string text = "\n";
    text += program_title;
    text += ' ';
    text += program_version;
    text += '\n';
    text +=
        "\n"
        "Documentation:\n"
        "  https://zelvio.com/testing-server\n"
        "\n"
        "Parameters:\n"
        "  -root=###     ... set the server root folder (default=current folder)\n"
        "  -url=###      ... set the url (relative to root) to be open on startup\n"
        "  -interface=#  ... select the network-interface (IP-address)\n"
        "                    use 'list' as parameter to see all available\n"
        "  -port=###     ... set a custom port (default=use a random free port)\n"
        "  -cors=###     ... send the CORS header, true (default) or false\n"
        "  -nocache=#### ... default = send no-cache headers only for textual files\n"
        "                    all = send no-cache headers for all files\n"
        "                    off = no cache control\n"
        "  -open=###     ... default = open the server-url in the default browser\n"
        "                ... no = do not open anything\n"
        "                ... an app-path = call that app with the url as parameter\n"
        "  -cert=###     ... path to a .pem ssl certificate file (for HTTPS usage)\n"
        "  -q            ... quiet, no console output\n"
        "  -? or -help   ... show this help\n"
        "\n"
        "\n";
    // Options added since: one block in the same layout, after the original text.
    text +=
        "More parameters:\n"
        "  -keepalive=#  ... keep connections open between requests, true or false (default)\n"
        "                    (true by default with -cert=auto)\n"
        "  -isolation=#  ... send the cross-origin isolation headers, true or false (default)\n"
        "                    for SharedArrayBuffer and threaded WebAssembly\n"
        "  -header=###   ... add the header NAME:VALUE to every answer (may be repeated)\n"
        "  -cert=auto    ... HTTPS with a certificate the program makes once and keeps\n"
        "                    (in the user's configuration folder)\n"
        "  -qr=#         ... print the address as a QR code for phones, true or false (default)\n"
        "  -log=#        ... print a line for every request, true or false (default)\n"
        "  -reload=#     ... reload open pages when a file under the folder changes,\n"
        "                    true or false (default)\n"
        "  -dotfiles=#   ... serve files and folders whose names begin with \".\" (.env, .git),\n"
        "                    true or false (default; /.well-known/ is always served)\n"
        "  -console=#    ... print the console errors and warnings of every page here,\n"
        "                    true, all (every console call) or false (default)\n"
        "  -fallback=### ... the page (relative to root) that answers a browser's request\n"
        "                    for a path with no file, for apps that route in the browser\n"
        "  -compress=#   ... gzip text answers on the fly, true or false (default)\n"
        "  -http2=#      ... offer HTTP/2 on the HTTPS port, true or false (default)\n"
        "                    (true by default with -cert=auto)\n"
        "\n"
        "Testing on phones:\n"
        "  -qr=true -cert=auto, then scan the code with the phone's camera. The first time,\n"
        "  its set-up page shows how to trust the program's local certificate authority,\n"
        "  once per phone (compare its SHA-256 fingerprint with the one printed here).\n"
        "\n";
    return text;
}

std::string program_folder(const std::string& executable_path) {
    const size_t cut = executable_path.find_last_of("/\\");
    // A bare file name lies in the current folder.
    if (cut == std::string::npos) return "./";
    std::string folder = executable_path.substr(0, cut + 1);
    if (folder.size() > 4 && folder.ends_with("/./")) folder.resize(folder.size() - 2);
    return folder;
}

std::string browser_target(const std::string& base_url, const launcher_settings& settings) {
    return base_url + start_url_suffix(settings);
}

bool browser_command_fits(const std::string& program, const std::string& target) {
    // "PROGRAM TARGET": the blank between them counts.
    return program.size() <= max_command_length && target.size() < max_command_length - program.size();
}

std::vector<known_option> known_options() {
    std::vector<known_option> options;
    for (const option_entry& entry : option_table) options.push_back({entry.text, entry.kind == option_kind::prefix});
    return options;
}
