// Test helpers: temporary folders, a server started in-process on 127.0.0.1:0, a raw-socket client
// that sends exact bytes and reads the whole answer, and a runner for the built program.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/server.h"

// A fresh folder under the system's temporary directory, removed with everything in it.
class temp_folder {
public:
    temp_folder();
    ~temp_folder();
    temp_folder(const temp_folder&) = delete;
    temp_folder& operator=(const temp_folder&) = delete;

    const std::string& path() const { return path_; }
    // Writes a file (creating folders on the way) and returns its full path.
    std::string write(const std::string& relative, const std::string& content) const;
    std::string make_folder(const std::string& relative) const;
    std::string read(const std::string& relative) const;
    bool exists(const std::string& relative) const;

private:
    std::string path_;
};

// A server started with the given options plus document_root (the folder) and listening_ports
// "127.0.0.1:0" unless the options name them. Stopped and freed on destruction.
class test_server {
public:
    explicit test_server(std::vector<std::string> options = {}, const server_hooks* hooks = nullptr,
                         void* user_data = nullptr);
    ~test_server();
    test_server(const test_server&) = delete;
    test_server& operator=(const test_server&) = delete;

    server_context* context() const { return ctx_; }
    int port() const { return port_; }
    const temp_folder& root() const { return root_; }
    const std::string& start_error() const { return error_; }
    void stop();

private:
    temp_folder root_;
    server_context* ctx_ = nullptr;
    int port_ = 0;
    std::string error_;
};

// Starts a server directly; returns null and the error text on failure. For start-failure tests.
server_context* try_start(const std::vector<std::string>& options, std::string* error_text,
                          const server_hooks* hooks = nullptr);

// Sends `request` to 127.0.0.1:port (from `local_address` when given) and reads until the server
// closes the connection or `timeout_ms` passes without data.
std::string exchange(int port, const std::string& request, int timeout_ms = 5000,
                     const char* local_address = nullptr);

// A connection kept open, for pipelining, slow clients and partial bodies.
class raw_client {
public:
    // A receive_buffer above 0 is set before connecting: a small one keeps the server's sends
    // blocked, so a response is still in progress when the test acts.
    explicit raw_client(int port, const char* local_address = nullptr, int receive_buffer = 0);
    ~raw_client();
    raw_client(const raw_client&) = delete;
    raw_client& operator=(const raw_client&) = delete;

    bool connected() const { return sock_ >= 0; }
    bool send(const std::string& bytes);
    // Reads whatever arrives until `size` bytes came, the peer closed, or timeout_ms passed idle.
    std::string receive(size_t size = SIZE_MAX, int timeout_ms = 5000);
    // Reads exactly one HTTP response with a Content-Length (or up to close when it has none).
    std::string receive_response(int timeout_ms = 5000);
    std::string receive_all(int timeout_ms = 5000) { return receive(SIZE_MAX, timeout_ms); }
    // True once a receive saw the peer's end (or a reset).
    bool closed_by_peer() const { return closed_by_peer_; }
    void shutdown_send();
    // Ends both directions without closing, so a send blocked in another thread returns.
    void shutdown_both();
    void close();
    // Closes with SO_LINGER 0: a reset instead of an orderly end.
    void reset();
    // True when the server closes the connection (reads 0 or a reset) within timeout_ms; data that
    // arrives first is kept for the next receive.
    bool wait_closed(int timeout_ms = 5000);

private:
    std::intptr_t sock_ = -1;  // a descriptor, or a Windows socket handle
    std::string pending_;
    bool closed_by_peer_ = false;
};

struct http_answer {
    bool valid = false;
    std::string status_line;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as received
    std::string body;
    std::string head;  // the raw head including the empty line

    // First header with this name (case-insensitive), or "" when missing.
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
};

http_answer parse_answer(const std::string& raw);
// The exact bytes of the engine's error response: status line, Content-Length, Connection, and the
// body "Error STATUS: REASON", a line feed and the detail (no body for 1xx, 204 and 304).
std::string error_response_bytes(int status, const std::string& reason, const std::string& detail,
                                 const std::string& connection = "close");
// Splits several answers that follow each other on one connection (Content-Length framed).
std::vector<http_answer> parse_answers(const std::string& raw);

