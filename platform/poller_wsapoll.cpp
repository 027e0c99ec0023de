// Readiness poller for Windows: WSAPoll over an array that the owning thread keeps, so there is no
// 64-socket limit as with select. A connected loopback UDP socket is the wake-up: another thread
// sends it a byte.
#include "platform/platform.h"

#include <new>
#include <vector>

namespace zelvio {

// Polls sockets through two parallel vectors: one index names the same socket in entries and its
// caller's pointer in tags, so adding, changing and removing must keep both in step. Creation puts
// the wake receiver at index 0 with a null tag, and lookups start after it, so callers can neither
// change nor remove it. A wait passes the whole array to WSAPoll, drains the wake socket and
// translates the results into events. The vectors have no lock: only the owning thread may touch
// them, while a wake from another thread uses just the sender socket.
struct readiness_poller {
    std::vector<WSAPOLLFD> entries;  // entry 0 is the wake socket
    std::vector<void*> tags;
    SOCKET wake_receiver = INVALID_SOCKET;
    SOCKET wake_sender = INVALID_SOCKET;
};

namespace {

// Zero interest gives zero bits, which poller_wait takes as the mark of a silent entry. Errors and
// hang-ups are not requested here, since WSAPoll reports them unasked.
short poll_bits(int interest) {
    short bits = 0;
    if (interest & ready_read) bits |= POLLRDNORM;
    if (interest & ready_write) bits |= POLLWRNORM;
    return bits;
}

// A linear scan, so adding, changing and removing each cost time in proportion to the registered
// sockets. -1 means not registered.
int find_entry(const readiness_poller* poller, socket_handle sock) {
    for (size_t i = 1; i < poller->entries.size(); ++i) {
        if (poller->entries[i].fd == sock) return static_cast<int>(i);
    }
    return -1;
}

bool make_wake_pair(readiness_poller* poller) {
    SOCKET receiver = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    SOCKET sender = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    // Stored before the check, so that on failure destroy_readiness_poller closes whichever socket
    // was made.
    poller->wake_receiver = receiver;
    poller->wake_sender = sender;
    if (receiver == INVALID_SOCKET || sender == INVALID_SOCKET) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    // The port is still 0, so bind picks a free one; getsockname then writes it into address,
    // which connect needs to reach the receiver.
    if (bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return false;
    }
    u_long on = 1;
    // The drain loop in poller_wait ends when recv finds nothing more; on a blocking receiver it
    // would hang there.
    ioctlsocket(receiver, FIONBIO, &on);
    ioctlsocket(sender, FIONBIO, &on);
    return true;
}

}  // namespace

readiness_poller* create_readiness_poller() {
    auto* poller = new (std::nothrow) readiness_poller();
    if (poller == nullptr) return nullptr;
    if (!make_wake_pair(poller)) {
        destroy_readiness_poller(poller);
        return nullptr;
    }
    WSAPOLLFD wake{};
    wake.fd = poller->wake_receiver;
    wake.events = POLLRDNORM;
    poller->entries.push_back(wake);
    poller->tags.push_back(nullptr);
    return poller;
}

void destroy_readiness_poller(readiness_poller* poller) {
    if (poller == nullptr) return;
    if (poller->wake_receiver != INVALID_SOCKET) closesocket(poller->wake_receiver);
    if (poller->wake_sender != INVALID_SOCKET) closesocket(poller->wake_sender);
    delete poller;
}

bool poller_add(readiness_poller* poller, socket_handle sock, int interest, void* tag, bool) {
    if (find_entry(poller, sock) >= 0) return false;
    WSAPOLLFD entry{};
    entry.fd = sock;
    entry.events = poll_bits(interest);
    poller->entries.push_back(entry);
    poller->tags.push_back(tag);
    return true;
}

bool poller_change(readiness_poller* poller, socket_handle sock, int interest, void* tag) {
    int i = find_entry(poller, sock);
    if (i < 0) return false;
    poller->entries[static_cast<size_t>(i)].events = poll_bits(interest);
    poller->tags[static_cast<size_t>(i)] = tag;
    return true;
}

bool poller_remove(readiness_poller* poller, socket_handle sock, bool) {
    int i = find_entry(poller, sock);
    if (i < 0) return false;
    // The last entry takes the removed one's place: order carries no meaning.
    poller->entries[static_cast<size_t>(i)] = poller->entries.back();
    poller->tags[static_cast<size_t>(i)] = poller->tags.back();
    poller->entries.pop_back();
    poller->tags.pop_back();
    return true;
}

int poller_wait(readiness_poller* poller, readiness_event* events, int capacity, int milliseconds) {
    for (WSAPOLLFD& entry : poller->entries) entry.revents = 0;
    int n = WSAPoll(poller->entries.data(), static_cast<ULONG>(poller->entries.size()), milliseconds);
    if (n <= 0) return n < 0 ? -1 : 0;
    int count = 0;
    if (poller->entries[0].revents != 0) {
        char drain[64];
        while (recv(poller->wake_receiver, drain, sizeof drain, 0) > 0) {
        }
    }
    // Entries beyond capacity are not lost: a socket that is still ready is reported again by a
    // later WSAPoll.
    for (size_t i = 1; i < poller->entries.size() && count < capacity; ++i) {
        short got = poller->entries[i].revents;
        // A silent entry (no interest) still reports errors: only report what was asked for, or
        // an error on an entry that asked for something.
        if (got == 0 || poller->entries[i].events == 0) continue;
        int bits = 0;
        if (got & POLLRDNORM) bits |= ready_read;
        if (got & POLLWRNORM) bits |= ready_write;
        // A hang-up alone gives 4 | 1 = 5, so a caller that only looks at ready_read still reads
        // and meets the error.
        if (got & (POLLERR | POLLHUP | POLLNVAL)) bits |= ready_error | ready_read;
        events[count++] = {poller->tags[i], bits};
    }
    return count;
}

// A byte sent before the owner waits stays queued and ends its next wait at once; several are
// drained together.
void poller_wake(readiness_poller* poller) {
    char one = 1;
    send(poller->wake_sender, &one, 1, 0);
}

}  // namespace zelvio
