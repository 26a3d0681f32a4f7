// ukesu-login: logs in to a login service and, once accepted, relays the connection
// between the engine and standard input and output.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "kesu_client.h"
#include "tls_client.h"

namespace {

constexpr const char* kPasswordVariable = "UKESU_PASSWORD";
constexpr const char* kKeyPassphraseVariable = "UKESU_KEY_PASSPHRASE";
// Used by parse when no -cafile is given, unless -noverify is set.
constexpr const char* kSystemCABundle = "/etc/ssl/certs/ca-certificates.crt";

// Exit statuses: 0 the engine closed the relayed connection, 1 refused, 2 anything else (an
// accepted login whose engine never spoke among them).
constexpr int kRefused = 1;
constexpr int kFailed = 2;

const char* const kUsage =
    "usage: ukesu-login [options] HOST PORT USER\n"
    "\n"
    "Logs USER in to the login service on HOST:PORT; once accepted, the connection is\n"
    "relayed to standard input and output until the engine closes it.\n"
    "The password comes from the environment variable UKESU_PASSWORD or, when that is\n"
    "not set, from a prompt on the terminal without echo; never from the command line.\n"
    "\n"
    "Startup (either the record fields or one connection kind):\n"
    "  -ap=NAME -db=NAME -type=NAME -process=NAME   fields of 3, 3, 10 and 30 bytes\n"
    "  -fms_server | -odbc_server                   a KesuNET or ODBC connection\n"
    "SSL request (at most one; without one the login goes plain at once):\n"
    "  -plain           plain only                         (request letter P)\n"
    "  -tls             TLS only                           (request letter S)\n"
    "  -tls-accepted    plain preferred, TLS accepted      (request letter p)\n"
    "  -tls-preferred   TLS preferred, plain accepted      (request letter s)\n"
    "TLS:\n"
    "  -cafile=FILE     CAs that may sign the service's certificate\n"
    "                   (default: the system's CA bundle)\n"
    "  -servername=NAME name the certificate must carry (default: HOST)\n"
    "  -noverify        do not verify the service's certificate (the password can then\n"
    "                   reach an impostor)\n"
    "  -cert=FILE -key=FILE  client certificate and key (PEM); an encrypted key's\n"
    "                   passphrase comes from UKESU_KEY_PASSPHRASE\n"
    "Other:\n"
    "  -clienthost=NAME host name sent to the service for its log (default: this host's)\n"
    "  -timeout=SECONDS give up when the service is silent that long during the login\n";

// What parse makes of the command line. At most one of kind and the four record fields is filled.
// An empty sslLetter means that no SSL request is sent, and a timeout of 0 sets no limit.
struct Options {
    std::string host;
    int port = 0;
    std::string user;
    std::string ap, db, type, process;
    std::string kind;  // "-fms_server" or "-odbc_server"
    std::optional<char> sslLetter;
    kesu::TlsClientOptions tls;
    bool noVerify = false;
    std::string clientHost;
    int timeout = 0;
};

// The service's refusals of a login that came in plain where only TLS is taken:
// of the SSL request, and of a login block sent without one.
bool refusedForWantOfTls(const std::string& text) {
    // Compares the whole text, so a service that words its refusal differently only costs the user
    // the hint.
    return text == "This server does not permit plaintext connections (SSL required)" ||
           text == "Unable to secure this connection - login failed";
}

// Shows the service's own words without the "Error" prefix. It returns the status instead of
// exiting, so main returns normally and its connection is closed by the destructor.
int refused(const std::string& text) {
    std::cerr << text << std::endl;
    if (refusedForWantOfTls(text))
        std::cerr << "Hint - this service takes TLS logins only: log in again with -tls "
                     "(and -cafile=FILE to trust its certificate)"
                  << std::endl;
    return kRefused;
}

[[noreturn]] void fail(const std::string& text, int status = kFailed) {
    std::cerr << "Error - " << text << std::endl;
    // std::exit does not unwind the stack: the caller's local objects are not destroyed, and the
    // system closes their descriptors.
    std::exit(status);
}

// The name passed in includes its '='. When it does not match, the value stays untouched, which
// lets parse chain these calls with ||. "-ap=" alone matches and stores an empty text, the same as
// not giving the option.
bool takeValue(std::string_view arg, std::string_view name, std::string& value) {
    if (arg.substr(0, name.size()) != name) return false;
    value = std::string(arg.substr(name.size()));
    return true;
}

int parseNumber(const std::string& text, const char* what) {
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text.c_str(), &end, 10);
    // Empty text needs its own test, because strtol would return 0 with end at the terminator.
    // "12x" stops at the x, and a number too big for long sets errno. Zero is allowed here, as the
    // time-out uses it.
    if (text.empty() || *end != '\0' || errno != 0 || value < 0 || value > 65535) {
        fail(std::string("invalid ") + what + " '" + text + "'");
    }
    return static_cast<int>(value);
}

