// Faults around a real server: clients that reset in the middle of a response or an upload, a
// disk that fills during an upload, files and folders that change while they are sent or listed,
// and a process out of file descriptors. In each case the server must go on serving, and no stored
// file may be lost or changed except by an upload that completed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/file_access.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr char realm[] = "faults.test";
constexpr char user[] = "writer";
constexpr char password[] = "fault pass";
constexpr char probe_text[] = "probe ok";
constexpr size_t large_size = 32u << 20;

std::string patterned(size_t size, unsigned seed) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 31 + seed + i / 4093) % 251);
    return text;
}

// Waits, in small bounded steps, until the condition holds; false when it never did.
bool wait_until(const std::function<bool()>& condition, int timeout_ms = 5000) {
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// A small receive buffer keeps the server's sends blocked, so a response is still in progress
// when the test acts.
constexpr int small_receive_buffer = 4096;

std::vector<std::string> upload_leftovers(const std::string& folder) {
    std::vector<std::string> found;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) {
        std::string name = entry.path().filename().string();
        if (name.rfind(".upload-", 0) == 0) found.push_back(name);
    }
    return found;
}

class faults : public ::testing::Test {
protected:
    void SetUp() override {
        std::string ha1 = digest_md5_hex(std::string(user) + ":" + realm + ":" + password);
        password_file_ = passwords_.write("write.pw", std::string(user) + ":" + realm + ":" + ha1 + "\n");
    }

    void start(const std::string& document_root = "") {
        std::vector<std::string> options{"put_delete_auth_file", password_file_, "authentication_domain", realm,
                                          "enable_keep_alive", "yes", "request_timeout_ms", "20000"};
        if (!document_root.empty()) {
            options.push_back("document_root");
            options.push_back(document_root);
        }
        server_ = std::make_unique<test_server>(options);
        ASSERT_NE(server_->context(), nullptr) << server_->start_error();
        root_ = document_root.empty() ? server_->root().path() : document_root;
    }

    int port() const { return server_->port(); }
    std::string path_of(const std::string& relative) const { return root_ + "/" + relative; }

    std::string write(const std::string& relative, const std::string& content) const {
        std::string path = path_of(relative);
        fs::create_directories(fs::path(path).parent_path());
        FILE* file = std::fopen(path.c_str(), "wb");
        EXPECT_NE(file, nullptr) << path;
        if (file == nullptr) return path;
        EXPECT_EQ(std::fwrite(content.data(), 1, content.size(), file), content.size());
        EXPECT_EQ(std::fclose(file), 0);
        return path;
    }

    std::string read(const std::string& relative) const {
        std::string content;
        FILE* file = std::fopen(path_of(relative).c_str(), "rb");
        if (file == nullptr) return "<missing>";
        char buffer[65536];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, n);
        std::fclose(file);
        return content;
    }

    std::string put_head(const std::string& uri, size_t length) {
        return "PUT " + uri + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
               digest_authorization(port(), "PUT", uri, user, realm, password) +
               "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
    }

    void expect_probe_served(const std::string& after) {
        http_answer probe =
            parse_answer(exchange(port(), "GET /probe.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
        EXPECT_EQ(probe.status, 200) << "after " << after;
        EXPECT_EQ(probe.body, probe_text) << "after " << after;
    }

    temp_folder passwords_;
    std::string password_file_;
    std::unique_ptr<test_server> server_;
    std::string root_;
};

TEST_F(faults, client_resets_in_the_middle_of_a_large_response) {
    start();
    const std::string large = patterned(large_size, 1);
    write("large.bin", large);
    write("probe.txt", probe_text);
    struct row {
        std::string name;
        std::string headers;
    };
    // More resets than workers: a worker left behind by one of them would starve the probe.
    for (int round = 0; round < 3; ++round) {
        for (const row& r : {row{"whole file", ""}, row{"range", "Range: bytes=1000-\r\n"},
                             row{"pipelined", ""}}) {
            SCOPED_TRACE(r.name);
            raw_client client(port(), nullptr, small_receive_buffer);
            ASSERT_TRUE(client.connected());
            std::string request = "GET /large.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n" + r.headers + "\r\n";
            if (r.name == "pipelined") request += request;
            ASSERT_TRUE(client.send(request));
            std::string start = client.receive(64 * 1024);
            ASSERT_NE(start.find("HTTP/1.1 20"), std::string::npos) << start.substr(0, 200);
            client.reset();
            expect_probe_served(r.name);
        }
    }
    EXPECT_TRUE(read("large.bin") == large) << "the file sent must stay as it was";
}

TEST_F(faults, client_resets_in_the_middle_of_an_upload) {
    start();
    write("probe.txt", probe_text);
    const std::string old_content = patterned(200 * 1024, 2);
    write("upload.bin", old_content);
    const std::string body = patterned(8u << 20, 3);

    struct row {
        std::string name;
        size_t sent_before_reset;
    };
    for (const row& r : {row{"after the head", 0}, row{"after a megabyte", 1u << 20},
                         row{"one byte short", body.size() - 1}}) {
        SCOPED_TRACE(r.name);
        raw_client client(port());
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(put_head("/upload.bin", body.size()) + body.substr(0, r.sent_before_reset)));
        // The upload is under way once its temporary file exists.
        EXPECT_TRUE(wait_until([&] { return !upload_leftovers(root_).empty(); }));
        client.reset();
        EXPECT_TRUE(wait_until([&] { return upload_leftovers(root_).empty(); }))
            << "left behind: " << (upload_leftovers(root_).empty() ? "" : upload_leftovers(root_)[0]);
        EXPECT_TRUE(read("upload.bin") == old_content) << "a broken upload must not change the file";
        expect_probe_served(r.name);
    }

    // A complete upload still replaces the file.
    raw_client client(port());
    ASSERT_TRUE(client.send(put_head("/upload.bin", body.size()) + body));
    http_answer answer = parse_answer(client.receive(SIZE_MAX, 5000));
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(read("upload.bin") == body);
    EXPECT_TRUE(upload_leftovers(root_).empty());
}

