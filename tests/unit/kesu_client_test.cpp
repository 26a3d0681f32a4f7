#include "kesu_client.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "net/records.h"

namespace {

using namespace std::string_literals;

TEST(LoginBlock, FieldsLandAtTheirOffsets) {
    kesu::LoginRequest request;
    request.user = std::string(21, 'u');  // a full field carries no NUL
    request.password = "pw";
    request.host = "host";
    request.startup = kesu::startupRecord("A", "DB", "T", "P");
    request.remap = 'm';
    request.version = 'v';
    const kesu::LoginBlock bytes = kesu::buildLoginBlock(request);
    // The copy below reads sizeof block bytes, so a size mismatch has to stop the test here.
    ASSERT_EQ(bytes.size(), sizeof(tmnet_login_blk));
    tmnet_login_blk block;
    std::memcpy(&block, bytes.data(), sizeof block);

    EXPECT_EQ(std::string(block.login_user, 21), std::string(21, 'u'));
    EXPECT_EQ(std::string(block.login_passwd, 21), "pw"s + std::string(19, '\0'));
    // The s suffix keeps the embedded NUL, so this compares five characters, terminator included.
    EXPECT_EQ(std::string(block.login_host, 5), "host\0"s);
    EXPECT_EQ(block.login_remap, 'm');
    // The record pads its parts to 3, 3, 10 and 30 characters, 46 in all; the 47th is the NUL
    // after it.
    EXPECT_EQ(std::string(block.login_startup, 47), "A  DB T         P                             \0"s);
    EXPECT_EQ(block.login_version, 'v');
}

TEST(LoginBlock, RefusesValuesWiderThanTheirField) {
    struct Case {
        const char* name;
        kesu::LoginRequest request;
    };
    const Case cases[] = {
        {"user", {std::string(22, 'u'), "", "", "", 0, 0}},
        {"password", {"u", std::string(22, 'p'), "", "", 0, 0}},
        {"host", {"u", "", std::string(32, 'h'), "", 0, 0}},
        {"startup", {"u", "", "", std::string(257, 's'), 0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_THROW(kesu::buildLoginBlock(c.request), kesu::ClientError) << c.name;
    }
    EXPECT_THROW(kesu::startupRecord("four", "", "", ""), kesu::ClientError);
    EXPECT_THROW(kesu::startupRecord("", "", "", std::string(31, 'p')), kesu::ClientError);
    EXPECT_EQ(kesu::startupRecord("abc", "def", std::string(10, 't'), std::string(30, 'p')).size(), 46u);
}

TEST(Connection, RelaysBothWaysUntilTheServiceCloses) {
    // relay() only needs a connected descriptor; a loopback pair stands in for the service.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

    kesu::Connection connection("127.0.0.1", ntohs(address.sin_port), 10);
    int service = accept(listener, nullptr, nullptr);
    close(listener);
    int input[2], output[2];
    ASSERT_EQ(pipe(input), 0);
    ASSERT_EQ(pipe(output), 0);
    ASSERT_EQ(write(input[1], "typed", 5), 5);
    close(input[1]);  // end of input: the relay half-closes and keeps reading
    ASSERT_EQ(write(service, "engine says hi", 14), 14);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The service side: read until the relay's half-close, echo it, then close.
        char buffer[64];
        std::string seen;
        ssize_t got;
        while ((got = read(service, buffer, sizeof buffer)) > 0) seen.append(buffer, got);
        (void)!write(service, seen.data(), seen.size());
        _exit(0);
    }
    close(service);
    EXPECT_EQ(kesu::relay(connection, input[0], output[1]), kesu::RelayEnd::Closed);
    close(output[1]);
    std::string relayed;
    char buffer[64];
    ssize_t got;
    while ((got = read(output[0], buffer, sizeof buffer)) > 0) relayed.append(buffer, got);
    EXPECT_EQ(relayed, "engine says hityped");
    close(input[0]);
    close(output[0]);
    int status = 0;
    waitpid(child, &status, 0);
}

}  // namespace