void setSSL(Options& options, char letter) {
    // Giving the same option twice is refused as well.
    if (options.sslLetter) fail("give at most one SSL request option");
    options.sslLetter = letter;
}

// Collects options and the three positional arguments in whatever order they come, then checks the
// combinations and fills in the defaults. Mistakes end the program here, before a password is
// asked for or a connection made. In the branches with an empty body the condition has already
// stored the value.
Options parse(int argc, char** argv) {
    Options options;
    std::string positional[3];
    int count = 0;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string value;
        if (arg == "-h" || arg == "-help" || arg == "--help") {
            std::cout << kUsage;
            std::exit(0);
        } else if (takeValue(arg, "-ap=", options.ap) || takeValue(arg, "-db=", options.db) ||
                   takeValue(arg, "-type=", options.type) || takeValue(arg, "-process=", options.process)) {
        } else if (arg == "-fms_server" || arg == "-odbc_server") {
            if (!options.kind.empty()) fail("give at most one of -fms_server and -odbc_server");
            options.kind = std::string(arg);
        } else if (arg == "-plain") {
            setSSL(options, 'P');
        } else if (arg == "-tls") {
            setSSL(options, 'S');
        } else if (arg == "-tls-accepted") {
            setSSL(options, 'p');
        } else if (arg == "-tls-preferred") {
            setSSL(options, 's');
        } else if (takeValue(arg, "-cafile=", options.tls.caFile) ||
                   takeValue(arg, "-servername=", options.tls.serverName) ||
                   takeValue(arg, "-cert=", options.tls.certFile) || takeValue(arg, "-key=", options.tls.keyFile) ||
                   takeValue(arg, "-clienthost=", options.clientHost)) {
        } else if (arg == "-noverify") {
            options.noVerify = true;
        } else if (takeValue(arg, "-timeout=", value)) {
            options.timeout = parseNumber(value, "time-out");
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone "-" is too short for this branch and counts as a positional argument.
            fail("unknown option '" + std::string(arg) + "' (see -help)");
        } else if (count < 3) {
            positional[count++] = std::string(arg);
        } else {
            fail("too many arguments (see -help)");
        }
    }
    if (count != 3) {
        std::cerr << kUsage;
        std::exit(kFailed);
    }
    options.host = positional[0];
    options.port = parseNumber(positional[1], "port");
    // parseNumber lets 0 through for the time-out, so the port has to exclude it itself.
    if (options.port == 0) fail("invalid port '" + positional[1] + "'");
    options.user = positional[2];
    if (!options.kind.empty() &&
        !(options.ap.empty() && options.db.empty() && options.type.empty() && options.process.empty())) {
        fail(options.kind + " cannot be combined with -ap, -db, -type or -process");
    }
    if (options.noVerify) {
        // Done after the loop, so -noverify overrides -cafile whichever comes first. The empty
        // caFile is what tells the TLS client not to verify.
        options.tls.caFile.clear();
    } else {
        if (options.tls.caFile.empty()) options.tls.caFile = kSystemCABundle;
        // The default is the host exactly as typed, so a service reached by its address needs a
        // certificate that carries the address, or -servername.
        if (options.tls.serverName.empty()) options.tls.serverName = options.host;
    }
    if (const char* passphrase = std::getenv(kKeyPassphraseVariable)) options.tls.keyPassphrase = passphrase;
    return options;
}

// Reads the password from the terminal with echo off; the terminal is restored on every path.
std::string promptPassword() {
    // Opens the terminal itself, since standard input may be a pipe whose data is meant for the
    // engine.
    int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty < 0) fail(std::string("no password: set ") + kPasswordVariable + " or run on a terminal");
    termios saved{};
    if (tcgetattr(tty, &saved) != 0) {
        close(tty);
        fail(std::string("no password: set ") + kPasswordVariable + " or run on a terminal");
    }
    termios quiet = saved;
    // ECHONL would show the line feed even with ECHO off. ICANON keeps line editing, so the user
    // can correct a typing mistake before Enter.
    quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
    quiet.c_lflag |= ICANON;
    (void)!write(tty, "Password: ", 10);
    // TCSAFLUSH also discards what was typed before echo went off.
    tcsetattr(tty, TCSAFLUSH, &quiet);
    std::string password;
    // Read byte by byte, the password ends at the line feed, which is not stored, or at end of
    // input or an error.
    char c;
    while (read(tty, &c, 1) == 1 && c != '\n') password += c;
    tcsetattr(tty, TCSAFLUSH, &saved);
    (void)!write(tty, "\n", 1);
    close(tty);
    return password;
}

