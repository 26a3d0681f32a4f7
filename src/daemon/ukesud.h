// The daemon object of a running service.
#pragma once

#include <openssl/ssl.h>
#include <sys/select.h>
#include <sys/types.h>

#include <csignal>

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/unique_fd.h"
#include "daemon/service_log.h"
#include "net/csocket.h"
#include "net/records.h"

class lmSocketMap;
class lmLogSink;
class lmClient;

struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// Totals of the connection processes, in memory shared with the listener so the
// status page can show the service's figures rather than one process's.
struct ServiceTotals;

class CKesuD {
public:
    CKesuD();
    ~CKesuD();
    CKesuD(const CKesuD&) = delete;
    CKesuD& operator=(const CKesuD&) = delete;

    // Lifecycle (daemon/)
    bool Init(const char* servicePath);
    void Run();
    bool daemonize();
    void writePIDFile();
    void dumpStatus(int signalNumber);
    // Set up and about to serve: writes the first status file, then a detached
    // service lets go of its starter's terminal or pipes.
    void beginServing();
    void releaseStandardStreams();
    // A problem the administrator must hear of: `component - text` in the
    // service log, and "Warning - text" on standard error while that still
    // reaches whoever started the service.
    void warn(const std::string& component, const std::string& text);
    void scheduleLogRotate();
    void scheduleCleanup();
    int ErrorHandler(const char* msg, bool printEvent, bool raiseException, int err);

    // Listener (daemon/)
    bool createListener();
    void handleClients();
    void configureClientSocket(SOCKET clientSocket);
    // Counts one login outcome in this process and in the service's shared totals.
    void countLogin(bool accepted);
    // The status file's line on the audit file: the one written, or why there is none.
    std::string auditFileStatus();

    // Status page (daemon/)
    void handleHTTP(CSocket& socket);

    // Login protocol (net/)
    void negotiateLogin();
    eSSLRequest negotiateSSLType(CSocket& clientSocket, char request);
    // The verdicts of authentication, counted in the totals; a refusal closes the connection. The
    // service log gets `logMessage` instead of `failureMessage` when one is given, so that it can keep
    // what the client must not learn.
    bool failAuthentication(const std::string& failureMessage, CSocket& socket, const std::string& logMessage = {});
    bool succeedAuthentication(CSocket& socket);
    // A refusal before authentication (the service's own restrictions), which the totals leave out.
    bool refuseLogin(const std::string& failureMessage, CSocket& socket, const std::string& logMessage = {});
    void hexDump(void* src, size_t len);

    // TLS context (net/)
    void initializeSSL();
    void loadDefaultServerCert(SSL_CTX* defaults);
    void checkServerCertificate(const std::string& certificateFile, const std::string& privateKeyFile,
                                const std::string& passPhrase);
    void checkTrustedCAFile(const std::string& rootFile);
    const std::string& getSSLMessage();

    // Authentication (auth/)
    bool authenticate(tmnet_login_blk& netLogin, CSocket& socket);
    bool checkLoginRestrictions(tmnet_login_blk& netLogin, CSocket& socket);
    bool authenticateKesu(tmnet_login_blk& netLogin, CSocket& socket);
    bool authenticateShadowPasswd(tmnet_login_blk& netLogin, CSocket& socket);
    bool authenticateHTPasswd(tmnet_login_blk& netLogin, CSocket& socket);
    // Picks m_accountDummyHash from the system's accounts; the listener does it once, before the first fork.
    void chooseAccountDummyHash();

    // Engine launch (engine/)
    void getPassword(std::string& result, tmnet_login_blk& netLogin);
    char** createEnv(const std::string& userID, const std::string& password, eSSLRequest sslType);
    char** createArgs(std::vector<char*>& args, tmnet_login_blk& netLogin, SOCKET engineSocket);
    void createArgIfNotBlank(std::vector<char*>& args, const char* name, const char* value, size_t len);
    const char* getDesiredUser(tmnet_login_blk& netLogin);
    void getDesiredUser(std::string& userName, tmnet_login_blk& netLogin);
    void impersonateGroup(tmnet_login_blk& netLogin);
    void impersonateUser();
    void startEngine(tmnet_login_blk& netLogin, CSocket& socket, eSSLRequest sslType);

    // Log monitor (logmon/)
    void monitorLog();
    bool addLogClient();  // false when nothing more can be accepted now
    void serviceLogClients(const struct epoll_event* ready, int count);
    void serviceLogClient(lmClient* client);
    void drainLogClients();  // reads what every client has sent before a shutdown

    // Fields, in the order of the design.
    std::unique_ptr<lmSocketMap> m_socketMap;
    std::unique_ptr<lmLogSink> m_logSink;
    volatile sig_atomic_t m_forceLogRotate = 0;
    volatile sig_atomic_t m_forceShutdown = 0;
    volatile sig_atomic_t m_statusRequested = 0;  // SIGINT: the loops rewrite the status file
    std::string m_serviceName;
    std::string m_configPath;
    CKesuDConfig m_configInfo;
    SOCKET m_listenerSocket = -1;
    SOCKET m_clientSocket = -1;  // the accepted connection handed to negotiateLogin()
    UniqueFd m_pidFile;          // held with an exclusive lock for the life of the service
    ServiceLog m_log;
    uid_t m_childUid = 0;
    bool m_childUidKnown = false;  // set with m_childUid by an OS-account login only
    std::string m_accountDummyHash;  // a hash setting of the system accounts' usual kind, for unknown users
    bool m_daemonized = false;
    bool m_streamsReleased = false;  // standard streams on /dev/null, the starter's let go
    int m_loginCount = 0;
    int m_failCount = 0;
    std::unique_ptr<SSL_CTX, SslCtxFree> m_SSLDefaults;
    ServiceTotals* m_totals = nullptr;  // shared with the connection processes; null until listening
};

extern CKesuD* thisService;