// The built program, for end-to-end tests.
struct program_result {
    int exit_code = -1;   // -1 when it was still running and had to be ended
    std::string output;   // standard output and standard error
};
// Runs the program with arguments; ends it after timeout_ms (exit_code -1 then).
program_result run_program(const std::vector<std::string>& args, int timeout_ms = 10000);

// A running program; ended when destroyed.
class running_program {
public:
    explicit running_program(const std::vector<std::string>& args);
    ~running_program();
    running_program(const running_program&) = delete;
    running_program& operator=(const running_program&) = delete;

    // Waits until the output contains `text` (or the program ends, or timeout_ms passes).
    bool wait_for_output(const std::string& text, int timeout_ms = 10000);
    std::string output();
    int stop();  // ends it; its exit status (signal number as negative)
    int pid() const { return pid_; }

private:
    void drain(int timeout_ms);
    int pid_ = -1;
    int out_fd_ = -1;
    std::string output_;
};

// A headless Chromium command line up to its page arguments, as every browser test starts it: no
// first-run, background, update or sync traffic (the machine's network is closed), its own profile
// in profile_dir, and --no-sandbox only as root (POSIX builds).
std::string headless_chromium(const std::string& chromium, const std::string& profile_dir);

// What the test page at url reported (page_report) once a headless Chromium with its own profile in
// profile_dir has run it for 20 s of virtual time; a browser that fails is a test failure (POSIX builds).
std::map<std::string, std::string> browser_page_report(const std::string& chromium, const std::string& profile_dir,
                                                       const std::string& url);

// A headless Chromium showing url in the background until end() or destruction, or until
// limit_seconds have passed (POSIX builds).
class background_browser {
public:
    background_browser(const std::string& chromium, const std::string& profile_dir, const std::string& url,
                       int limit_seconds = 90);
    ~background_browser();
    background_browser(const background_browser&) = delete;
    background_browser& operator=(const background_browser&) = delete;
    void end();

private:
    std::string pid_file_;
    std::thread thread_;
};

// A PEM certificate's validity in seconds, from its notBefore to its notAfter as openssl reads them;
// -1 when they cannot be read (POSIX builds).
int64_t certificate_lifetime_seconds(const std::string& pem_path);

// The port of a "http://host:PORT" URL found in text after `marker`, or 0.
int port_after(const std::string& text, const std::string& marker);

// What a test page reported: the percent-encoded "key=value" lines it wrote into <pre id="out">, as
// the browser's --dump-dom shows them. A page without that block is a test failure (empty result).
std::map<std::string, std::string> page_report(const std::string& dom);

// The whole content of a file ("" when it cannot be read), such as a log file.
std::string read_file(const std::string& path);

std::string program_path();
std::string source_dir();
// Runs a shell command line (for test set-up with tools such as openssl and curl); returns its
// exit status and fills output.
int run_command(const std::string& command, std::string* output = nullptr);
bool have_command(const std::string& name);
// text in single quotes for a POSIX shell, any quote inside it kept.
std::string shell_quote(const std::string& text);
std::string digest_md5_hex(const std::string& text);

// The nonce of a 401 challenge taken from the server (asks with a bodiless DELETE), or "".
std::string fresh_nonce(int port);
// A complete "Authorization: Digest ..." header line (with CR LF) for method and uri, answering a
// nonce fresh from the server.
std::string digest_authorization(int port, const std::string& method, const std::string& uri,
                                 const std::string& user, const std::string& realm, const std::string& password);
// The same header line for a given nonce (one the server issued, or one it never did).
std::string digest_authorization_with_nonce(const std::string& nonce, const std::string& method,
                                            const std::string& uri, const std::string& user,
                                            const std::string& realm, const std::string& password);

// A self-signed certificate for "localhost" and 127.0.0.1 and its private key, made with the
// openssl command (PEM files). False when the command is missing or fails.
bool make_test_certificate(const std::string& certificate_path, const std::string& key_path);

// One such certificate ("cert.pem", its key "cert-key.pem") made the first time a test program asks
// for it and kept for the program's life; ready is false when it could not be made.
struct test_certificate_files {
    std::string certificate_path;
    std::string key_path;
    bool ready = false;
};
const test_certificate_files& shared_test_certificate();

// Debian's python3, which holds the h2 packages; another python3 earlier in PATH may not.
std::string python_with_h2();
