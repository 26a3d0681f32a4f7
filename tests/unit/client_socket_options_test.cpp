/*
 * Checks the socket options that a configuration leads to by asking the kernel, not by inspecting
 * the parsed settings. For each row of the table a real TCP connection is made over loopback, the
 * row's texts go through clientSocketOptionsFrom and configureClientSocket to the accepted end,
 * and getsockopt reads the result back. Each row has its own connection, so no option carries over
 * to the next.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>

#include "net/client_socket.h"
#include "util/unique_fd.h"

namespace {

// A connected loopback TCP socket (the accepted side), as the service gets it.
struct LoopbackPair {
    UniqueFd listener, client, accepted;
    // One thread is enough, because the kernel completes the connect through the listen backlog
    // before accept is called. A failed step returns early and leaves accepted empty, which the
    // test has to check.
    LoopbackPair() {
        listener.reset(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is left at 0, so the kernel picks a free one; getsockname then writes it into
        // addr for the connect below.
        socklen_t len = sizeof addr;
        if (bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener.get(), 1) != 0 ||
            getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        client.reset(socket(AF_INET, SOCK_STREAM, 0));
        if (connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        accepted.reset(accept(listener.get(), nullptr, nullptr));
    }
};

// Starts from -1 so that a failed call does not look like an option that is off.
int option(int fd, int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    EXPECT_EQ(getsockopt(fd, level, name, &value, &len), 0);
    return value;
}

struct Case {
    const char* label;
    const char* noDelay;
    const char* keepAlive;
    const char* idle;
    const char* interval;
    const char* count;
    int expectNoDelay;
    int expectKeepAlive;
    int expectIdle, expectInterval, expectCount;  // checked only with keep-alive on
};

TEST(ConfigureClientSocket, AppliesConfiguredOptions) {
    // An empty text gives the defaults: idle 300, interval 60, count 8. "yes" and "on" are not
    // accepted forms, so both switches fall back to their default, which is on.
    const Case cases[] = {
        {"all off", "false", "false", "", "", "", 0, 0, 0, 0, 0},
        {"no delay, any case", "TRUE", "FALSE", "", "", "", 1, 0, 0, 0, 0},
        {"keep-alive defaults", "false", "true", "", "", "", 0, 1, 300, 60, 8},
        {"keep-alive configured", "true", "True", "120", "15", "3", 1, 1, 120, 15, 3},
        {"short forms", "0", "1", "", "", "", 0, 1, 300, 60, 8},
        {"no form: the defaults, both on", "yes", "on", "", "", "", 1, 1, 300, 60, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CKesuDConfig config;
        config["TCPNoDelay"] = c.noDelay;
        config["TCPEnableKeepAlive"] = c.keepAlive;
        config["TCPKeepIdle"] = c.idle;
        config["TCPKeepInterval"] = c.interval;
        config["TCPKeepCount"] = c.count;
        LoopbackPair pair;
        ASSERT_TRUE(pair.accepted);
        configureClientSocket(clientSocketOptionsFrom(config), pair.accepted.get());
        // Switches are compared as zero or not, since a kernel need not report an enabled option
        // as exactly 1.
        EXPECT_EQ(option(pair.accepted.get(), IPPROTO_TCP, TCP_NODELAY) != 0, c.expectNoDelay != 0);
        EXPECT_EQ(option(pair.accepted.get(), SOL_SOCKET, SO_KEEPALIVE) != 0, c.expectKeepAlive != 0);
        // With keep-alive off the kernel still reports its own timings, which would not match the
        // zeros in the row.
        if (c.expectKeepAlive) {
            EXPECT_EQ(option(pair.accepted.get(), IPPROTO_TCP, TCP_KEEPIDLE), c.expectIdle);
            EXPECT_EQ(option(pair.accepted.get(), IPPROTO_TCP, TCP_KEEPINTVL), c.expectInterval);
            EXPECT_EQ(option(pair.accepted.get(), IPPROTO_TCP, TCP_KEEPCNT), c.expectCount);
        }
    }
}

}  // namespace
