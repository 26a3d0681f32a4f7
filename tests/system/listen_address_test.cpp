// Where a service listens (ListenAddress): IPv6 loopback alone, both families on ::, a host name, every IPv4
// address by default; client addresses in the service log in their own family; log monitors and the status page
// on the address too; values the check refuses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "kesu_client.h"
#include "log_client.h"
#include "engine_login.h"
#include "sandbox.h"

using namespace sbx;

namespace {

// Rereads the service log until the text is there, because the service writes its lines in its own
// time and a single read could come too early. Callers end the text with a newline where an
// address or port must end: without it, "port 4100" would also match "port 41005".
bool loggedSoon(Service& svc, const std::string& line) {
    return waitFor([&] { return contains(svc.serviceLogText(), line); });
}

}  // namespace

TEST(ListenAddress, IPv6LoopbackAloneServesLoginsAndThePageAndLogsTheClientInIPv6) {
    Service svc("v6only");
    svc.set("ListenAddress", "::1");
    ASSERT_TRUE(svc.start()) << svc.stderrText();
    EXPECT_TRUE(loggedSoon(svc, "createListener - listening address ::1\n")) << svc.serviceLogText();

    EXPECT_TRUE(contains(demoEngineReport(svc.port(), "::1"), "\nEND\n"));
    EXPECT_FALSE(accepts("127.0.0.1", svc.port())) << "IPv4 reaches a service kept on ::1";

    kesu::Connection conn("::1", svc.port(), 10);
    // The engine login above also came from ::1, so only this connection's own port tells its log
    // line from that one.
    const int clientPort = localPort(conn.fd());
    ASSERT_TRUE(conn.sendAll("GET / HTTP/1.0\r\n\r\n"));
    EXPECT_TRUE(contains(conn.recvAll(), "HTTP/1.0 200 OK"));
    EXPECT_TRUE(loggedSoon(svc, "connection from ::1 port " + std::to_string(clientPort) + "\n"))
        << svc.serviceLogText();
    // An IPv4 address carried in IPv6 form reads ::ffff:127.0.0.1. Ports are logged in decimal, so
    // they cannot bring "ffff" into the log.
    EXPECT_FALSE(contains(svc.serviceLogText(), "ffff")) << "an address shown outside its family";
}

TEST(ListenAddress, DualStackTakesBothFamiliesAndShowsEachInItsOwn) {
    Service svc("dualstack");
    svc.set("ListenAddress", "::");
    ASSERT_TRUE(svc.start()) << svc.stderrText();
    EXPECT_TRUE(loggedSoon(svc, "createListener - listening address :: (IPv6 and IPv4)\n")) << svc.serviceLogText();

    // Each host is both the address to connect to and the text the log must show for that client.
    for (const std::string host : {"127.0.0.1", "::1"}) {
        kesu::Connection conn(host, svc.port(), 10);
        const int clientPort = localPort(conn.fd());
        ASSERT_TRUE(conn.sendAll("GET / HTTP/1.0\r\n\r\n"));
        EXPECT_TRUE(contains(conn.recvAll(), "HTTP/1.0 200 OK")) << host;
        // An IPv4 client of an IPv6 socket is 127.0.0.1, not ::ffff:127.0.0.1.
        EXPECT_TRUE(loggedSoon(svc, "\nconnection from " + host + " port " + std::to_string(clientPort) + "\n"))
            << svc.serviceLogText();
    }
    EXPECT_TRUE(contains(demoEngineReport(svc.port(), "127.0.0.1"), "\nEND\n"));
    EXPECT_TRUE(contains(demoEngineReport(svc.port(), "::1"), "\nEND\n"));
    EXPECT_FALSE(contains(svc.serviceLogText(), "ffff"));
}

TEST(ListenAddress, DefaultIsEveryIPv4AddressAndAHostNameIsResolved) {
    Service plain("v4any");
    ASSERT_TRUE(plain.start()) << plain.stderrText();
    EXPECT_TRUE(loggedSoon(plain, "createListener - listening address 0.0.0.0\n")) << plain.serviceLogText();
    EXPECT_TRUE(accepts("127.0.0.2", plain.port())) << "every IPv4 address, not loopback alone";
    EXPECT_FALSE(accepts("::1", plain.port()));

    // A name listens on one of its addresses, whichever the resolver gives first.
    Service named("byname");
    named.set("ListenAddress", "localhost");
    ASSERT_TRUE(named.start()) << named.stderrText();
    EXPECT_TRUE(accepts("localhost", named.port()));
    EXPECT_FALSE(accepts("127.0.0.2", named.port())) << "a name stands for its own addresses only";
}

TEST(ListenAddress, LogMonitorKeptOnIPv6Loopback) {
    Service mon("v6monitor");
    mon.set("ServiceType", "logmonitor");
    mon.set("LogNamePattern", mon.dir().path() + "/audit%N.xml");
    mon.set("ListenAddress", "::1");
    ASSERT_TRUE(mon.start()) << mon.stderrText();
    EXPECT_FALSE(accepts("127.0.0.1", mon.port()));

    kesu::LogClient client("::1", mon.port(), "v6client");
    ASSERT_TRUE(client.sendEvent("<event n=\"1\"/>\n"));
    // A successful send says nothing about the file yet, so the test polls it; a file that cannot
    // be read counts as empty and is tried again.
    EXPECT_TRUE(waitFor([&] {
        return contains(tryReadFile(mon.dir().path() + "/audit0.xml").value_or(""), "<event n=\"1\"/>\n");
    }));
    // The two lines must be adjacent. The text stops before the port, which this test does not
    // look up.
    EXPECT_TRUE(loggedSoon(mon, "addLogClient - connected to client\nconnection from ::1 port ")) << mon.serviceLogText();
}

// The check refuses what is neither an address nor a name, before the service listens anywhere; a name that
// does not resolve stops the start with its reason.
TEST(ListenAddress, BadValuesStopTheStart) {
    const struct {
        const char* key;
        const char* value;
        const char* said;
    } cases[] = {
        {"ListenAddress", "192.0.2.300", "Error - ListenAddress (192.0.2.300) must be an IPv4 or IPv6 address"},
        {"ListenAddress", "[::1]", "Error - ListenAddress ([::1]) must be"},
        {"ListenAddress", "no-such-host.invalid", "Can't resolve ListenAddress (no-such-host.invalid)"},
        {"ProxyProtocolFrom", "127.0.0.1, lb.example",
         "Error - ProxyProtocolFrom (127.0.0.1, lb.example) must be IPv4 or IPv6 addresses or CIDR blocks"},
        {"ProxyProtocolFrom", "10.0.0.0/33", "Error - ProxyProtocolFrom (10.0.0.0/33) must be"},
    };
    for (const auto& c : cases) {
        Service svc("badvalue");
        svc.set(c.key, c.value);
        EXPECT_FALSE(svc.start(false, 10s)) << c.value;
        // Once the process has ended, its output is complete and can be read without polling.
        svc.waitExit();
        // The reason may stand on stderr or in the service log; the test takes either.
        EXPECT_TRUE(contains(svc.stderrText() + svc.serviceLogText(), c.said))
            << c.value << "\n" << svc.stderrText() << svc.serviceLogText();
        EXPECT_FALSE(isListening(svc.port()));
    }
}
