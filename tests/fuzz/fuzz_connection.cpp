// Fuzz target: a whole connection. The input arrives through the I/O seam in chunks, is served by
// the connection's steps (the state machine a poller drives) and the dispatcher with keep-alive on
// against a small fixture root, and every answer must be framed as a client reads it. Every path the
// engine hands to the file system must lie inside the root (or be the write password file, read
// only), and nothing beside the root may change.
//
// Input: the first byte picks the chunk size the seam hands out and takes (bits 0-2), who serves
// the requests (bit 3: set, the poller serves what cannot block, with kept output and answers that
// go on later, and hands the rest to a worker, as with hooks that never block; clear, a worker
// serves each request whole with waiting I/O, as with hooks that may block), and how often a call
// answers "would block" (bits 4-6: never, or every 2nd to 8th call); the rest is what the client
// sends.
// Two markers stand for what a fuzzer cannot guess: 'nonce="@"' becomes a nonce the server issued,
// and 'response="@"' the digest response the fixture's user would send for that request.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/connection_state.h"
#include "engine/file_access.h"
#include "engine/request/request.h"
#include "engine/security/digest_auth.h"
#include "engine/security/md5.h"
#include "engine/text.h"
#include "fuzz_check.h"

using namespace zelvio;
using namespace zelvio::engine;