// A small tmpfs, unmounted when the test ends however it ends. Linux's mount call; elsewhere the
// test is skipped.
class small_disk {
public:
    explicit small_disk(const std::string& folder) : folder_(folder) {
#ifdef __linux__
        mounted_ = mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m") == 0;
        error_ = mounted_ ? 0 : errno;
#else
        error_ = ENOSYS;
#endif
    }
    ~small_disk() {
#ifdef __linux__
        if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
#endif
    }
    small_disk(const small_disk&) = delete;
    small_disk& operator=(const small_disk&) = delete;

    bool mounted() const { return mounted_; }
    int error() const { return error_; }

private:
    std::string folder_;
    bool mounted_ = false;
    int error_ = 0;
};

TEST_F(faults, disk_fills_during_an_upload) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    temp_folder mount_point;
    small_disk disk(mount_point.path());
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(disk.error());
    start(mount_point.path());
    write("probe.txt", probe_text);
    const std::string old_content = patterned(300 * 1024, 4);
    write("keep.bin", old_content);

    const std::string body = patterned(2u << 20, 5);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        raw_client client(port());
        ASSERT_TRUE(client.connected());
        std::string request = put_head("/keep.bin", body.size()) + body;
        // The server gives up before the body is all there; the sender must not block the reader.
        std::thread sender([&] { client.send(request); });
        std::string answer = client.receive(SIZE_MAX, 10000);
        client.shutdown_both();
        sender.join();
        // The answer may be lost to the reset of the unread body; when it arrives it is the 577.
        if (!answer.empty()) {
            EXPECT_EQ(parse_answer(answer).status, 577) << answer.substr(0, 200);
        }
        EXPECT_TRUE(wait_until([&] { return upload_leftovers(root_).empty(); }));
        EXPECT_TRUE(read("keep.bin") == old_content) << "the full disk must not cost the old file";
        expect_probe_served("a full disk");
    }

    // The space of the failed uploads came back: a small upload completes.
    const std::string small = patterned(100 * 1024, 6);
    raw_client client(port());
    ASSERT_TRUE(client.send(put_head("/keep.bin", small.size()) + small));
    EXPECT_EQ(parse_answer(client.receive(SIZE_MAX, 5000)).status, 200);
    EXPECT_TRUE(read("keep.bin") == small);
    server_.reset();  // before the disk goes away
}