std::string clientHostName(const Options& options) {
    // Cut to 30 bytes, which leaves room for the NUL in the 31-byte field; a longer name would
    // make buildLoginBlock throw and stop the login.
    if (!options.clientHost.empty()) return options.clientHost.substr(0, kesu::kHostWidth - 1);
    char name[256] = {};
    // The buffer starts zeroed and its last byte is never offered, so a name that was cut still
    // ends in NUL. On failure the name is sent empty.
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return std::string(name).substr(0, kesu::kHostWidth - 1);
}

}  // namespace

// Prepares the login block, makes the SSL request if one was asked for, sends the block, reads the
// verdict and relays. Each step relies on the one before it having read its answer completely,
// because the answers share one byte stream.
int main(int argc, char** argv) {
    // With the signal ignored, a closed standard output shows up as a failed write, and relay can
    // report it.
    std::signal(SIGPIPE, SIG_IGN);
    Options options = parse(argc, argv);

    kesu::LoginRequest request;
    request.user = options.user;
    request.host = clientHostName(options);
    // A variable that is set but empty counts as given: no prompt appears and the password is
    // empty.
    if (const char* fromEnvironment = std::getenv(kPasswordVariable)) {
        request.password = fromEnvironment;
    } else {
        request.password = promptPassword();
    }

    try {
        request.startup = options.kind.empty()
                              ? kesu::startupRecord(options.ap, options.db, options.type, options.process)
                              : options.kind;
        kesu::LoginBlock block = kesu::buildLoginBlock(request);
        // The block now holds the password, so this copy is wiped. explicit_bzero is used because
        // a plain memset on data not read again may be optimised away.
        explicit_bzero(request.password.data(), request.password.size());

        kesu::Connection connection(options.host, options.port, options.timeout);
        // Declared after the connection and so destroyed before it, while the descriptor is still
        // open.
        std::optional<kesu::TlsClient> tls;
        if (options.sslLetter) {
            std::optional<char> answer = connection.requestSSL(*options.sslLetter);
            if (!answer) fail("the service closed the connection during the SSL request");
            if (*answer == 'R') {
                // A refusal is followed by its reason. If that cannot be read, a fixed sentence
                // stands in and the status is still that of a refusal.
                std::optional<std::string> text = connection.readTextReply();
                return refused(text ? *text : std::string("The service refused the SSL request"));
            }
            if (*answer == 'S') {
                tls.emplace(options.tls);
                // The handshake works on the bare descriptor. Only after it succeeds is the stream
                // set, so the login block and the verdict pass through TLS.
                tls->handshake(connection.fd());
                connection.useStream(&*tls);
            } else if (*answer != 'P') {
                // Prints the byte as two hex digits, 'N' as 4E; the masks keep the index within 0
                // to 15 even where char is negative.
                fail(std::string("unexpected answer to the SSL request: 0x") + "0123456789ABCDEF"[(*answer >> 4) & 15] +
                     "0123456789ABCDEF"[*answer & 15]);
            }
        }

        const bool sent = connection.sendAll(block.data(), block.size());
        explicit_bzero(block.data(), block.size());
        if (!sent) fail("the service closed the connection before the login was sent");

        kesu::Verdict verdict = connection.readVerdict();
        if (!verdict.accepted) return refused(verdict.text);
        if (tls) {
            // The service ends TLS before its engine takes over the bare connection.
            if (!tls->finish()) fail("the service did not end TLS before handing over");
            connection.useStream(nullptr);
        }
        connection.setTimeout(0);  // the engine may well be quiet for a long time
        switch (kesu::relay(connection, STDIN_FILENO, STDOUT_FILENO)) {
            case kesu::RelayEnd::Closed: return 0;
            // The service's acceptance was its last word: the engine failed to start (a
            // missing account, an engine it may not run), which only the service log tells.
            case kesu::RelayEnd::ClosedSilent:
                fail("accepted, but the engine did not start; see the service log of " + options.host);
            case kesu::RelayEnd::Failed: break;
        }
        return kFailed;
    } catch (const kesu::ClientError& e) {
        // Unwinding has already destroyed the TLS client and the connection here; the message is
        // printed and the status is 2.
        fail(e.what());
    }
}
