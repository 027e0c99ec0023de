// Test helpers shared by the engine and end-to-end tests.
#include "support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "engine/security/md5.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

int connect_local(int port, const char* local_address) {
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) return -1;
    if (local_address != nullptr) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, local_address, &local.sin_addr);
        if (bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(sock);
            return -1;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(sock);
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
    size_t total = head_end + 4 + std::stoull(answer.header("Content-Length"));
    return raw.size() >= total ? total : 0;
}

}  // namespace

temp_folder::temp_folder() {
    std::string pattern = (fs::temp_directory_path() / "zts-test-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buffer.data();
}

temp_folder::~temp_folder() {
    std::error_code ignored;
    // Read-only folders made by tests must not keep their contents from being removed.
    for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(path_, ignored);
}

std::string temp_folder::write(const std::string& relative, const std::string& content) const {
    fs::path full = fs::path(path_) / relative;
    fs::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return full.string();
}

std::string temp_folder::make_folder(const std::string& relative) const {
    fs::path full = fs::path(path_) / relative;
    fs::create_directories(full);
    return full.string();
}

std::string temp_folder::read(const std::string& relative) const {
    std::ifstream in(fs::path(path_) / relative, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool temp_folder::exists(const std::string& relative) const {
    std::error_code ignored;
    return fs::exists(fs::path(path_) / relative, ignored);
}

server_context* try_start(const std::vector<std::string>& options, std::string* error_text,
                          const server_hooks* hooks) {
    std::vector<const char*> flat;
    for (const std::string& option : options) flat.push_back(option.c_str());
    flat.push_back(nullptr);
    const char* error = nullptr;
    server_context* ctx = start_server(hooks, nullptr, flat.data(), &error);
    if (error_text != nullptr) *error_text = error != nullptr ? error : "";
    return ctx;
}

test_server::test_server(std::vector<std::string> options, const server_hooks* hooks, void* user_data) {
    auto named = [&](const char* name) {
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
        options.push_back("127.0.0.1:0");
    }
    if (!named("num_threads")) {
        options.push_back("num_threads");
        options.push_back("4");
    }
    std::vector<const char*> flat;
    for (const std::string& option : options) flat.push_back(option.c_str());
    flat.push_back(nullptr);
    const char* error = nullptr;
    ctx_ = start_server(hooks, user_data, flat.data(), &error);
    if (ctx_ == nullptr) {
        error_ = error != nullptr ? error : "";
        return;
    }
    port_ = server_port(ctx_);
}

test_server::~test_server() { stop(); }

void test_server::stop() {
    if (ctx_ != nullptr) stop_server(ctx_);
    ctx_ = nullptr;
}

raw_client::raw_client(int port, const char* local_address) : sock_(connect_local(port, local_address)) {}

raw_client::~raw_client() { close(); }

bool raw_client::send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(sock_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

std::string raw_client::receive(size_t size, int timeout_ms) {
    std::string data = std::move(pending_);
    pending_.clear();
    char buffer[65536];
    while (data.size() < size && sock_ >= 0) {
        pollfd pfd{sock_, POLLIN, 0};
        if (poll(&pfd, 1, timeout_ms) <= 0) break;
        ssize_t n = ::recv(sock_, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        data.append(buffer, static_cast<size_t>(n));
    }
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
        if (size_t n = framed_length(data)) {
            pending_ = data.substr(n);
            data.resize(n);
            return data;
        }
        pollfd pfd{sock_, POLLIN, 0};
        if (sock_ < 0 || poll(&pfd, 1, timeout_ms) <= 0) return data;
        ssize_t n = ::recv(sock_, buffer, sizeof buffer, 0);
        if (n <= 0) return data;
        data.append(buffer, static_cast<size_t>(n));
    }
}

void raw_client::shutdown_send() {
    if (sock_ >= 0) ::shutdown(sock_, SHUT_WR);
}

bool raw_client::wait_closed(int timeout_ms) {
    int64_t deadline = now_ms() + timeout_ms;
    char buffer[65536];
    while (sock_ >= 0) {
        int64_t left = deadline - now_ms();
        if (left <= 0) return false;
        pollfd pfd{sock_, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left)) <= 0) return false;
        ssize_t n = ::recv(sock_, buffer, sizeof buffer, 0);
        if (n <= 0) return true;
        pending_.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

void raw_client::close() {
    if (sock_ >= 0) ::close(sock_);
    sock_ = -1;
}

std::string exchange(int port, const std::string& request, int timeout_ms, const char* local_address) {
    raw_client client(port, local_address);
    if (!client.connected()) return "";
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

bool http_answer::has_header(const std::string& name) const {
    std::string wanted = lower(name);
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return lower(h.first) == wanted; });
}

http_answer parse_answer(const std::string& raw) {
    http_answer answer;
    size_t head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) return answer;
    answer.head = raw.substr(0, head_end + 4);
    answer.body = raw.substr(head_end + 4);
    size_t line_end = raw.find("\r\n");
    answer.status_line = raw.substr(0, line_end);
    if (answer.status_line.rfind("HTTP/1.1 ", 0) == 0 && answer.status_line.size() >= 12) {
        answer.status = std::atoi(answer.status_line.c_str() + 9);
    }
    size_t pos = line_end + 2;
    while (pos < head_end) {
        size_t end = raw.find("\r\n", pos);
        std::string line = raw.substr(pos, end - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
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

running_program::running_program(const std::vector<std::string>& args) {
    signal(SIGCHLD, SIG_DFL);  // see run_command
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::vector<std::string> argv_text = {program_path()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    out_fd_ = pipe_fds[0];
}

running_program::~running_program() { stop(); }

void running_program::drain(int timeout_ms) {
    if (out_fd_ < 0) return;
    pollfd pfd{out_fd_, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0) return;
    char buffer[4096];
    ssize_t n = read(out_fd_, buffer, sizeof buffer);
    if (n > 0) {
        output_.append(buffer, static_cast<size_t>(n));
    } else {
        ::close(out_fd_);
        out_fd_ = -1;
    }
}

bool running_program::wait_for_output(const std::string& text, int timeout_ms) {
    int64_t deadline = now_ms() + timeout_ms;
    while (output_.find(text) == std::string::npos) {
        int64_t left = deadline - now_ms();
        if (left <= 0 || out_fd_ < 0) return output_.find(text) != std::string::npos;
        drain(static_cast<int>(std::min<int64_t>(left, 100)));
    }
    return true;
}

std::string running_program::output() {
    drain(0);
    return output_;
}

int running_program::stop() {
    if (pid_ <= 0) return 0;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGTERM);
        for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (kill(pid_, 0) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    for (int i = 0; i < 50 && out_fd_ >= 0; ++i) drain(10);
    if (out_fd_ >= 0) ::close(out_fd_);
    out_fd_ = -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

program_result run_program(const std::vector<std::string>& args, int timeout_ms) {
    running_program program(args);
    program_result result;
    int64_t deadline = now_ms() + timeout_ms;
    int status = 0;
    bool ended = false;
    while (now_ms() < deadline) {
        program.wait_for_output("\x01never\x01", 50);
        if (waitpid(program.pid(), &status, WNOHANG) == program.pid()) {
            ended = true;
            break;
        }
    }
    result.output = program.output();
    if (ended) {
        result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // The process is already reaped; keep the destructor from waiting on it.
        program.~running_program();
        new (&program) running_program(std::vector<std::string>{"-?"});
        program.stop();
    } else {
        program.stop();
        result.exit_code = -1;
    }
    return result;
}

int port_after(const std::string& text, const std::string& marker) {
    size_t at = text.find(marker);
    if (at == std::string::npos) return 0;
    size_t scheme = text.find("://", at);
    if (scheme == std::string::npos) return 0;
    size_t colon = text.find(':', scheme + 3);
    if (colon == std::string::npos) return 0;
    return std::atoi(text.c_str() + colon + 1);
}

int run_command(const std::string& command, std::string* output) {
    // A started server ignores SIGCHLD, which would hide the command's exit status from pclose.
    signal(SIGCHLD, SIG_DFL);
    std::string full = command + " 2>&1";
    FILE* pipe = popen(full.c_str(), "r");
    if (pipe == nullptr) return -1;
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    int status = pclose(pipe);
    if (output != nullptr) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool have_command(const std::string& name) {
    return run_command("command -v " + name + " >/dev/null") == 0;
}

std::string digest_md5_hex(const std::string& text) {
    char out[33];
    md5_hex(out, text.c_str(), nullptr);
    return out;
}

std::string fresh_nonce(int port) {
    http_answer challenge = parse_answer(exchange(port, "DELETE /nonce-probe HTTP/1.1\r\n\r\n"));
    std::string header = challenge.header("WWW-Authenticate");
    size_t at = header.find("nonce=\"");
    if (at == std::string::npos) return "";
    at += 7;
    return header.substr(at, header.find('"', at) - at);
}

std::string digest_authorization(int port, const std::string& method, const std::string& uri,
                                 const std::string& user, const std::string& realm, const std::string& password) {
    std::string nonce = fresh_nonce(port);
    std::string ha1 = digest_md5_hex(user + ":" + realm + ":" + password);
    std::string ha2 = digest_md5_hex(method + ":" + uri);
    std::string response = digest_md5_hex(ha1 + ":" + nonce + ":00000001:0a4f113b:auth:" + ha2);
    return "Authorization: Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce +
           "\", uri=\"" + uri + "\", qop=auth, nc=00000001, cnonce=\"0a4f113b\", response=\"" + response + "\"\r\n";
}

bool make_test_certificate(const std::string& certificate_path, const std::string& key_path) {
    // An EC key: made in milliseconds, where RSA keys would slow every TLS test down.
    std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                          " -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1"
                          " -keyout '" + key_path + "' -out '" + certificate_path + "'";
    std::string output;
    return run_command(command, &output) == 0;
}
