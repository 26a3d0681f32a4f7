#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/unique_fd.h"
#include "daemon/service_totals.h"
#include "daemon/ukesud.h"
#include "kesu_client.h"

namespace {

using namespace std::string_literals;

std::string lengthPrefixed(const std::string& text) {
    const uint32_t length = static_cast<uint32_t>(text.size() + 1);
    std::string wire;
    wire += static_cast<char>(length >> 24);
    wire += static_cast<char>(length >> 16);
    wire += static_cast<char>(length >> 8);
    wire += static_cast<char>(length);
    return wire + text + '\0';
}

std::string refusal(const std::string& text) { return "\x00\x00"s + lengthPrefixed(text); }

std::string block(const std::string& user, const std::string& password, const std::string& startup) {
    kesu::LoginRequest request;
    request.user = user;
    request.password = password;
    request.host = "workstation";
    request.startup = startup;
    request.remap = 'r';
    request.version = 'v';
    kesu::LoginBlock bytes = kesu::buildLoginBlock(request);
    return std::string(bytes.data(), bytes.size());
}

class Negotiation : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::path(::testing::TempDir()) / "negotiateXXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        m_logPath = m_dir + "/svc.log";
        ASSERT_TRUE(m_service.m_log.open(m_logPath));
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    // Runs the whole exchange for a client that sends `input` and then stops sending;
    // returns every byte the service sent before it closed.
    std::string exchange(const std::string& input) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        UniqueFd client(fds[1]);
        EXPECT_EQ(send(client.get(), input.data(), input.size(), 0), static_cast<ssize_t>(input.size()));
        shutdown(client.get(), SHUT_WR);
        m_service.m_clientSocket = fds[0];
        m_service.negotiateLogin();
        EXPECT_EQ(m_service.m_clientSocket, -1);
        std::string reply;
        char buffer[4096];
        ssize_t got;
        while ((got = recv(client.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0) reply.append(buffer, got);
        // Closing with unread input resets the connection instead of ending it.
        EXPECT_TRUE(got == 0 || errno == ECONNRESET) << "the service must have closed the connection";
        return reply;
    }

    std::string log() {
        std::ifstream in(m_logPath);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    void withContext() { m_service.m_SSLDefaults.reset(SSL_CTX_new(TLS_server_method())); }

    CKesuD m_service;
    std::string m_dir;
    std::string m_logPath;
};

TEST_F(Negotiation, WirePathsThatEndBeforeAuthentication) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> config;
        std::string input;
        std::string expected;
    };
    const std::string interactive = block("alice", "pw", kesu::startupRecord("ap", "db", "type", "proc"));
    const std::vector<Case> cases = {
        {"TLS asked while disabled", {}, "\x04S", "\x04R"s + lengthPrefixed("This server does not permit SSL connections")},
        {"plain asked while TLS required", {{"SSLMode", "Required"}}, "\x04P",
         "\x04R"s + lengthPrefixed("This server does not permit plaintext connections (SSL required)")},
        {"unknown request letter", {}, "\x04x", "\x04R"},
        {"user name starting with 04 is an SSL request", {}, block("\x04Zed", "pw", ""), "\x04R"},
        {"plain login while TLS required", {{"SSLMode", "required"}}, interactive,
         refusal("Unable to secure this connection - login failed")},
        {"interactive logins disabled", {{"ServiceDisableLogins", "TRUE"}}, interactive,
         refusal("Interactive logins disabled on this port")},
        {"plain after P, then interactive disabled", {{"ServiceDisableLogins", "true"}}, "\x04P" + interactive,
         "\x04P"s + refusal("Interactive logins disabled on this port")},
        {"plain after p", {{"ServiceDisableLogins", "true"}}, "\x04p" + interactive,
         "\x04P"s + refusal("Interactive logins disabled on this port")},
        {"plain after s without TLS, KesuNET disabled", {{"ServiceDisableFMS", "true"}},
         "\x04s" + block("bob", "pw", "-fms_server"), "\x04P"s + refusal("KesuNET connections disabled on this port")},
        {"KesuNET marker is a prefix", {{"ServiceDisableFMS", "true"}}, block("bob", "pw", "-fms_server --more"),
         refusal("KesuNET connections disabled on this port")},
        {"ODBC disabled", {{"ServiceDisableODBC", "True"}}, block("bob", "pw", "-odbc_server"),
         refusal("ODBC connections disabled on this port")},
        {"marker in capitals is interactive", {{"ServiceDisableFMS", "true"}, {"ServiceDisableLogins", "true"}},
         block("bob", "pw", "-FMS_SERVER"), refusal("Interactive logins disabled on this port")},
        {"GET with the status page disabled", {{"ServiceEnableHTTPdebug", "FALSE"}}, "GET / HTTP/1.0\r\n\r\n", ""},
        {"one byte", {}, "\x01", ""},
        {"five bytes", {}, "abcde", ""},
        {"SSL request then four bytes", {}, "\x04Pabcd", "\x04P"},
        {"short block", {}, interactive.substr(0, 330), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_service.m_configInfo.m_values.clear();
        for (const auto& [key, value] : c.config) m_service.m_configInfo[key] = value;
        EXPECT_EQ(exchange(c.input), c.expected);
    }
}

TEST_F(Negotiation, LogsTheBlockWithoutThePassword) {
    m_service.m_configInfo["ServiceDisableLogins"] = "true";
    const std::string password = "Sup3rSecretPassw0rd!!";  // the full 21 bytes, no NUL
    ASSERT_EQ(password.size(), 21u);
    exchange(block(std::string(21, 'u'), password, kesu::startupRecord("AP", "DB", "TYPE", "PROCESS")));
    const std::string text = log();
    EXPECT_EQ(text.find("Sup3r"), std::string::npos);
    EXPECT_NE(text.find("negotiateLogin - connected to client\n"
                        "negotiateLogin - netLogin assembly complete\n"
                        "  user     " + std::string(21, 'u') + "\n"
                        "  passwd   42\n"
                        "  host     workstation\n"
                        "  remap    r\n"
                        "  startup  AP DB TYPE      PROCESS                       \n"
                        "  version  v\n"
                        "Interactive logins disabled on this port\n"
                        "interactive logins are disabled - rejected\n"),
              std::string::npos)
        << text;
}

// A line break in a client's field must not start a forged line of its own, and no
// other control character (an escape sequence, NUL, C1) may reach the log either.
TEST_F(Negotiation, ClientFieldsCannotForgeLogLines) {
    m_service.m_configInfo["ServiceDisableLogins"] = "true";
    kesu::LoginRequest request;
    request.user = "eve\nERROR: forged";
    request.password = "pw";
    request.host = "\x1b]0;owned\x07\x1b[2J";
    request.startup = "-x\r\nERROR: also forged\x7f\xc2\x9b" "31m";
    request.remap = '\0';
    request.version = '\x9b';
    const kesu::LoginBlock bytes = kesu::buildLoginBlock(request);
    exchange(std::string(bytes.data(), bytes.size()));
    const std::string text = log();
    EXPECT_EQ(text.find("\nERROR: "), std::string::npos) << text;
    EXPECT_NE(text.find("  user     eve?ERROR: forged\n"
                        "  passwd   42\n"
                        "  host     ?]0;owned??[2J\n"
                        "  remap    ?\n"
                        "  startup  -x??ERROR: also forged??31m\n"
                        "  version  ?\n"),
              std::string::npos)
        << text;
    for (char c : text) EXPECT_FALSE((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == '\x7f') << text;
}

TEST_F(Negotiation, ShortBlockLogsTheDumpWithThePasswordBlanked) {
    const std::string password = "ABCDEFGHIJKLMNOPQRSTU";
    exchange(block("carol", password, "").substr(0, 330));
    const std::string text = log();
    EXPECT_EQ(text.find("ABCDEFG"), std::string::npos);
    EXPECT_EQ(text.find("41 42 43 44"), std::string::npos) << "the password in hex";
    const std::string header = "login packet received...expected 331 read 5\nhex dump of 331 bytes\n\n";
    const size_t at = text.find(header);
    ASSERT_NE(at, std::string::npos) << text;

    std::istringstream rows(text.substr(at + header.size()));
    std::vector<int> bytes;
    std::string row;
    while (std::getline(rows, row) && !row.empty()) {
        std::istringstream entries(row);
        std::string entry;
        while (entries >> entry) bytes.push_back(std::stoi(entry, nullptr, 16));
    }
    ASSERT_EQ(bytes.size(), 331u);
    EXPECT_EQ(bytes[0], 'c');
    for (int i = 21; i < 42; ++i) EXPECT_EQ(bytes[i], 0) << "byte " << i;
    EXPECT_EQ(bytes[42], 'w');
}

TEST_F(Negotiation, TlsRefusalsAndPlainPathsLogNothingBeyondTheConnection) {
    m_service.m_configInfo["SSLMode"] = "required";
    exchange("\x04P");
    exchange("GET ");
    EXPECT_EQ(log(), "negotiateLogin - connected to client\nnegotiateLogin - connected to client\n");
}

TEST_F(Negotiation, PlainLoginWhileTlsRequiredLogsBothLines) {
    m_service.m_configInfo["SSLMode"] = "REQUIRED";
    exchange(block("dave", "pw", ""));
    EXPECT_NE(log().find("Can't secure this connection, client does not support SSL - login failed\n"
                         "Unable to secure this connection - login failed\n"),
              std::string::npos);
}

TEST_F(Negotiation, AnswersEachSSLRequestLetter) {
    struct Case {
        char letter;
        bool context;
        bool required;
        std::string wire;
        eSSLRequest result;
    };
    const std::vector<Case> cases = {
        {'P', false, true, "\x04R"s + lengthPrefixed("This server does not permit plaintext connections (SSL required)"),
         SSL_REJECT_CONN},
        {'P', true, false, "\x04P", SSL_DISABLE_SSL},
        {'S', true, false, "\x04S", SSL_REQUIRE_SSL},
        {'S', false, false, "\x04R"s + lengthPrefixed("This server does not permit SSL connections"), SSL_REJECT_CONN},
        {'p', true, true, "\x04S", SSL_REQUIRE_SSL},
        {'p', true, false, "\x04P", SSL_DISABLE_SSL},
        {'p', false, true, "\x04R", SSL_REJECT_CONN},
        {'s', true, false, "\x04S", SSL_REQUIRE_SSL},
        {'s', false, false, "\x04P", SSL_DISABLE_SSL},
        {'\0', true, false, "\x04R", SSL_REJECT_CONN},
        {'x', false, false, "\x04R", SSL_REJECT_CONN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("letter ") + c.letter + (c.context ? " with context" : " without context") +
                     (c.required ? ", required" : ""));
        m_service.m_configInfo.m_values.clear();
        if (c.required) m_service.m_configInfo["SSLMode"] = "required";
        if (c.context) withContext(); else m_service.m_SSLDefaults.reset();

        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        UniqueFd client(fds[1]);
        eSSLRequest result;
        {
            CSocket server(fds[0], RoleServer);
            result = m_service.negotiateSSLType(server, c.letter);
        }
        std::string reply(256, '\0');
        ssize_t got = recv(client.get(), reply.data(), reply.size(), MSG_WAITALL);
        reply.resize(got > 0 ? static_cast<size_t>(got) : 0);
        EXPECT_EQ(reply, c.wire);
        EXPECT_EQ(result, c.result);
    }
}

TEST_F(Negotiation, VerdictRecords) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd client(fds[1]);
    {
        CSocket server(fds[0], RoleServer);
        EXPECT_TRUE(m_service.succeedAuthentication(server));
        EXPECT_FALSE(m_service.failAuthentication("No such user", server));
        EXPECT_EQ(server.getSocket(), -1);
    }
    std::string reply(256, '\0');
    ssize_t got = recv(client.get(), reply.data(), reply.size(), MSG_WAITALL);
    reply.resize(got > 0 ? static_cast<size_t>(got) : 0);
    EXPECT_EQ(reply, "\x00\x01"s + refusal("No such user"));
    EXPECT_EQ(log(), "No such user\n");
}

// A client that holds its verdict may ask for the status page at once: the totals must show the verdict by then.
// A full send buffer holds the verdict back until the client reads, so a count made after sending never comes.
TEST_F(Negotiation, VerdictsAreCountedBeforeTheyAreSent) {
    m_service.m_totals = createServiceTotals();
    ASSERT_NE(m_service.m_totals, nullptr);
    for (const bool accepted : {true, false}) {
        SCOPED_TRACE(accepted ? "accepted" : "refused");
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        UniqueFd client(fds[1]);
        const int server = fds[0];
        ASSERT_EQ(fcntl(server, F_SETFL, O_NONBLOCK), 0);
        const std::string filler(4096, 'f');
        while (send(server, filler.data(), filler.size(), MSG_NOSIGNAL) > 0) {
        }
        ASSERT_EQ(fcntl(server, F_SETFL, 0), 0);

        std::thread sender([&] {
            CSocket socket(server, RoleServer);
            if (accepted) m_service.succeedAuthentication(socket);
            else m_service.failAuthentication("No such user", socket);
        });
        const auto& count = accepted ? m_service.m_totals->served : m_service.m_totals->rejected;
        bool counted = false;
        for (int i = 0; i < 500 && !(counted = count.load() == 1); ++i) usleep(10000);
        EXPECT_TRUE(counted) << "the verdict is on its way while its count is not";
        char buffer[4096];
        while (recv(client.get(), buffer, sizeof buffer, 0) > 0) {
        }
        sender.join();
    }
    EXPECT_EQ(m_service.m_totals->served.load(), 1u);
    EXPECT_EQ(m_service.m_totals->rejected.load(), 1u);
}

// Refusals by the service's own restrictions come before any verdict and leave the totals alone.
TEST_F(Negotiation, RestrictionRefusalsAreNotCounted) {
    m_service.m_configInfo["ServiceDisableLogins"] = "true";
    EXPECT_EQ(exchange(block("alice", "secret", "")), refusal("Interactive logins disabled on this port"));
    EXPECT_EQ(m_service.m_failCount, 0);
    EXPECT_EQ(m_service.m_loginCount, 0);
}

TEST_F(Negotiation, AcceptsItselfWhenHandedNoConnection) {
    m_service.m_daemonized = true;  // keep the error line off the test's output
    m_service.m_listenerSocket = -1;
    m_service.negotiateLogin();
    EXPECT_EQ(log(), "ERROR: accept failed to complete: Bad file descriptor\n");

    UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener.get(), 1), 0);
    socklen_t length = sizeof address;
    getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
    kesu::Connection client("127.0.0.1", ntohs(address.sin_port), 10);
    client.sendAll(std::string("\x04S"));
    client.shutdownWrite();
    m_service.m_listenerSocket = listener.get();
    m_service.negotiateLogin();
    EXPECT_EQ(client.recvAll(), "\x04R"s + lengthPrefixed("This server does not permit SSL connections"));
}

TEST_F(Negotiation, HexDumpRowsOfSixteen) {
    std::vector<unsigned char> bytes(20);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 13);
    m_service.hexDump(bytes.data(), bytes.size());
    m_service.hexDump(bytes.data(), 0);
    EXPECT_EQ(log(),
              "hex dump of 20 bytes\n\n"
              "00 0D 1A 27 34 41 4E 5B 68 75 82 8F 9C A9 B6 C3 \n"
              "D0 DD EA F7 \n"
              "hex dump of 0 bytes\n\n");
}

}  // namespace