TEST_F(faults, file_truncated_or_removed_while_it_is_sent) {
    start();
    write("probe.txt", probe_text);
    const std::string large = patterned(large_size, 7);

    // Truncated: the answer falls short of its length, so the connection must end with it; kept
    // open, the client would wait for ever or take the next answer for the rest of this one.
    write("shrinking.bin", large);
    {
        raw_client client(port(), nullptr, small_receive_buffer);
        ASSERT_TRUE(client.send("GET /shrinking.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n"));
        std::string received = client.receive(64 * 1024);
        ASSERT_NE(received.find("Content-Length: " + std::to_string(large_size)), std::string::npos);
        ASSERT_EQ(truncate(path_of("shrinking.bin").c_str(), 0), 0);
        received += client.receive(SIZE_MAX, 5000);
        EXPECT_TRUE(client.closed_by_peer()) << "a short answer must close its connection";
        size_t head_end = received.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos);
        EXPECT_LT(received.size() - head_end - 4, large_size);
        // What did arrive is the start of the file as it was.
        EXPECT_TRUE(received.compare(head_end + 4, std::string::npos, large, 0, received.size() - head_end - 4) == 0);
    }
    expect_probe_served("truncation");
    http_answer empty = parse_answer(exchange(port(), "GET /shrinking.bin HTTP/1.1\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.header("Content-Length"), "0");

    // Removed: the open file still has its bytes, so the whole answer comes.
    write("vanishing.bin", large);
    {
        raw_client client(port(), nullptr, small_receive_buffer);
        ASSERT_TRUE(client.send("GET /vanishing.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
        std::string received = client.receive(64 * 1024);
        ASSERT_EQ(unlink(path_of("vanishing.bin").c_str()), 0);
        received += client.receive(SIZE_MAX, 5000);
        size_t head_end = received.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos);
        EXPECT_EQ(received.size() - head_end - 4, large_size);
        EXPECT_TRUE(received.compare(head_end + 4, std::string::npos, large) == 0);
    }
    expect_probe_served("removal");
    EXPECT_EQ(parse_answer(exchange(port(), "GET /vanishing.bin HTTP/1.1\r\nConnection: close\r\n\r\n")).status, 404);
}

TEST_F(faults, folder_removed_while_it_is_listed) {
    start();
    write("probe.txt", probe_text);
    write("kept/file.txt", "kept");
    const int entries = 1500;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string folder = path_of("many");
        fs::create_directories(folder);
        for (int i = 0; i < entries; ++i) {
            FILE* file = std::fopen((folder + "/entry-" + std::to_string(i) + ".txt").c_str(), "wb");
            ASSERT_NE(file, nullptr);
            std::fclose(file);
        }
        std::atomic<bool> removed{false};
        std::atomic<int> answered{0};
        std::vector<std::string> unexpected;
        std::thread lister([&] {
            // Until the folder is gone, and twice more; bounded in any case.
            int after_removal = 0;
            for (int i = 0; i < 400 && after_removal < 2; ++i) {
                bool gone = removed.load();
                std::string request = i % 2 == 0 ? "GET /many/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                                                 : "PROPFIND /many/ HTTP/1.1\r\nDepth: 1\r\nConnection: close\r\n\r\n";
                std::string raw = exchange(port(), request, 10000);
                http_answer answer = parse_answer(raw);
                if (answer.status != 200 && answer.status != 207 && answer.status != 404 && answer.status != 500) {
                    unexpected.push_back(raw.substr(0, 200));
                }
                ++answered;
                if (gone) ++after_removal;
            }
        });
        ASSERT_TRUE(wait_until([&] { return answered.load() > 0; }, 10000));
        std::error_code error;
        fs::remove_all(folder, error);
        EXPECT_FALSE(error) << error.message();
        removed = true;
        lister.join();
        EXPECT_TRUE(unexpected.empty()) << unexpected[0];
        EXPECT_EQ(parse_answer(exchange(port(), "GET /many/ HTTP/1.1\r\nConnection: close\r\n\r\n")).status, 404);
        expect_probe_served("folder removal");
    }
    EXPECT_EQ(read("kept/file.txt"), "kept");
}

// Sets RLIMIT_NOFILE for the test and restores the limit it found, however the test ends.
class descriptor_limit {
public:
    descriptor_limit() { have_old_ = getrlimit(RLIMIT_NOFILE, &old_) == 0; }
    ~descriptor_limit() { restore(); }
    descriptor_limit(const descriptor_limit&) = delete;
    descriptor_limit& operator=(const descriptor_limit&) = delete;

    bool lower_to(rlim_t soft) {
        if (!have_old_) return false;
        rlimit lowered = old_;
        lowered.rlim_cur = soft;
        return setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    void restore() {
        if (have_old_) setrlimit(RLIMIT_NOFILE, &old_);
    }

private:
    rlimit old_{};
    bool have_old_ = false;
};

// Descriptors held only to use up the process's allowance.
struct filler {
    std::vector<int> fds;
    ~filler() { release(); }
    void release() {
        for (int fd : fds) ::close(fd);
        fds.clear();
    }
};

int highest_open_descriptor() {
    int highest = 2;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ignored)) {
        highest = std::max(highest, std::atoi(entry.path().filename().string().c_str()));
    }
    return highest;
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST_F(faults, accepting_survives_running_out_of_descriptors) {
    start();
    write("probe.txt", probe_text);
    expect_probe_served("start");

    descriptor_limit limit;
    filler held;
    // The client's socket exists before the limit is reached; only the server's accept needs one.
    int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(limit.lower_to(static_cast<rlim_t>(highest_open_descriptor() + 8)));
    // Nothing is checked while no descriptor is free: a failing check would need one to report.
    int fill_error = 0;
    for (int i = 0; i < 100000; ++i) {
        int fd = open("/dev/null", O_RDONLY);
        if (fd < 0) {
            fill_error = errno;
            break;
        }
        held.fds.push_back(fd);
    }

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int connected = connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    std::string request = "GET /probe.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ssize_t sent = send(client, request.data(), request.size(), MSG_NOSIGNAL);

    // The pending connection stays readable while accept fails: the accepting thread must pause
    // between attempts rather than burn a core.
    double cpu_before = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double cpu_used = cpu_seconds() - cpu_before;
    pollfd pfd{client, POLLIN, 0};
    int answered_early = poll(&pfd, 1, 0);

    size_t filled = held.fds.size();
    held.release();
    limit.restore();
    EXPECT_GT(filled, 0u);
    EXPECT_EQ(fill_error, EMFILE);
    EXPECT_EQ(connected, 0);
    EXPECT_EQ(sent, static_cast<ssize_t>(request.size()));
    EXPECT_LT(cpu_used, 0.5) << "the accepting thread spins while descriptors are out";
    EXPECT_EQ(answered_early, 0) << "answered although no descriptor was free";

    std::string answer;
    char buffer[4096];
    for (int reads = 0; reads < 100; ++reads) {
        pollfd wait{client, POLLIN, 0};
        if (poll(&wait, 1, 5000) <= 0) break;
        ssize_t n = recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    ::close(client);
    http_answer parsed = parse_answer(answer);
    EXPECT_EQ(parsed.status, 200) << answer;
    EXPECT_EQ(parsed.body, probe_text);
    expect_probe_served("descriptors came back");
}

// Set while the test below runs: the file it names becomes a pipe just before the server opens it.
std::atomic<const char*> swapped_for_a_pipe{nullptr};

void swap_in_a_pipe(const char* path, const char* use) {
    const char* target = swapped_for_a_pipe.load();
    if (target == nullptr || std::strcmp(path, target) != 0 || std::strcmp(use, "rb") != 0) return;
    unlink(path);
    mkfifo(path, 0644);
}

TEST_F(faults, file_replaced_by_a_pipe_between_its_status_and_its_opening) {
    start();
    write("probe.txt", probe_text);
    const std::string path = write("swapped.txt", "a file a moment ago");
    swapped_for_a_pipe = path.c_str();
    zelvio::engine::set_file_access_observer(swap_in_a_pipe);
    std::string raw = exchange(port(), "GET /swapped.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    zelvio::engine::set_file_access_observer(nullptr);
    swapped_for_a_pipe = nullptr;
    // A server that waits in open() for a writer is let go at the end of a failed test, so that
    // it can be stopped; bounded.
    struct releaser {
        const std::string& pipe;
        ~releaser() {
            for (int round = 0; round < 200 && ::testing::Test::HasFailure(); ++round) {
                int write_end = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
                if (write_end >= 0) close(write_end);
                usleep(10000);
            }
        }
    } release_at_the_end{path};
    // The status said file, so the pipe is a failure to open it, not a missing file.
    EXPECT_EQ(parse_answer(raw).status, 500) << raw;
    EXPECT_NE(raw.find("fopen(" + path + "): "), std::string::npos) << raw;
    expect_probe_served("a pipe in place of a file");
    EXPECT_EQ(parse_answer(exchange(port(), "GET /swapped.txt HTTP/1.1\r\nConnection: close\r\n\r\n")).status, 404);
}

// Set while the test below runs: the file it names is cut short just before the server opens it,
// after its status gave the length that the head announces.
std::atomic<const char*> cut_before_sending{nullptr};

void cut_at_opening(const char* path, const char* use) {
    const char* target = cut_before_sending.load();
    if (target == nullptr || std::strcmp(path, target) != 0 || std::strcmp(use, "rb") != 0) return;
    if (truncate(path, 3) != 0) return;
}

// A small body is copied behind its head; one that comes up short must still end its connection,
// or a kept-alive client would take the next answer for the rest of this one.
TEST_F(faults, small_file_cut_short_before_it_is_read_ends_the_connection) {
    start();
    write("probe.txt", probe_text);
    const std::string text = "a small file of some forty bytes or so.";
    const std::string path = write("cut.txt", text);
    cut_before_sending = path.c_str();
    zelvio::engine::set_file_access_observer(cut_at_opening);
    raw_client client(port());
    bool sent = client.send("GET /cut.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n");
    std::string received = sent ? client.receive(SIZE_MAX, 5000) : std::string();
    zelvio::engine::set_file_access_observer(nullptr);
    cut_before_sending = nullptr;
    ASSERT_TRUE(sent);
    EXPECT_NE(received.find("Content-Length: " + std::to_string(text.size()) + "\r\n"), std::string::npos) << received;
    size_t head_end = received.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << received;
    EXPECT_EQ(received.substr(head_end + 4), text.substr(0, 3));
    EXPECT_TRUE(client.closed_by_peer()) << "a short answer must close its connection";
    expect_probe_served("a small file cut short");
}

}  // namespace
