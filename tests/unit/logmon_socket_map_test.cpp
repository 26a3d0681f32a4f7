/*
 * Checks lmSocketMap on real socket pairs: it counts the listener as an entry without a client,
 * owns the clients added to it and reports which descriptors are readable. Bytes written to the
 * peer ends make descriptors ready, and removals then bring the map back to the listener alone.
 */
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "logmon/logmon.h"
#include "logmon_test_util.h"

namespace {

// Only the peer end is closed here, because the other one passes to a client; the listener's is
// closed by the test itself.
struct Pair {
    int ours = -1, peer = -1;
    Pair() {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) ours = sv[0], peer = sv[1];
    }
    ~Pair() { ::close(peer); }
};

std::vector<int> readyDescriptors(lmSocketMap& map) {
    // The zero timeout makes this a poll, and a failed wait gives an empty list.
    epoll_event events[16];
    int n = map.wait(events, 16, 0, nullptr);
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) fds.push_back(events[i].data.fd);
    return fds;
}

}  // namespace

TEST(LogSocketMap, TracksClientsAndReadiness) {
    Pair listener, a, b, c;
    lmSocketMap map(listener.ours);
    EXPECT_EQ(map.size(), 1u);  // the listener
    EXPECT_EQ(map[listener.ours], nullptr);

    std::vector<lmClient*> clients;
    for (Pair* p : {&a, &b, &c}) {
        auto client = std::make_unique<lmClient>(p->ours);
        clients.push_back(client.get());
        map.add(p->ours, std::move(client));
    }
    EXPECT_EQ(map.size(), 4u);
    EXPECT_EQ(map.clients(), clients);
    EXPECT_EQ(map[b.ours], clients[1]);
    EXPECT_TRUE(readyDescriptors(map).empty());

    ASSERT_EQ(::write(b.peer, "x", 1), 1);
    ASSERT_EQ(::write(listener.peer, "x", 1), 1);
    // Nobody reads these bytes, so both descriptors stay ready for the checks that follow.
    EXPECT_EQ(readyDescriptors(map).size(), 2u);
    map.watchListener(false);
    EXPECT_EQ(readyDescriptors(map), std::vector<int>{b.ours});
    map.watchListener(true);
    EXPECT_EQ(readyDescriptors(map).size(), 2u);

    // Removing destroys the client and closes its connection.
    map.remove(clients[2]);
    EXPECT_EQ(map.clients(), (std::vector<lmClient*>{clients[0], clients[1]}));
    EXPECT_EQ(map[c.ours], nullptr);
    EXPECT_EQ(::fcntl(c.ours, F_GETFD), -1);
    map.remove(clients[0]);
    map.remove(clients[1]);
    EXPECT_EQ(map.size(), 1u);
    EXPECT_TRUE(map.clients().empty());
    EXPECT_EQ(readyDescriptors(map), std::vector<int>{listener.ours});
    ::close(listener.ours);
}
