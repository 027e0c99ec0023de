// The readiness poller and the non-blocking socket calls, on real loopback sockets: epoll here,
// WSAPoll in the Windows build (run under Wine).
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <utility>

using namespace zelvio;

namespace {

constexpr int wait_limit_ms = 10000;  // a bound for waits that must end sooner; never a timing check

// A connected pair over 127.0.0.1: `served` is what a server accepted (non-blocking), `client` the client.
struct socket_pair {
    socket_handle listener = invalid_socket;
    socket_handle served = invalid_socket;
    socket_handle client = invalid_socket;

    socket_pair() {
        start_socket_library();
        listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener, listen_backlog);
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        set_socket_nonblocking(listener);
        client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
        sockaddr_in remote{};
        accept_failure failure = accept_failure::other;
        for (int i = 0; i < 100 && served == invalid_socket; ++i) {
            if (wait_for_socket(listener, false, 100) == socket_wait::ready) served = accept_from_listener(listener, &remote, &failure);
        }
    }
    ~socket_pair() {
        close_socket(served);
        close_socket(client);
        close_socket(listener);
    }
};

struct poller_owner {
    readiness_poller* poller = create_readiness_poller();
    ~poller_owner() { destroy_readiness_poller(poller); }
};

// The peer sees the end of the stream only when the socket is closed; closed twice, the second
// close could hit a socket another connection has been given meanwhile.
TEST(owned_socket, the_last_owner_closes_once_and_a_released_socket_stays_open) {
    socket_pair pair;
    ASSERT_NE(pair.served, invalid_socket);
    char byte = 0;
    {
        owned_socket first(std::exchange(pair.served, invalid_socket));
        owned_socket second(std::move(first));
        EXPECT_FALSE(first.valid());
        owned_socket last;
        last = std::move(second);
        EXPECT_FALSE(second.valid());
        ASSERT_TRUE(last.valid());
    }  // only `last` closes
    ASSERT_EQ(wait_for_socket(pair.client, false, wait_limit_ms), socket_wait::ready);
    EXPECT_EQ(receive_from_socket(pair.client, &byte, 1), 0);

    socket_pair kept;
    ASSERT_NE(kept.served, invalid_socket);
    {
        owned_socket owner(kept.served);
        EXPECT_EQ(owner.release(), kept.served);
    }  // released: still open, and closed once by the pair
    EXPECT_EQ(send_to_socket(kept.served, "x", 1, false), 1);
    ASSERT_EQ(wait_for_socket(kept.client, false, wait_limit_ms), socket_wait::ready);
    EXPECT_EQ(receive_from_socket(kept.client, &byte, 1), 1);
    EXPECT_EQ(byte, 'x');
}

TEST(readiness_poller, reports_what_each_socket_is_ready_for) {
    socket_pair pair;
    ASSERT_NE(pair.served, invalid_socket);
    poller_owner owner;
    ASSERT_NE(owner.poller, nullptr);
    int tag = 0;
    ASSERT_TRUE(poller_add(owner.poller, pair.served, ready_read, &tag));

    readiness_event events[8];
    EXPECT_EQ(poller_wait(owner.poller, events, 8, 0), 0);  // nothing has arrived

    char byte = 'x';
    ASSERT_EQ(send(pair.client, &byte, 1, 0), 1);
    int n = poller_wait(owner.poller, events, 8, wait_limit_ms);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(events[0].tag, &tag);
    EXPECT_TRUE(events[0].ready & ready_read);

    // Level-triggered: unread bytes are reported again; once read, the socket is quiet.
    EXPECT_EQ(poller_wait(owner.poller, events, 8, 0), 1);
    char got[4];
    EXPECT_EQ(receive_from_socket(pair.served, got, sizeof got), 1);
    EXPECT_EQ(receive_from_socket(pair.served, got, sizeof got), io_would_block);
    EXPECT_EQ(poller_wait(owner.poller, events, 8, 0), 0);

    // Interest in writing: an empty send buffer is writable at once.
    ASSERT_TRUE(poller_change(owner.poller, pair.served, ready_write, &tag));
    ASSERT_EQ(poller_wait(owner.poller, events, 8, wait_limit_ms), 1);
    EXPECT_TRUE(events[0].ready & ready_write);

    // No interest: registered but silent, even with bytes waiting.
    ASSERT_TRUE(poller_change(owner.poller, pair.served, 0, &tag));
    ASSERT_EQ(send(pair.client, &byte, 1, 0), 1);
    EXPECT_EQ(poller_wait(owner.poller, events, 8, 50), 0);

    // Removed: nothing more, and the socket can be re-added.
    ASSERT_TRUE(poller_remove(owner.poller, pair.served));
    EXPECT_EQ(poller_wait(owner.poller, events, 8, 0), 0);
    ASSERT_TRUE(poller_add(owner.poller, pair.served, ready_read, &tag));
    EXPECT_EQ(poller_wait(owner.poller, events, 8, wait_limit_ms), 1);
}

