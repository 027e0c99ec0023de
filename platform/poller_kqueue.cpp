// Readiness poller for macOS and the BSDs: one kqueue per poller, a user event to wake it. Read
// and write interest are two filters of their own; both are level-triggered like epoll's.
#include "platform/platform.h"

#include <cerrno>
#include <new>

#include <sys/event.h>
#include <sys/time.h>
#include <unistd.h>

namespace zelvio {

struct readiness_poller {
    int queue = -1;
};

namespace {

constexpr uintptr_t wake_identifier = 1;

bool apply(readiness_poller* poller, socket_handle sock, int interest, void* tag, bool adding) {
    struct kevent changes[2];
    int n = 0;
    // A filter that is not wanted is deleted; deleting one that was never added is harmless here
    // because the errors are not collected (no event list is given).
    EV_SET(&changes[n++], sock, EVFILT_READ, (interest & ready_read) ? EV_ADD | EV_ENABLE : (adding ? EV_ADD | EV_DISABLE : EV_DELETE), 0, 0, tag);
    EV_SET(&changes[n++], sock, EVFILT_WRITE, (interest & ready_write) ? EV_ADD | EV_ENABLE : (adding ? EV_ADD | EV_DISABLE : EV_DELETE), 0, 0, tag);
    for (int i = 0; i < n; ++i) {
        if (kevent(poller->queue, &changes[i], 1, nullptr, 0, nullptr) != 0 && (changes[i].flags & EV_ADD)) return false;
    }
    return true;
}

}  // namespace

readiness_poller* create_readiness_poller() {
    auto* poller = new (std::nothrow) readiness_poller();
    if (poller == nullptr) return nullptr;
    poller->queue = kqueue();
    struct kevent wake;
    EV_SET(&wake, wake_identifier, EVFILT_USER, EV_ADD | EV_CLEAR, 0, 0, nullptr);
    if (poller->queue < 0 || kevent(poller->queue, &wake, 1, nullptr, 0, nullptr) != 0) {
        destroy_readiness_poller(poller);
        return nullptr;
    }
    return poller;
}

void destroy_readiness_poller(readiness_poller* poller) {
    if (poller == nullptr) return;
    if (poller->queue >= 0) close(poller->queue);
    delete poller;
}

bool poller_add(readiness_poller* poller, socket_handle sock, int interest, void* tag, bool shared) {
    (void)shared;  // every poller watching a listener is woken; the losers find nothing to accept
    return apply(poller, sock, interest, tag, true);
}

bool poller_change(readiness_poller* poller, socket_handle sock, int interest, void* tag) {
    return apply(poller, sock, interest, tag, true);
}

bool poller_remove(readiness_poller* poller, socket_handle sock, bool closing) {
    if (closing) return true;  // closing the descriptor deletes its filters
    return apply(poller, sock, 0, nullptr, false);
}

int poller_wait(readiness_poller* poller, readiness_event* events, int capacity, int milliseconds) {
    constexpr int batch = 256;
    struct kevent ready[batch];
    timespec timeout{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    int n = kevent(poller->queue, nullptr, 0, ready, capacity < batch ? capacity : batch,
                   milliseconds < 0 ? nullptr : &timeout);
    if (n < 0) return errno == EINTR ? 0 : -1;
    int count = 0;
    for (int i = 0; i < n; ++i) {
        if (ready[i].filter == EVFILT_USER) continue;
        int bits = ready[i].filter == EVFILT_WRITE ? ready_write : ready_read;
        if (ready[i].flags & (EV_EOF | EV_ERROR)) bits |= ready_error | ready_read;
        // Both filters of one socket may be reported in one batch: merge them into one event.
        bool merged = false;
        for (int j = 0; j < count; ++j) {
            if (events[j].tag == ready[i].udata) {
                events[j].ready |= bits;
                merged = true;
                break;
            }
        }
        if (!merged) events[count++] = {ready[i].udata, bits};
    }
    return count;
}

void poller_wake(readiness_poller* poller) {
    struct kevent wake;
    EV_SET(&wake, wake_identifier, EVFILT_USER, 0, NOTE_TRIGGER, 0, nullptr);
    kevent(poller->queue, &wake, 1, nullptr, 0, nullptr);
}

}  // namespace zelvio