namespace {

constexpr char user[] = "fuzz";
constexpr char realm[] = "testing.zelvio.local";
constexpr char password[] = "fuzz secret";
constexpr char memory_name[] = "/memory.txt";
constexpr char memory_content[] = "served from memory\n";
constexpr char canary_content[] = "must not change\n";

std::string ha1() {
    char out[33];
    md5_hex(out, user, ":", realm, ":", password, nullptr);
    return out;
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "\x01(missing)";
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Removes a folder tree; the engine creates nothing deeper than the path buffer allows.
void remove_tree(const std::string& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) return;
    if (S_ISDIR(status.st_mode)) {
        if (DIR* dir = opendir(path.c_str())) {
            std::vector<std::string> names;
            while (dirent* entry = readdir(dir)) {
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                    names.emplace_back(entry->d_name);
                }
            }
            closedir(dir);
            for (const std::string& name : names) remove_tree(path + "/" + name);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

std::set<std::string> folder_names(const std::string& path) {
    std::set<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (dirent* entry = readdir(dir)) names.insert(entry->d_name);
        closedir(dir);
    }
    return names;
}

struct fixture {
    std::string scratch;    // holds the root, the canary and the write password file
    std::string root;
    std::string canary;
    std::string passwords;  // put_delete_auth_file
    std::string password_line;
    std::set<std::string> scratch_names;
    server_context* ctx = nullptr;
};

fixture* the_fixture = nullptr;

void build_root(const fixture& f) {
    const std::string& r = f.root;
    mkdir(r.c_str(), 0755);
    write_file(r + "/index.html", "<html><body>index</body></html>\n");
    write_file(r + "/hello.txt", "Hello, world\n");
    write_file(r + "/data.bin", std::string(1000, 'd'));
    write_file(r + "/style.css", "body { color: black; }\n");
    write_file(r + "/notes.tmp", "hidden by pattern\n");
    write_file(r + "/script.php", "<?php ?>\n");
    mkdir((r + "/plain").c_str(), 0755);  // no index file
    write_file(r + "/plain/a.txt", "a\n");
    write_file(r + "/plain/b c.txt", "b c\n");
    mkdir((r + "/plain/sub").c_str(), 0755);
    mkdir((r + "/private").c_str(), 0755);  // guarded by its own password file
    write_file(r + "/private/.htpasswd", f.password_line);
    write_file(r + "/private/secret.txt", "secret\n");
    mkdir((r + "/site").c_str(), 0755);
    write_file(r + "/site/index.htm", "<p>site</p>\n");
    mkdir((r + "/dav").c_str(), 0755);  // where uploads go
    write_file(r + "/dav/doc.txt", "0123456789\n");
}

// What happened during one input.
struct run_state {
    connection* conn = nullptr;
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t position = 0;
    size_t chunk = 1;
    unsigned block_every = 0;  // every so many calls answer "would block"; 0 never
    unsigned calls = 0;
    std::string out;
    // For each send: where it started in out, and whether it answered a HEAD request.
    std::vector<std::pair<size_t, bool>> sends;
    bool changed = false;  // the engine wrote to the file system
};

run_state* current = nullptr;

bool inside_root(const std::string& path) {
    const std::string& root = the_fixture->root;
    if (path.compare(0, root.size(), root) != 0) return false;
    if (path.size() == root.size()) return true;
    if (path[root.size()] != '/') return false;
    for (size_t p = root.size(); p < path.size();) {
        size_t next = path.find('/', p + 1);
        if (next == std::string::npos) next = path.size();
        if (path.compare(p + 1, next - p - 1, "..") == 0 && next - p - 1 == 2) return false;
        p = next;
    }
    return true;
}

bool names_password_file(const std::string& path) {
    constexpr size_t n = sizeof ".htpasswd" - 1;
    return path.size() >= n && compare_nocase(path.c_str() + path.size() - n, ".htpasswd") == 0;
}

// "status" and the fopen modes that only read; every other use changes the file system.
bool is_read(const char* use) {
    return std::strcmp(use, "status") == 0 || std::strcmp(use, "r") == 0 || std::strcmp(use, "rb") == 0;
}

void check_path(const char* path, const char* use) {
    std::string text = path;
    if (is_read(use)) {
        FUZZ_CHECK(inside_root(text) || text == the_fixture->passwords, "%s of [%s] outside the root", use, path);
        return;
    }
    if (current != nullptr) current->changed = true;
    FUZZ_CHECK(inside_root(text), "%s of [%s] outside the root", use, path);
    FUZZ_CHECK(!names_password_file(text), "%s of a password file [%s]", use, path);
}

void observe(const char* path, const char* use) { check_path(path, use); }

const char* on_open_file(const connection*, const char* path, size_t* size) {
    check_path(path, "status");
    if (std::string(path) == the_fixture->root + memory_name) {
        *size = sizeof memory_content - 1;
        return memory_content;
    }
    return nullptr;
}

int quiet(const connection*, const char*) { return 1; }

bool would_block(run_state* run) { return run->block_every != 0 && ++run->calls % run->block_every == 0; }

int receive(void* state, char* buffer, int capacity) {
    auto* run = static_cast<run_state*>(state);
    if (would_block(run)) return static_cast<int>(io_would_block);
    size_t n = std::min({static_cast<size_t>(capacity), run->chunk, run->size - run->position});
    std::memcpy(buffer, run->data + run->position, n);
    run->position += n;
    return static_cast<int>(n);
}

int64_t send(void* state, const char* data, int64_t length) {
    auto* run = static_cast<run_state*>(state);
    if (would_block(run)) return io_would_block;
    // A socket takes what fits: at most a chunk at a time.
    length = std::min(length, static_cast<int64_t>(run->chunk));
    const char* method = run->conn->request.method;
    run->sends.emplace_back(run->out.size(), method != nullptr && std::strcmp(method, "HEAD") == 0);
    run->out.append(data, static_cast<size_t>(length));
    return length;
}

// Scratch folders are named after their process; a crashed run leaves its folder behind, and the
// next run removes those of processes that no longer exist.
void remove_stale_scratch(const std::string& folder) {
    for (const std::string& name : folder_names(folder)) {
        long pid = 0;
        if (std::sscanf(name.c_str(), "zts-fuzz-%ld-", &pid) != 1 || pid <= 0) continue;
        if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) remove_tree(folder + "/" + name);
    }
}

fixture* set_up() {
    auto* f = new fixture();
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    remove_stale_scratch(folder);
    std::string pattern = folder + "/zts-fuzz-" + std::to_string(getpid()) + "-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    FUZZ_CHECK(mkdtemp(name.data()) != nullptr, "no scratch folder");
    f->scratch = name.data();
    f->root = f->scratch + "/root";
    f->canary = f->scratch + "/canary.txt";
    f->passwords = f->scratch + "/write.passwd";
    f->password_line = std::string(user) + ":" + realm + ":" + ha1() + "\n";
    write_file(f->canary, canary_content);
    write_file(f->passwords, f->password_line);
    build_root(*f);
    f->scratch_names = folder_names(f->scratch);
    the_fixture = f;
    std::atexit([] { remove_tree(the_fixture->scratch); });

    server_hooks hooks{};
    hooks.on_error_message = quiet;
    hooks.on_open_file = on_open_file;
    const std::string root = f->root;
    const char* options[] = {"document_root", root.c_str(),
                             "listening_ports", "127.0.0.1:0",
                             "num_threads", "0",
                             "enable_keep_alive", "yes",
                             "put_delete_auth_file", f->passwords.c_str(),
                             "hide_files_patterns", "**.tmp$",
                             "index_files", "index.html,index.htm",
                             nullptr};
    const char* error = nullptr;
    f->ctx = start_server(&hooks, nullptr, options, &error);
    FUZZ_CHECK(f->ctx != nullptr, "the server did not start: %s", error != nullptr ? error : "");
    set_file_access_observer(observe);
    return f;
}

// The method of the request whose head holds position at, read as the request loop would. (A
// plain byte loop: the library's searches are traced byte by byte under the fuzzer.)
std::string method_of_request_at(const std::string& s, size_t at) {
    size_t start = 0;
    for (size_t q = std::min(at, s.size()); q >= 2; --q) {
        if (s[q - 1] == '\n' && (s[q - 2] == '\n' || (q >= 3 && s[q - 2] == '\r' && s[q - 3] == '\n'))) {
            start = q;
            break;
        }
    }
    while (start < s.size() && (s[start] == ' ' || s[start] == '\r' || s[start] == '\n')) ++start;
    size_t end = start;
    while (end < at && end < s.size() && s[end] != ' ') ++end;
    return end < at ? s.substr(start, end - start) : "";
}

std::string prepare(const uint8_t* data, size_t size) {
    std::string s(reinterpret_cast<const char*>(data), size);
    const std::string nonce_marker = "nonce=\"@\"";
    const std::string nonce = "nonce=\"" + std::to_string(issue_nonce(the_fixture->ctx)) + "\"";
    for (size_t at = 0; (at = s.find(nonce_marker, at)) != std::string::npos; at += nonce.size()) {
        s.replace(at, nonce_marker.size(), nonce);
    }
    const std::string response_marker = "response=\"@\"";
    // Only the first few markers are worked out; mutations love to repeat them, and each costs.
    int computed = 0;
    for (size_t at = 0; (at = s.find(response_marker, at)) != std::string::npos;) {
        size_t line_start = s.rfind('\n', at);
        line_start = line_start == std::string::npos ? 0 : line_start + 1;
        size_t line_end = s.find('\n', at);
        if (line_end == std::string::npos) line_end = s.size();
        std::string line = s.substr(line_start, line_end - line_start);
        size_t digest = line.find("Digest ");
        std::string response(32, '0');
        if (digest != std::string::npos && computed++ < 8) {
            std::vector<char> parameters(line.begin() + static_cast<std::ptrdiff_t>(digest + 7), line.end());
            while (!parameters.empty() && parameters.back() == '\r') parameters.pop_back();
            parameters.push_back('\0');
            digest_credentials c{};
            parse_digest_parameters(parameters.data(), &c);
            std::string method = method_of_request_at(s, line_start);
            if (c.uri != nullptr && c.nonce != nullptr && c.nc != nullptr && c.cnonce != nullptr && c.qop != nullptr) {
                char ha2[33];
                char expected[33];
                md5_hex(ha2, method.c_str(), ":", c.uri, nullptr);
                md5_hex(expected, ha1().c_str(), ":", c.nonce, ":", c.nc, ":", c.cnonce, ":", c.qop, ":", ha2, nullptr);
                response = expected;
            }
        }
        std::string replacement = "response=\"" + response + "\"";
        s.replace(at, response_marker.size(), replacement);
        at += replacement.size();
    }
    return s;
}

bool answers_head(const run_state& run, size_t offset) {
    auto it = std::upper_bound(run.sends.begin(), run.sends.end(), std::make_pair(offset, true));
    return it != run.sends.begin() && std::prev(it)->second;
}

// Reads the output as a client would, answer after answer: a status line, header lines without
// stray control bytes, and a body whose length the headers give. An answer that a client could
// only end at the close must be the last one.
void check_answers(const run_state& run) {
    const std::string& out = run.out;
    size_t p = 0;
    while (p < out.size()) {
        std::string start = out.substr(p, 80);
        FUZZ_CHECK(out.compare(p, 9, "HTTP/1.1 ") == 0 && p + 13 <= out.size(), "no status line at %zu: [%s]", p,
                   start.c_str());
        for (size_t i = 9; i < 12; ++i) FUZZ_CHECK(out[p + i] >= '0' && out[p + i] <= '9', "status [%s]", start.c_str());
        FUZZ_CHECK(out[p + 12] == ' ', "status line [%s]", start.c_str());
        int status = std::atoi(out.c_str() + p + 9);
        size_t head_end = out.find("\r\n\r\n", p);
        FUZZ_CHECK(head_end != std::string::npos, "answer at %zu has no end of head", p);
        std::string head = out.substr(p, head_end + 2 - p);
        for (char c : head) {
            auto b = static_cast<unsigned char>(c);
            FUZZ_CHECK(b >= 32 || b == '\t' || b == '\r' || b == '\n', "control byte %d in a head", b);
        }
        for (size_t line = 0; line < head.size();) {
            size_t end = head.find("\r\n", line);
            FUZZ_CHECK(end != std::string::npos, "head line without CRLF");
            FUZZ_CHECK(head.find_first_of("\r\n", line) == end, "bare CR or LF in [%s]", head.c_str());
            line = end + 2;
        }
        bool has_length = false;
        long long length = 0;
        size_t header = head.find("\r\nContent-Length: ");
        if (header != std::string::npos) {
            has_length = true;
            length = std::atoll(head.c_str() + header + 18);
            FUZZ_CHECK(length >= 0, "negative Content-Length");
        }
        bool keep_alive = head.find("\r\nConnection: keep-alive\r\n") != std::string::npos;
        size_t body_start = head_end + 4;
        size_t next = body_start;
        bool no_body = status / 100 == 1 || status == 204 || status == 304 || answers_head(run, p);
        if (!no_body) {
            if (has_length) {
                next = body_start + static_cast<size_t>(length);
                FUZZ_CHECK(next <= out.size(), "body of %lld bytes cut short: [%s]", length, head.c_str());
            } else {
                next = out.size();  // ends at the close
                FUZZ_CHECK(!keep_alive, "keep-alive answer with no length: [%s]", head.c_str());
                FUZZ_CHECK(body_start == out.size() || head.find("\r\nConnection: close\r\n") != std::string::npos,
                           "an answer without length is followed by more: [%s]", head.c_str());
            }
        }
        p = next;
    }
}

void check_surroundings(const run_state& run) {
    const fixture& f = *the_fixture;
    FUZZ_CHECK(read_file(f.canary) == canary_content, "the canary beside the root changed");
    FUZZ_CHECK(read_file(f.passwords) == f.password_line, "the write password file changed");
    FUZZ_CHECK(folder_names(f.scratch) == f.scratch_names, "something appeared or went beside the root");
    if (run.changed) {
        FUZZ_CHECK(read_file(f.root + "/private/.htpasswd") == f.password_line, "the folder's password file changed");
        remove_tree(f.root);
        build_root(f);
    }
}

// The connection as a poller holds it: each step runs until the seam would block, and work that a
// poller hands over runs as a worker would, until the connection ends. Bounded: a step that moves
// nothing can only repeat as often as the seam keeps blocking.
void run_connection(connection* conn) {
    begin_connection(conn);
    for (int step = 0; step < 10000000; ++step) {
        connection_wait wait = advance_connection(conn);
        if (wait == connection_wait::close) break;
        if (wait == connection_wait::worker) {
            if (!run_worker_job(conn)) break;
            conn->io.on_poller = true;
        }
    }
    close_connection(conn);
}

// Chunk sizes: byte by byte, odd splits, and whole buffers.
constexpr size_t chunk_sizes[8] = {1, 2, 3, 7, 64, 1000, 4096, 1 << 20};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fixture* f = set_up();
    if (size == 0) return 0;
    std::string input = prepare(data + 1, size - 1);

    run_state run;
    run.data = reinterpret_cast<const uint8_t*>(input.data());
    run.size = input.size();
    run.chunk = chunk_sizes[data[0] & 7];
    unsigned blocking = (data[0] >> 4) & 7;
    run.block_every = blocking == 0 ? 0 : blocking + 1;
    io_seam seam{receive, send, &run};
    connection_ptr owner = allocate_connection(f->ctx);
    connection* conn = owner.get();
    FUZZ_CHECK(conn != nullptr, "no connection");
    run.conn = conn;
    conn->io.seam = &seam;
    conn->io.endpoint.sock = invalid_socket;
    conn->request.peer_address = 0x7f000001u;
    current = &run;
    f->ctx->hooks_need_worker = (data[0] & 8) == 0;
    run_connection(owner.release());  // its close frees it
    current = nullptr;

    FUZZ_CHECK(!run.out.empty(), "no answer at all");
    check_answers(run);
    check_surroundings(run);
    return 0;
}
