// The floor of the benchmark: the least a server can do for one short connection on this machine.
// One thread per core, each with its own SO_REUSEPORT listener and epoll set: accept, read the
// request head, write a fixed 1 KiB answer with "Connection: close", close.
// Usage: bench_floor PORT [THREADS]   (PORT 0 is refused: every thread must bind the same port)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string make_response() {
    std::string body(1024, 'x');
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1024\r\n"
                       "Connection: close\r\n\r\n";
    return head + body;
}

const std::string response = make_response();

int open_listener(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4096) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A request is complete once its head has ended; the benchmark sends no bodies.
bool head_complete(const char* data, size_t size) {
    return size >= 4 && memmem(data, size, "\r\n\r\n", 4) != nullptr;
}

void serve(int listener) {
    int poll_set = epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listener;
    epoll_ctl(poll_set, EPOLL_CTL_ADD, listener, &event);

    // Per connection: bytes of the request head seen so far (heads here are small).
    std::vector<std::string> pending(1024);
    epoll_event ready[256];
    char buffer[4096];
    for (;;) {
        int count = epoll_wait(poll_set, ready, 256, -1);
        for (int i = 0; i < count; ++i) {
            int fd = ready[i].data.fd;
            if (fd == listener) {
                for (;;) {
                    int client = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (client < 0) break;
                    if (static_cast<size_t>(client) >= pending.size()) pending.resize(client * 2);
                    epoll_event client_event{};
                    client_event.events = EPOLLIN | EPOLLRDHUP;
                    client_event.data.fd = client;
                    epoll_ctl(poll_set, EPOLL_CTL_ADD, client, &client_event);
                }
                continue;
            }
            bool done = false;
            for (;;) {
                ssize_t got = read(fd, buffer, sizeof buffer);
                if (got > 0) {
                    pending[fd].append(buffer, static_cast<size_t>(got));
                    continue;
                }
                if (got == 0 || errno != EAGAIN) done = true;
                break;
            }
            if (head_complete(pending[fd].data(), pending[fd].size())) {
                // 1 KiB and a head fit the socket buffer of a fresh connection: one write suffices.
                ssize_t sent = write(fd, response.data(), response.size());
                (void)sent;
                done = true;
            }
            if (done) {
                pending[fd].clear();
                close(fd);  // also removes it from the epoll set
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::atoi(argv[1]) <= 0) {
        std::fprintf(stderr, "usage: %s PORT [THREADS]\n", argv[0]);
        return 2;
    }
    int port = std::atoi(argv[1]);
    int threads = argc > 2 ? std::atoi(argv[2]) : static_cast<int>(std::thread::hardware_concurrency());
    if (threads <= 0) threads = 1;

    std::vector<int> listeners;
    for (int i = 0; i < threads; ++i) {
        int fd = open_listener(port);
        if (fd < 0) {
            std::fprintf(stderr, "cannot listen on 127.0.0.1:%d: %s\n", port, std::strerror(errno));
            return 1;
        }
        listeners.push_back(fd);
    }
    std::vector<std::thread> workers;
    for (int fd : listeners) workers.emplace_back(serve, fd);
    std::printf("%d\n", port);
    std::fflush(stdout);
    for (auto& worker : workers) worker.join();
}
