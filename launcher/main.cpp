// The program's entry point: read the command line, start the engine, print where it can be
// reached, open the browser, then serve until Ctrl+C (or the window is closed) and stop cleanly.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "engine/server.h"
#include "launcher/auto_certificate.h"
#include "launcher/command_line.h"
#include "launcher/console_text.h"
#include "launcher/export_hints.h"
#include "launcher/network_addresses.h"
#include "launcher/option_suggestions.h"
#include "launcher/page_console_log.h"
#include "launcher/qr_code.h"
#include "launcher/request_log.h"
#include "launcher/setup_page.h"
#include "launcher/stylesheet.h"
#include "launcher/terminal.h"
#include "launcher/utf8_arguments.h"
#include "platform/platform.h"
#include "platform/system.h"

using namespace zelvio;

namespace {

// The engine's notices (live reload falling back to scanning), each on a line of its own.
void print_notice(const char* message) {
    console_printf("%s\n", message);
    std::fflush(stdout);
}

int fail(const launcher_settings& settings, const std::string& message) {
    if (!settings.quiet) console_write("ERROR: " + message + "\n", false);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    launcher_settings settings;
    settings.root = program_folder(executable_path());

    const utf8_arguments arguments(argc, argv);
    std::string error;
    switch (parse_command_line(arguments.count(), arguments.values(), settings, error)) {
        case parse_outcome::help: console_write(help_text(), false); return 1;
        case parse_outcome::error: return fail(settings, error);
        case parse_outcome::run: break;
    }

    // From here on Ctrl+C only asks for the stop, which the end of main carries out.
    install_stop_handlers();
    // The stylesheet hook answers from memory at once, so the engine's event loops may call it.
    server_hooks hooks{.on_open_file = serve_stylesheet, .hooks_never_block = 1};
    if ((settings.log_requests || settings.console != 0) && !settings.quiet) start_request_log(terminal_colours());
    if (settings.log_requests && !settings.quiet) hooks.on_request_done = log_request_done;
    if (settings.console != 0 && !settings.quiet) {
        start_page_console_log(terminal_colours());
        hooks.on_page_console = log_page_console;
    }
    if (!settings.quiet) hooks.on_notice = print_notice;

    // Made before the start: its names include the addresses the server will announce.
    prepared_certificate certificate;
    const std::string bound_address = listening_address(settings.port);
    if (settings.auto_certificate) {
        discover_network_addresses();
        std::vector<std::string> addresses(network_addresses, network_addresses + network_address_count);
        if (!bound_address.empty()) addresses.push_back(bound_address);
        certificate = prepare_certificate(certificate_folder(), current_certificate_names(addresses));
        if (!certificate.ok) return fail(settings, certificate.error);
        // The engine gets the pair that was checked here, not the files: another start may
        // replace them at any moment.
        use_certificate_in_memory(certificate);
        hooks.on_tls_setup = configure_tls_from_memory;
        settings.certificate.clear();  // names no file
        // Plain HTTP to the HTTPS port also gets the set-up page for phones and the authority.
        use_setup_pages({certificate.authority_der, certificate.authority_fingerprint, certificate.authority_name});
        hooks.on_plain_http_request = serve_setup_page;
    }

    std::vector<const char*> options = {
        "document_root", settings.root.c_str(), "listening_ports", settings.port.c_str(),
        "cgi_pattern",   "",                    "ssi_pattern",     "",
        "index_files",   index_file_list,
    };
    // A restart on the same port must not wait until the last run's connections have waited out
    // their close; a port another program listens on is still refused. Windows listeners are
    // exclusive instead, so that no other program can bind over them.
    if (!windows_build) {
        options.push_back("allow_port_reuse");
        options.push_back("1");
    }
    if (settings.has_certificate) {
        options.push_back("ssl_certificate");
        options.push_back(settings.certificate.c_str());
    }
    if (settings.keep_alive) {
        options.push_back("enable_keep_alive");
        options.push_back("yes");
    }
    if (settings.http2) {
        options.push_back("enable_http2");
        options.push_back("yes");
    }
    if (settings.isolation) {
        options.push_back("cross_origin_isolation");
        options.push_back("yes");
    }
    // The keys are never served, whatever folder is shared: not their folder (when it lies in the
    // shared one), and not a file of their names anywhere (a link to them, say).
    std::string hidden_keys;
    if (settings.auto_certificate) {
        for (const char* name : {key_file_name, authority_key_file_name}) {
            hidden_keys += std::string(hidden_keys.empty() ? "" : "|") + "**/" + name + "$|" + name + "$";
        }
        const std::string folder = certificate_folder();
        if (!folder.empty() && folder.find_first_of("|$*?") == std::string::npos) hidden_keys += "|" + folder + "/**";
        options.push_back("hide_files_patterns");
        options.push_back(hidden_keys.c_str());
    }
    if (settings.live_reload) {
        options.push_back("live_reload");
        options.push_back("yes");
    }
    if (settings.dotfiles) {
        options.push_back("serve_dotfiles");
        options.push_back("yes");
    }
    // Pages send their consoles with -q too; nothing is printed of them then.
    if (settings.console != 0) {
        options.push_back("page_console");
        options.push_back(settings.console == 2 ? "all" : "yes");
    }
    if (!settings.fallback.empty()) {
        options.push_back("fallback_page");
        options.push_back(settings.fallback.c_str());
    }
    if (settings.compress) {
        options.push_back("compress");
        options.push_back("yes");
    }
    // One header per line: the parser has refused every value that holds a line break.
    std::string extra_headers;
    for (const std::string& header : settings.extra_headers) extra_headers += header + "\n";
    if (!extra_headers.empty()) {
        options.push_back("extra_headers");
        options.push_back(extra_headers.c_str());
    }
    options.push_back(nullptr);

    // Every connection that waits holds a descriptor: allow as many as the system lets this user.
    raise_descriptor_limit();
    const char* error_text = nullptr;
    server_context* server = start_server(&hooks, nullptr, options.data(), &error_text);
    if (server == nullptr) {
        bool has_text = error_text != nullptr && *error_text != '\0';
        return fail(settings, has_text ? error_text : "starting localhost server not possible...");
    }

    const char* scheme = settings.has_certificate ? "s" : "";
    int port = server_port(server);
    std::string url = "http" + std::string(scheme) + "://localhost:" + std::to_string(port);

    discover_network_addresses();
    if (settings.list_interfaces) {
        for (int i = 0; i < network_address_count; ++i) console_printf("interface %d: %s\n", i, network_addresses[i]);
        console_printf("\n");
        std::fflush(stdout);
        stop_page_console_log();
        stop_request_log();
        return 0;
    }
    // Announced where the socket listens: a server bound to loopback only is no use to a phone.
    const announced_address announced = choose_announced_address(bound_address, settings.interface_index);
    if (!announced.host.empty()) url = "http" + std::string(scheme) + "://" + announced.host + ":" + std::to_string(port);

    // The whole browser command is known only now; refuse it before announcing a server that
    // would end at once.
    std::string target = browser_target(url, settings);
    if (settings.open && !browser_command_fits(settings.open_command, target)) {
        return fail(settings, browser_command_too_long);
    }

    // Set before the address is announced: whoever reads it and connects at once, the browser
    // included, is served with these.
    set_no_cache(server, settings.no_cache ? 1 : 0, settings.no_cache_text_only ? 1 : 0);
    set_cors(server, settings.cors ? 1 : 0);
    set_listing_sort_order(server, "tdndddsd");
    if (settings.auto_certificate) set_plain_http_redirect(server, 1);

    if (!settings.quiet) {
        if (!windows_build) console_printf("\n");  // the POSIX builds open with an empty line
        console_printf("Running localhost server...\n\n");
        console_printf("Local folder:\n  %s\n\n", shown_path(settings.root).c_str());
        if (announced.local_network) {
            console_printf("Server address for the local network:\n  %s\n\n\n", url.c_str());
        } else {
            console_printf("Server address for this computer:\n  %s\n\n", url.c_str());
        }
        if (settings.qr) {
            // With the program's own authority: its set-up page, which goes on to the target once
            // the phone trusts the server.
            const std::string scanned = settings.auto_certificate ? setup_address(target) : target;
            if (scanned.size() > qr_max_bytes) {
                console_printf("No QR code: the address is %zu bytes long, a QR code holds at most %zu.\n\n",
                            scanned.size(), qr_max_bytes);
            } else {
                print_qr(encode_qr(scanned));
                console_printf("\n");
            }
        }
        if (settings.auto_certificate) {
            for (const std::string& name : certificate.left_out) {
                console_printf("WARNING: %s is left out of the HTTPS certificate: the local certificate authority may not "
                            "sign it\n",
                            name.c_str());
            }
            if (certificate.in_memory) console_printf("WARNING: %s\n", certificate.warning.c_str());
            const std::string where = certificate.in_memory ? "made for this run only"
                                                            : shown_path(certificate.certificate_path);
            console_printf("HTTPS certificate: %s (SHA-256 %s)\n", where.c_str(), certificate.fingerprint.c_str());
            const std::string authority_where = certificate.in_memory ? "made for this run only"
                                                                      : shown_path(certificate.authority_path);
            console_printf("Certificate authority: %s (SHA-256 %s)\n", authority_where.c_str(),
                        certificate.authority_fingerprint.c_str());
            console_printf("Phone set-up (trust the authority once): %s\n\n", setup_address(url).c_str());
        }
        // Options that were probably misspelled, and game exports that need an option to run.
        std::vector<std::string> notes = unknown_option_lines(arguments.count(), arguments.values());
        for (std::string& line : export_hint_lines({settings.root, settings.isolation_given, settings.has_certificate})) {
            notes.push_back(std::move(line));
        }
        for (const std::string& line : notes) console_write(line);
        if (!notes.empty()) console_printf("\n");
        console_printf("Close this window to stop the server!\n\n\n");
    }
    std::fflush(stdout);

    // The program's own result does not matter: a browser that fails to start leaves the server running.
    if (settings.open) start_program(settings.open_command.c_str(), target.c_str());
    release_request_log();  // its lines follow the start-up text

    wait_for_stop_request();
    // Answers in progress are ended by the engine's stop; the log's last lines are printed after it.
    stop_server(server);
    stop_page_console_log();
    stop_request_log();
    if (!settings.quiet) console_printf("Server stopped.\n");
    std::fflush(stdout);
    return 0;
}
