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
#include "util/ps_display.h"
#include "util/safe_file.h"
#include "util/text.h"

namespace {

std::string serviceLogName(const std::string& directory, const std::string& serviceName) {
    std::string name = directory;
    if (name.empty() || name.back() != '/') name.push_back('/');
    return name + serviceName + ".log";
}

}  // namespace

bool CKesuD::Init(const char* servicePath) {
    moveToServiceDirectory(servicePath, m_serviceName, m_configPath);
    if (!m_configInfo.loadConfig(m_serviceName, m_configPath, false)) return false;

    const std::string logName = serviceLogName(m_configInfo["LogDirectory"], m_serviceName);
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
        return false;
    };
    try {
        m_SSLDefaults = createServerContext(m_configInfo);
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

void CKesuD::Run() {
    m_log.write("CKesuD::Run starting");
    init_ps_display(m_configInfo["DisplayName"].c_str(), m_configInfo["SockPort"].c_str());
    if (!icmp(m_configInfo["*Daemonize"], "false") && !daemonize()) return;
    writePIDFile();
    if (icmp(m_configInfo["ServiceType"], "logmonitor"))
        monitorLog();
    else
        handleClients();
}

bool CKesuD::daemonize() {
    // Nothing buffered may be written twice once there are two processes.
    std::cout.flush();
    std::fflush(nullptr);
    pid_t child = ::fork();
    if (child < 0) throw Error(std::string("Can't daemonize: ") + std::strerror(errno));
    if (child > 0) {
        std::string line =
            "running as process " + std::to_string(child) + " servicing port " + m_configInfo["SockPort"] + "\n";
        writeAll(STDOUT_FILENO, line);
        return false;
    }
    if (::setsid() < 0) throw Error(std::string("Can't disassociate from controlling TTY: ") + std::strerror(errno));
    m_daemonized = true;
    return true;
}

void CKesuD::beginServing() {
    dumpStatus(0);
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
    if (!m_streamsReleased) writeAll(STDERR_FILENO, "Warning - " + text + "\n");
}

void CKesuD::ErrorHandler(const char* msg, int err) {
    std::string line = std::string("ERROR: ") + msg;
    if (err != 0) {
        line += ": ";
        line += std::strerror(err);
    }
    m_log.write(line);
    if (!m_daemonized) writeAll(STDERR_FILENO, line + "\n");
}

void CKesuD::reportFatal(const std::string& text) {
    const std::string line = "Error - " + text;
    m_log.write(line);
    if (!m_daemonized) writeAll(STDERR_FILENO, line + "\n");
}
