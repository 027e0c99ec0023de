// Readiness poller for Linux: one epoll set per poller and an eventfd to wake it. Registrations are
// level-triggered, so a socket that still has bytes after a read is simply reported again.
#include "platform/platform.h"

#include <cerrno>
#include <new>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace zelvio {

struct readiness_poller {
    int set = -1;
    int wake = -1;
};

namespace {

uint32_t epoll_bits(int interest) {
    uint32_t bits = 0;
    if (interest & ready_read) bits |= EPOLLIN | EPOLLRDHUP;
    if (interest & ready_write) bits |= EPOLLOUT;
    return bits;
}

bool control(readiness_poller* poller, int operation, socket_handle sock, uint32_t bits, void* tag) {
    epoll_event event{};
    event.events = bits;
    event.data.ptr = tag;
    return epoll_ctl(poller->set, operation, sock, &event) == 0;
}

}  // namespace

readiness_poller* create_readiness_poller() {
    auto* poller = new (std::nothrow) readiness_poller();
    if (poller == nullptr) return nullptr;
    poller->set = epoll_create1(EPOLL_CLOEXEC);
    poller->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (poller->set < 0 || poller->wake < 0 || !control(poller, EPOLL_CTL_ADD, poller->wake, EPOLLIN, poller)) {
        destroy_readiness_poller(poller);
        return nullptr;
    }
    return poller;
}

void destroy_readiness_poller(readiness_poller* poller) {
    if (poller == nullptr) return;
    if (poller->set >= 0) close(poller->set);
    if (poller->wake >= 0) close(poller->wake);
    delete poller;
}

bool poller_add(readiness_poller* poller, socket_handle sock, int interest, void* tag, bool shared) {
    // A shared listener wakes one waiting poller per connection instead of all of them.
    // (EPOLLEXCLUSIVE takes no EPOLLRDHUP: a listener has no peer to hang up anyway.)
    uint32_t bits = shared ? (epoll_bits(interest) & ~static_cast<uint32_t>(EPOLLRDHUP)) | EPOLLEXCLUSIVE
                           : epoll_bits(interest);
    return control(poller, EPOLL_CTL_ADD, sock, bits, tag);
}

bool poller_change(readiness_poller* poller, socket_handle sock, int interest, void* tag) {
    return control(poller, EPOLL_CTL_MOD, sock, epoll_bits(interest), tag);
}

bool poller_remove(readiness_poller* poller, socket_handle sock, bool) {
    // Even before a close: the set drops a socket only when its last descriptor closes, and a
    // child process between fork and exec may hold one. Its events would then name a freed record.
    return control(poller, EPOLL_CTL_DEL, sock, 0, nullptr);
}

int poller_wait(readiness_poller* poller, readiness_event* events, int capacity, int milliseconds) {
    constexpr int batch = 256;
    epoll_event ready[batch];
    int n = epoll_wait(poller->set, ready, capacity < batch ? capacity : batch, milliseconds);
    if (n < 0) return errno == EINTR ? 0 : -1;
    int count = 0;
    for (int i = 0; i < n; ++i) {
        if (ready[i].data.ptr == poller) {
            uint64_t value = 0;
            while (read(poller->wake, &value, sizeof value) > 0) {
            }
            continue;
        }
        uint32_t bits = ready[i].events;
        int readiness_bits = 0;
        if (bits & EPOLLIN) readiness_bits |= ready_read;
        if (bits & EPOLLOUT) readiness_bits |= ready_write;
        if (bits & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) readiness_bits |= ready_error | ready_read;
        events[count++] = {ready[i].data.ptr, readiness_bits};
    }
    return count;
}

void poller_wake(readiness_poller* poller) {
    uint64_t one = 1;
    ssize_t written = write(poller->wake, &one, sizeof one);
    (void)written;  // a full counter already wakes the poller
}

}  // namespace zelvio
