// Start-up, run and detaching of a service, and how it reports problems.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>

#include "config/helpers.h"
#include "daemon/ukesud.h"
#include "net/tls_context.h"
#include "util/error.h"
#include "util/process_title.h"
#include "util/safe_file.h"
#include "util/system_log.h"
#include "util/text.h"

namespace {

// The one byte the detached service writes once it serves; the end of the pipe
// without it means the service has ended (its messages are on standard error).
bool waitUntilServing(int readyPipe) {
    char ready = 0;
    ssize_t got;
    do got = ::read(readyPipe, &ready, 1);
    while (got < 0 && errno == EINTR);
    return got == 1;
}

std::string serviceLogName(const std::string& directory, const std::string& serviceName) {
    std::string name = directory;
    if (name.empty() || name.back() != '/') name.push_back('/');
    return name + serviceName + ".log";
}

}  // namespace

bool CKesuD::Init(const char* servicePath) {
    moveToServiceDirectory(servicePath, m_serviceName, m_configPath);
    // Said on standard error: nothing else reaches whoever starts the service before its log is open.
    const Findings findings = m_configInfo.loadConfig(m_serviceName, m_configPath);
    for (const std::string& line : printedLines(findings)) std::cerr << line << std::endl;
    if (hasErrors(findings)) return false;
    m_settings = serviceSettingsFrom(m_configInfo);
    if (m_settings.syslog) systemlog::open("ukesud");

    const std::string logName = serviceLogName(m_settings.logDirectory, m_serviceName);
    if (!m_log.open(logName)) {
        const int err = errno;
        std::cerr << "Warning - can't open service log " << logName << ": " << describeOpenFailure(logName, err)
                  << std::endl;
        std::cerr << "          the service runs without it" << std::endl;
    }
    std::ostringstream listing;
    listing << m_configInfo;
    if (m_log.isOpen()) writeAll(m_log.fd(), listing.str());

    const auto startFailed = [this](const char* what, const std::exception& e) {
        const std::string line = std::string("Error encountered while ") + what + ": " + e.what();
        m_log.write(line);
        std::cerr << line << std::endl;
        toSyslog(systemlog::Severity::Error, line);
        return false;
    };
    try {
        m_SSLDefaults = createServerContext(tlsSettingsFrom(m_configInfo));
    } catch (const std::exception& e) {
        return startFailed("initializing SSL", e);
    }
    try {
        createListener();
    } catch (const std::exception& e) {
        return startFailed("creating listener", e);
    }
    return true;
}

int CKesuD::Run() {
    m_log.write("CKesuD::Run starting");
    initProcessTitle(m_settings.displayName.c_str(), m_settings.port.c_str());
    int starterStatus = 0;
    if (m_settings.daemonize && !daemonize(starterStatus)) return starterStatus;
    writePIDFile();
    if (m_settings.type == ServiceType::LogMonitor)
        monitorLog();
    else
        handleClients();
    m_stoppedCleanly = true;
    toSyslog(systemlog::Severity::Notice, "stopped");
    return 0;
}

bool CKesuD::daemonize(int& starterStatus) {
    // Nothing buffered may be written twice once there are two processes.
    std::cout.flush();
    std::fflush(nullptr);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw Error(std::string("Can't daemonize: ") + std::strerror(errno));
    UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
    pid_t child = ::fork();
    if (child < 0) throw Error(std::string("Can't daemonize: ") + std::strerror(errno));
    if (child > 0) {
        writeEnd.reset();
        if (!waitUntilServing(readEnd.get())) {
            writeAll(STDERR_FILENO, "Error - the service ended before it was ready to serve\n");
            starterStatus = 1;
            return false;
        }
        std::string line =
            "running as process " + std::to_string(child) + " servicing port " + m_settings.port + "\n";
        writeAll(STDOUT_FILENO, line);
        starterStatus = 0;
        return false;
    }
    readEnd.reset();
    m_readyPipe = std::move(writeEnd);
    if (::setsid() < 0) throw Error(std::string("Can't disassociate from controlling TTY: ") + std::strerror(errno));
    m_daemonized = true;
    return true;
}

void CKesuD::beginServing() {
    toSyslog(systemlog::Severity::Notice, "started, servicing port " + m_settings.port);
    dumpStatus(0);
    if (m_readyPipe) {
        writeAll(m_readyPipe.get(), "R");
        m_readyPipe.reset();
    }
    releaseStandardStreams();
}

// A terminal or pipe held by the service would keep the starter's reader
// waiting for ever (`ukesud -install ... | cat`) and would reach every engine;
// a service kept in the foreground keeps its streams.
void CKesuD::releaseStandardStreams() {
    if (!m_daemonized || m_streamsReleased) return;
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null) {
        m_log.line() << "Can't open /dev/null to let go of the standard streams: " << std::strerror(errno);
        return;
    }
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null.get(), fd);
    m_streamsReleased = true;
}

void CKesuD::warn(const std::string& component, const std::string& text) {
    m_log.write(component + " - " + text);
    toSyslog(systemlog::Severity::Warning, text);
    if (!m_streamsReleased) writeAll(STDERR_FILENO, "Warning - " + text + "\n");
}

void CKesuD::ErrorHandler(const char* msg, int err) {
    std::string line = std::string("ERROR: ") + msg;
    if (err != 0) {
        line += ": ";
        line += std::strerror(err);
    }
    m_log.write(line);
    toSyslog(systemlog::Severity::Error, line);
    if (!m_daemonized) writeAll(STDERR_FILENO, line + "\n");
}

void CKesuD::reportFatal(const std::string& text) {
    const std::string line = "Error - " + text;
    m_log.write(line);
    toSyslog(systemlog::Severity::Error, line);
    if (!m_streamsReleased) writeAll(STDERR_FILENO, line + "\n");
}

void CKesuD::toSyslog(systemlog::Severity severity, const std::string& text) {
    systemlog::daemonEvent(severity, "service " + m_serviceName + ": " + text);
}
