// Client side of the login protocol: the login block, the SSL request, the verdict and
// the text reply, and relaying a connection once the engine owns it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kesu {

constexpr size_t kLoginBlockSize = 331;
constexpr size_t kUserWidth = 21;
constexpr size_t kPasswordWidth = 21;
constexpr size_t kHostWidth = 31;
constexpr size_t kStartupWidth = 256;
constexpr char kSSLRequestByte = 0x04;

// Widths of the startup record's fields: application, database, type, process.
constexpr size_t kApWidth = 3;
constexpr size_t kDbWidth = 3;
constexpr size_t kTypeWidth = 10;
constexpr size_t kProcessWidth = 30;

class ClientError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct LoginRequest {
    std::string user;
    std::string password;
    std::string host;     // the client's own host name; the service only logs it
    std::string startup;  // a startup record, "-fms_server", "-odbc_server" or empty
    char remap = 0;
    char version = 0;
};

using LoginBlock = std::array<char, kLoginBlockSize>;

// The fixed-width startup record, each field padded with blanks. Throws ClientError
// when a value is wider than its field.
std::string startupRecord(std::string_view ap, std::string_view db, std::string_view type, std::string_view process);

// The 331-byte block, zero-filled, each text NUL-terminated when shorter than its field.
// Throws ClientError when a value does not fit (a cut password would only be refused).
LoginBlock buildLoginBlock(const LoginRequest& request);

// The bytes a transport reads and writes; a TLS layer implements it.
struct Stream {
    virtual ~Stream() = default;
    virtual int read(void* data, size_t len) = 0;         // > 0 bytes, 0 at end, < 0 on error
    virtual int write(const void* data, size_t len) = 0;  // > 0 bytes, <= 0 on error
};

// What the service answered to the login block.
struct Verdict {
    bool accepted = false;
    std::string text;  // the refusal's text, without its NUL
};

// One connection to a service. Plain until useStream() routes its I/O elsewhere.
class Connection {
public:
    // Connects to host:port (IPv4 or IPv6, each address of a name in turn), from the
    // address `source` when one is given; with timeoutSeconds > 0 every blocking read and
    // write gives up after that long, so a silent peer cannot hang the caller. Throws ClientError.
    Connection(const std::string& host, int port, int timeoutSeconds = 0, const std::string& source = "");
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int fd() const { return m_fd; }
    // Limits every later blocking read and write to `seconds`; 0 lifts the limit.
    void setTimeout(int seconds);
    void useStream(Stream* stream) { m_stream = stream; }

    bool sendAll(const void* data, size_t len);
    bool sendAll(std::string_view data) { return sendAll(data.data(), data.size()); }
    // Reads exactly len bytes; false when the peer closes first or an error occurs.
    bool recvExact(void* data, size_t len);
    // One read of at most len bytes: > 0 bytes, 0 at end of stream, < 0 on error.
    int readSome(void* data, size_t len);
    // Reads until the peer closes (or max bytes); what arrived.
    std::string recvAll(size_t max = 1 << 20);
    // Half-closes the sending direction of the plain descriptor.
    void shutdownWrite();

    // Sends 04 and `letter`, returns the answer letter ('P', 'S', 'R'), or nullopt when
    // the answer did not arrive.
    std::optional<char> requestSSL(char letter);
    // A 4-byte big-endian length counting the NUL, then the text and the NUL.
    std::optional<std::string> readTextReply();
    // The status record and, for a refusal, its text. Throws ClientError when the
    // service closes without a complete answer.
    Verdict readVerdict();

private:
    int read(void* data, size_t len);
    int write(const void* data, size_t len);

    int m_fd = -1;
    Stream* m_stream = nullptr;
};

// How a relayed connection ended.
enum class RelayEnd {
    Closed,        // the service closed it after the engine had sent something
    ClosedSilent,  // the service closed it before a single byte came: no engine spoke
    Failed,        // an I/O error
};

// Copies inFd to the connection and the connection to outFd until the service closes.
// End of input half-closes the connection and keeps reading.
RelayEnd relay(Connection& connection, int inFd, int outFd);

}  // namespace kesu