TEST(readiness_poller, a_peer_that_closes_is_reported_as_readable_with_an_error_or_end) {
    socket_pair pair;
    ASSERT_NE(pair.served, invalid_socket);
    poller_owner owner;
    int tag = 0;
    ASSERT_TRUE(poller_add(owner.poller, pair.served, ready_read, &tag));
    close_socket(pair.client);
    pair.client = invalid_socket;
    readiness_event events[8];
    ASSERT_EQ(poller_wait(owner.poller, events, 8, wait_limit_ms), 1);
    EXPECT_TRUE(events[0].ready & ready_read);
    char got[4];
    EXPECT_EQ(receive_from_socket(pair.served, got, sizeof got), 0);
}

TEST(readiness_poller, a_wake_from_another_thread_ends_the_wait) {
    poller_owner owner;
    ASSERT_NE(owner.poller, nullptr);
    std::thread waker([&] { poller_wake(owner.poller); });
    readiness_event events[8];
    // Without the wake this would wait the whole bound; either way it returns no socket.
    EXPECT_EQ(poller_wait(owner.poller, events, 8, wait_limit_ms), 0);
    waker.join();
    // The wake is used up: the next wait sees nothing and times out at once.
    EXPECT_EQ(poller_wait(owner.poller, events, 8, 0), 0);
}

TEST(readiness_poller, a_shared_listener_hands_each_connection_to_a_poller) {
    socket_pair pair;  // its listener stays open for a second connection
    poller_owner first;
    poller_owner second;
    int tag = 0;
    ASSERT_TRUE(poller_add(first.poller, pair.listener, ready_read, &tag, true));
    ASSERT_TRUE(poller_add(second.poller, pair.listener, ready_read, &tag, true));

    socket_handle client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(pair.listener, reinterpret_cast<sockaddr*>(&address), &length);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    readiness_event events[8];
    int seen = 0;
    for (int round = 0; round < 100 && seen == 0; ++round) {
        seen += poller_wait(first.poller, events, 8, 50);
        seen += poller_wait(second.poller, events, 8, 0);
    }
    EXPECT_GE(seen, 1);
    sockaddr_in remote{};
    accept_failure failure = accept_failure::other;
    socket_handle accepted = accept_from_listener(pair.listener, &remote, &failure);
    EXPECT_NE(accepted, invalid_socket);
    EXPECT_EQ(failure, accept_failure::none);
    // The next accept finds nothing waiting and says so instead of blocking.
    EXPECT_EQ(accept_from_listener(pair.listener, &remote, &failure), invalid_socket);
    EXPECT_EQ(failure, accept_failure::nothing_waiting);
    close_socket(accepted);
    close_socket(client);
}

TEST(nonblocking_socket, a_full_send_buffer_says_would_block_and_waiting_sees_room_again) {
    socket_pair pair;
    ASSERT_NE(pair.served, invalid_socket);
    char block[65536];
    std::memset(block, 'a', sizeof block);
    int64_t result = 0;
    int64_t total = 0;
    for (int i = 0; i < 10000; ++i) {
        result = send_to_socket(pair.served, block, sizeof block, false);
        if (result < 0) break;
        total += result;
    }
    EXPECT_EQ(result, io_would_block);
    EXPECT_EQ(wait_for_socket(pair.served, true, 0), socket_wait::timed_out);
    // The peer reads some: room again.
    char sink[65536];
    for (int64_t drained = 0; drained < total;) {
        int n = static_cast<int>(recv(pair.client, sink, sizeof sink, 0));
        if (n <= 0) break;
        drained += n;
        if (wait_for_socket(pair.served, true, 0) == socket_wait::ready) break;
    }
    EXPECT_EQ(wait_for_socket(pair.served, true, wait_limit_ms), socket_wait::ready);
}

}  // namespace
