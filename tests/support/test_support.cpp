// Test helpers shared by the engine and end-to-end tests. Portable: the Windows test build runs
// the unit and engine tests under Wine; the process helpers live in process_posix.cpp and
// process_windows.cpp.
#include "support/test_support.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "engine/security/md5.h"

using namespace zelvio;
using namespace zelvio::engine;

namespace fs = std::filesystem;

namespace {

// Paths are UTF-8 texts, as the engine takes them. std::filesystem's narrow texts on Windows are
// in the ANSI code page instead, so every conversion goes through the UTF-8 forms.
fs::path native_path(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string utf8_text(const fs::path& path) {
#ifdef _WIN32
    std::u8string text = path.generic_u8string();  // "/" separators, as the engine's paths have
#else
    std::u8string text = path.u8string();
#endif
    // The text is copied unit by unit because u8string returns char8_t, which std::string does not
    // accept directly.
    return std::string(text.begin(), text.end());
}

// The socket calls whose names, types or flags differ between the builds.
#ifdef _WIN32
SOCKET native(std::intptr_t sock) { return static_cast<SOCKET>(sock); }

void close_native(std::intptr_t sock) { closesocket(native(sock)); }

bool wait_for_data(std::intptr_t sock, int timeout_ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(native(sock), &set);
    // Splits the time into seconds and microseconds: 2500 ms becomes 2 and 500000.
    timeval timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    // A timeout gives 0 and an error a negative value, and both count as no data. A connection the
    // peer has closed counts as readable, so the next receive reports the end.
    return select(0, &set, nullptr, nullptr, &timeout) > 0;
}

long send_some(std::intptr_t sock, const char* data, size_t size) {
    // Winsock takes the length as an int, so a larger size is cut to 1 GiB here; raw_client::send
    // loops over the rest.
    int chunk = static_cast<int>(std::min<size_t>(size, 1 << 30));
    return ::send(native(sock), data, chunk, 0);
}

long receive_some(std::intptr_t sock, char* buffer, size_t size) {
    return ::recv(native(sock), buffer, static_cast<int>(size), 0);
}

void shut_down_sending(std::intptr_t sock) { ::shutdown(native(sock), SD_SEND); }

void shut_down_both(std::intptr_t sock) { ::shutdown(native(sock), SD_BOTH); }

void set_option(std::intptr_t sock, int name, const void* value, size_t size) {
    setsockopt(native(sock), SOL_SOCKET, name, static_cast<const char*>(value), static_cast<int>(size));
}

std::intptr_t open_socket() {
    // A static local is initialised once, so Winsock starts with the first socket and later calls
    // reuse the outcome.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) return -1;
    SOCKET sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // INVALID_SOCKET becomes -1, so that callers can test for a negative value in both builds.
    return sock == INVALID_SOCKET ? -1 : static_cast<std::intptr_t>(sock);
}
#else
int native(std::intptr_t sock) { return static_cast<int>(sock); }

void close_native(std::intptr_t sock) { ::close(native(sock)); }

bool wait_for_data(std::intptr_t sock, int timeout_ms) {
    pollfd pfd{native(sock), POLLIN, 0};
    // A hang-up or socket error also makes poll return above 0, and the receive that follows then
    // reports it.
    return poll(&pfd, 1, timeout_ms) > 0;
}

long send_some(std::intptr_t sock, const char* data, size_t size) {
    // Without MSG_NOSIGNAL, sending to a connection the peer has closed would raise SIGPIPE and by
    // default end the whole test program; with it the call returns -1.
    return ::send(native(sock), data, size, MSG_NOSIGNAL);
}

long receive_some(std::intptr_t sock, char* buffer, size_t size) {
    return ::recv(native(sock), buffer, size, 0);
}

void shut_down_sending(std::intptr_t sock) { ::shutdown(native(sock), SHUT_WR); }

void shut_down_both(std::intptr_t sock) { ::shutdown(native(sock), SHUT_RDWR); }

void set_option(std::intptr_t sock, int name, const void* value, size_t size) {
    setsockopt(native(sock), SOL_SOCKET, name, value, static_cast<socklen_t>(size));
}

std::intptr_t open_socket() { return socket(AF_INET, SOCK_STREAM, 0); }
#endif

std::string lower(std::string text) {
    for (char& c : text) {
        // Only ASCII letters change, whatever the locale, which is enough for comparing header
        // names.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::intptr_t connect_local(int port, const char* local_address, int receive_buffer) {
    std::intptr_t sock = open_socket();
    if (sock < 0) return -1;
    // This has to come before connect, because TCP settles the window scaling during the
    // handshake.
    if (receive_buffer > 0) set_option(sock, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (local_address != nullptr) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, local_address, &local.sin_addr);
        if (bind(native(sock), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            close_native(sock);
            return -1;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(native(sock), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close_native(sock);
        return -1;
    }
    return sock;
}

// Bytes of one Content-Length framed answer at the start of raw, or 0 when incomplete / unframed.
size_t framed_length(const std::string& raw) {
    size_t head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) return 0;
    http_answer answer = parse_answer(raw.substr(0, head_end + 4));
    if (!answer.has_header("Content-Length")) return 0;
    // For the head "HTTP/1.1 200 OK", "Content-Length: 5" and the empty line, head_end is 34, so
    // total is 34 + 4 + 5 = 43. With 40 bytes in raw the result is 0; with 50 it is 43, and the
    // other 7 belong to the next answer.
    size_t total = head_end + 4 + std::stoull(answer.header("Content-Length"));
    return raw.size() >= total ? total : 0;
}

}  // namespace

temp_folder::temp_folder() {
#ifdef _WIN32
    // No mkdtemp: a random name, taken only when creating it succeeds.
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
        fs::path candidate = fs::temp_directory_path() / ("zts-test-" + std::to_string(random() % 1000000000));
        std::error_code error;
        // create_directory returns false for a name that already exists, so path_ is set only for
        // a folder this call has made.
        if (fs::create_directory(candidate, error)) path_ = utf8_text(candidate);
    }
    if (path_.empty()) throw std::runtime_error("cannot create a temporary folder");
#else
    std::string pattern = (fs::temp_directory_path() / "zts-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so it needs a writable buffer
    // with a terminator.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buffer.data();
#endif
}

temp_folder::~temp_folder() {
    // The calls that take an error code report failures there instead of throwing, which a
    // destructor must not do.
    std::error_code ignored;
    // Read-only folders made by tests must not keep their contents from being removed.
    for (auto it = fs::recursive_directory_iterator(native_path(path_), ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
        // The iterator opens a folder only when it is incremented, so the rights added here
        // already hold when it goes inside.
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(native_path(path_), ignored);
}

std::string temp_folder::write(const std::string& relative, const std::string& content) const {
    // relative must not be an absolute path: joining one would replace the temporary folder and
    // write outside it.
    fs::path full = native_path(path_) / native_path(relative);
    fs::create_directories(full.parent_path());
    // Binary mode keeps line feeds as given on Windows, so the file holds exactly the bytes of
    // content. An existing file is replaced.
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return utf8_text(full);
}

std::string temp_folder::make_folder(const std::string& relative) const {
    fs::path full = native_path(path_) / native_path(relative);
    fs::create_directories(full);
    return utf8_text(full);
}

// A file that cannot be opened adds nothing to the stream, which gives the same empty text as an
// empty file.
std::string read_file(const std::string& path) {
    std::ifstream in(native_path(path), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string temp_folder::read(const std::string& relative) const {
    std::ifstream in(native_path(path_) / native_path(relative), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool temp_folder::exists(const std::string& relative) const {
    std::error_code ignored;
    // With the error code, a path that cannot be examined counts as missing instead of throwing.
    return fs::exists(native_path(path_) / native_path(relative), ignored);
}

// Passes the options on as they are, without the defaults test_server adds. A context that is
// returned belongs to the caller, who has to stop it with stop_server.
server_context* try_start(const std::vector<std::string>& options, std::string* error_text,
                          const server_hooks* hooks) {
    std::vector<const char*> flat;
    for (const std::string& option : options) flat.push_back(option.c_str());
    flat.push_back(nullptr);
    const char* error = nullptr;
    server_context* ctx = start_server(hooks, nullptr, flat.data(), &error);
    // The text is also set on success, to "" when no error was reported, so nothing from an
    // earlier call remains in it.
    if (error_text != nullptr) *error_text = error != nullptr ? error : "";
    return ctx;
}

test_server::test_server(std::vector<std::string> options, const server_hooks* hooks, void* user_data) {
    auto named = [&](const char* name) {
        // Options alternate between name and value; stepping by two compares names only, so a
        // value that happens to read "num_threads" does not suppress that default.
        for (size_t i = 0; i < options.size(); i += 2) {
            if (options[i] == name) return true;
        }
        return false;
    };
    if (!named("document_root")) {
        options.push_back("document_root");
        options.push_back(root_.path());
    }
    if (!named("listening_ports")) {
        options.push_back("listening_ports");
        // Port 0 lets the system choose a free port, so servers in parallel tests do not collide;
        // the real number is read with server_port after the start.
        options.push_back("127.0.0.1:0");
    }
    if (!named("num_threads")) {
        options.push_back("num_threads");
        options.push_back("4");
    }
    // Built only after the defaults are appended, because growing options can move its strings and
    // leave earlier pointers dangling.
    std::vector<const char*> flat;
    for (const std::string& option : options) flat.push_back(option.c_str());
    flat.push_back(nullptr);
    const char* error = nullptr;
    ctx_ = start_server(hooks, user_data, flat.data(), &error);
    // A failed start does not throw: context() stays null, port() stays 0 and start_error() holds
    // the reason.
    if (ctx_ == nullptr) {
        error_ = error != nullptr ? error : "";
        return;
    }
    port_ = server_port(ctx_);
}

// The body runs before the members are destroyed, so the server has stopped before root_ removes
// the folder it serves.
test_server::~test_server() { stop(); }

void test_server::stop() {
    if (ctx_ != nullptr) stop_server(ctx_);
    ctx_ = nullptr;
}

// A failed connection leaves sock_ at -1, so tests ask connected() before relying on the client.
raw_client::raw_client(int port, const char* local_address, int receive_buffer)
    : sock_(connect_local(port, local_address, receive_buffer)) {}

raw_client::~raw_client() { close(); }

bool raw_client::send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // One call may take only part of the bytes, so the loop continues from where it stopped.
        // On failure the part already sent stays sent.
        long n = send_some(sock_, bytes.data() + sent, bytes.size() - sent);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

std::string raw_client::receive(size_t size, int timeout_ms) {
    // Bytes an earlier call read beyond its need come first, before the socket is asked for more.
    std::string data = std::move(pending_);
    pending_.clear();
    char buffer[65536];
    while (data.size() < size && sock_ >= 0) {
        // The timeout starts again for each wait, so a peer that keeps sending small pieces can
        // hold this call well beyond timeout_ms.
        if (!wait_for_data(sock_, timeout_ms)) break;
        long n = receive_some(sock_, buffer, sizeof buffer);
        if (n <= 0) {
            closed_by_peer_ = true;
            break;
        }
        data.append(buffer, static_cast<size_t>(n));
    }
    // When 10 bytes were asked for and 25 arrived, 10 are returned and 15 wait in pending_ for the
    // next call.
    if (data.size() > size) {
        pending_ = data.substr(size);
        data.resize(size);
    }
    return data;
}

std::string raw_client::receive_response(int timeout_ms) {
    std::string data = std::move(pending_);
    pending_.clear();
    char buffer[65536];
    for (;;) {
        // Tested before any wait, so a pipelined response that is already complete in pending_ is
        // returned without touching the socket. What follows it goes back to pending_.
        if (size_t n = framed_length(data)) {
            pending_ = data.substr(n);
            data.resize(n);
            return data;
        }
        // A timeout returns the part received so far, so callers have to check that the response
        // is complete. An answer without Content-Length also leaves here, or at the peer's end
        // below.
        if (sock_ < 0 || !wait_for_data(sock_, timeout_ms)) return data;
        long n = receive_some(sock_, buffer, sizeof buffer);
        if (n <= 0) {
            closed_by_peer_ = true;
            return data;
        }
        data.append(buffer, static_cast<size_t>(n));
    }
}

void raw_client::shutdown_send() {
    if (sock_ >= 0) shut_down_sending(sock_);
}

bool raw_client::wait_closed(int timeout_ms) {
    auto now_ms = [] {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    };
    // One deadline covers the whole call, unlike receive, so data that keeps arriving cannot
    // extend it.
    int64_t deadline = now_ms() + timeout_ms;
    char buffer[65536];
    while (sock_ >= 0) {
        int64_t left = deadline - now_ms();
        if (left <= 0) return false;
        if (!wait_for_data(sock_, static_cast<int>(left))) return false;
        long n = receive_some(sock_, buffer, sizeof buffer);
        if (n <= 0) {
            closed_by_peer_ = true;
            return true;
        }
        pending_.append(buffer, static_cast<size_t>(n));
    }
    // Reached only when this side has already closed the socket; closed_by_peer_ is left as it
    // was.
    return true;
}

void raw_client::shutdown_both() {
    if (sock_ >= 0) shut_down_both(sock_);
}

void raw_client::close() {
    if (sock_ >= 0) close_native(sock_);
    // The -1 makes further calls harmless, such as the destructor's after an explicit close, and
    // keeps a reused descriptor from being closed by mistake.
    sock_ = -1;
}

void raw_client::reset() {
    if (sock_ < 0) return;
    linger option{};
    // Lingering switched on with a time of 0 makes the close drop unsent data and send a reset, so
    // the option must be set before close().
    option.l_onoff = 1;
    option.l_linger = 0;
    set_option(sock_, SO_LINGER, &option, sizeof option);
    close();
}

std::string exchange(int port, const std::string& request, int timeout_ms, const char* local_address) {
    raw_client client(port, local_address);
    if (!client.connected()) return "";
    // The result is not checked: a server may refuse a request and answer before it has read all
    // of it, and that answer is still read below.
    client.send(request);
    return client.receive_all(timeout_ms);
}

std::string http_answer::header(const std::string& name) const {
    std::string wanted = lower(name);
    for (const auto& [key, value] : headers) {
        if (lower(key) == wanted) return value;
    }
    return "";
}

// Tells a missing header from one with an empty value, for which header() returns "" in both
// cases.
bool http_answer::has_header(const std::string& name) const {
    std::string wanted = lower(name);
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return lower(h.first) == wanted; });
}

http_answer parse_answer(const std::string& raw) {
    http_answer answer;
    size_t head_end = raw.find("\r\n\r\n");
    // Without the empty line after the head, every field keeps its default and valid stays false.
    if (head_end == std::string::npos) return answer;
    answer.head = raw.substr(0, head_end + 4);
    // Takes everything after the head, whatever Content-Length says; receive_response and
    // parse_answers cut the text to one answer first.
    answer.body = raw.substr(head_end + 4);
    size_t line_end = raw.find("\r\n");
    answer.status_line = raw.substr(0, line_end);
    // "HTTP/1.1 " has 9 characters and the status 3 more, hence the least length of 12. Another
    // version leaves status at 0 and so valid false, though the headers are still read.
    if (answer.status_line.rfind("HTTP/1.1 ", 0) == 0 && answer.status_line.size() >= 12) {
        answer.status = std::atoi(answer.status_line.c_str() + 9);
    }
    size_t pos = line_end + 2;
    // The last header's line end is the one at head_end, so the search inside the loop finds an
    // end for each line. With no headers at all, pos starts beyond head_end and the loop is
    // skipped.
    while (pos < head_end) {
        size_t end = raw.find("\r\n", pos);
        std::string line = raw.substr(pos, end - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            // Removes a single space only, so further blanks stay visible to a test that compares
            // exact values.
            if (!value.empty() && value[0] == ' ') value.erase(0, 1);
            answer.headers.emplace_back(line.substr(0, colon), value);
        }
        pos = end + 2;
    }
    answer.valid = answer.status != 0;
    return answer;
}

std::string error_response_bytes(int status, const std::string& reason, const std::string& detail,
                                 const std::string& connection) {
    std::string body;
    if (!(status < 200 || status == 204 || status == 304)) {
        // For 404, "Not Found" and an empty detail the body is "Error 404: Not Found" and a line
        // feed, 21 bytes, and Content-Length says 21. The statuses without a body still get the
        // header, with 0.
        body = "Error " + std::to_string(status) + ": " + reason + "\n" + detail;
    }
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: " + connection + "\r\n\r\n" + body;
}

std::vector<http_answer> parse_answers(const std::string& raw) {
    std::vector<http_answer> answers;
    std::string rest = raw;
    while (!rest.empty()) {
        size_t n = framed_length(rest);
        // 0 means the rest is incomplete or has no Content-Length. Its end is then unknown, so it
        // becomes the last entry as it stands, possibly with valid false.
        if (n == 0) {
            answers.push_back(parse_answer(rest));
            break;
        }
        answers.push_back(parse_answer(rest.substr(0, n)));
        rest.erase(0, n);
    }
    return answers;
}

std::string program_path() { return ZTS_PROGRAM_PATH; }
std::string source_dir() { return ZTS_SOURCE_DIR; }

int port_after(const std::string& text, const std::string& marker) {
    size_t at = text.find(marker);
    if (at == std::string::npos) return 0;
    size_t scheme = text.find("://", at);
    if (scheme == std::string::npos) return 0;
    size_t colon = text.find(':', scheme + 3);
    if (colon == std::string::npos) return 0;
    return std::atoi(text.c_str() + colon + 1);
}

std::string digest_md5_hex(const std::string& text) {
    // Room for 32 hexadecimal digits and the terminator.
    char out[33];
    md5_hex(out, text.c_str(), nullptr);
    return out;
}

std::string fresh_nonce(int port) {
    // "Connection: close" asks the server to end the connection, so exchange can return then
    // instead of waiting out its idle timeout.
    http_answer challenge = parse_answer(exchange(port, "DELETE /nonce-probe HTTP/1.1\r\nConnection: close\r\n\r\n"));
    std::string header = challenge.header("WWW-Authenticate");
    size_t at = header.find("nonce=\"");
    if (at == std::string::npos) return "";
    // Skips the 7 characters of nonce=" to reach the value, which runs to the next quote.
    at += 7;
    return header.substr(at, header.find('"', at) - at);
}

std::string digest_authorization(int port, const std::string& method, const std::string& uri,
                                 const std::string& user, const std::string& realm, const std::string& password) {
    return digest_authorization_with_nonce(fresh_nonce(port), method, uri, user, realm, password);
}

std::string digest_authorization_with_nonce(const std::string& nonce, const std::string& method,
                                            const std::string& uri, const std::string& user,
                                            const std::string& realm, const std::string& password) {
    std::string ha1 = digest_md5_hex(user + ":" + realm + ":" + password);
    std::string ha2 = digest_md5_hex(method + ":" + uri);
    // The count 00000001 and the cnonce are hashed here and sent in the header below, so both
    // places must change together. The count is fixed, so a second header for the same nonce
    // repeats it.
    std::string response = digest_md5_hex(ha1 + ":" + nonce + ":00000001:0a4f113b:auth:" + ha2);
    return "Authorization: Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce +
           "\", uri=\"" + uri + "\", qop=auth, nc=00000001, cnonce=\"0a4f113b\", response=\"" + response + "\"\r\n";
}

// Both paths are put between plain single quotes, so neither may contain one. The -nodes option
// leaves the key unencrypted, so openssl does not ask for a passphrase.
bool make_test_certificate(const std::string& certificate_path, const std::string& key_path) {
    // An EC key: made in milliseconds, where RSA keys would slow every TLS test down.
    std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                          " -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1"
                          " -keyout '" + key_path + "' -out '" + certificate_path + "'";
    std::string output;
    return run_command(command, &output) == 0;
}

const test_certificate_files& shared_test_certificate() {
    static const test_certificate_files made = [] {
        // Static as well, so the folder and its files outlive this function and are removed when
        // the program exits. A failed attempt is kept too: later calls get ready as false without
        // trying again.
        static temp_folder folder;
        test_certificate_files files;
        files.certificate_path = folder.path() + "/cert.pem";
        files.key_path = folder.path() + "/cert-key.pem";
        files.ready = make_test_certificate(files.certificate_path, files.key_path);
        return files;
    }();
    return made;
}

std::string python_with_h2() { return have_command("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

namespace {

std::string percent_decoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // "%3D" becomes "=" and i moves on past both digits. A "%" with fewer than two characters
        // behind it is copied as it is; otherwise the two must be hexadecimal, as stoi throws when
        // it finds no number.
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::map<std::string, std::string> page_report(const std::string& dom) {
    std::map<std::string, std::string> values;
    size_t begin = dom.find("<pre id=\"out\">");
    size_t end = dom.find("</pre>", begin);
    if (begin == std::string::npos || end == std::string::npos) {
        // Marks the test as failed but does not stop it, so callers go on with an empty map.
        ADD_FAILURE() << "no result in the page: " << dom.substr(0, 2000);
        return values;
    }
    begin += std::strlen("<pre id=\"out\">");
    // Decoding comes before the split, so an encoded line feed (%0A) separates lines just like a
    // plain one.
    std::istringstream lines(percent_decoded(dom.substr(begin, end - begin)));
    for (std::string line; std::getline(lines, line);) {
        size_t equals = line.find('=');
        // Only the first "=" separates: "a=b=c" stores "b=c" under "a". A repeated key keeps its
        // last value, and lines without "=" are passed over.
        if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    // Nothing can be escaped inside single quotes, so a quote closes the text, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}
