// The system log's lines as the local daemon receives them, and the local time of their stamps.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#include "util/local_clock.h"
#include "util/system_log.h"

namespace {

std::string libraryStamp(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[32];
    const size_t length = std::strftime(text, sizeof text, "%h %e %T", &tm);
    return std::string(text, length);
}

std::string clockStamp(const LocalClock& clock, std::time_t t) {
    char stamp[LocalClock::kStampSize];
    clock.stamp(t, stamp);
    return std::string(stamp, sizeof stamp);
}

class ZoneSetting {
public:
    explicit ZoneSetting(const char* zone) {
        if (const char* was = std::getenv("TZ")) m_was = was;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneSetting() {
        if (m_was.empty())
            unsetenv("TZ");
        else
            setenv("TZ", m_was.c_str(), 1);
        tzset();
    }

private:
    std::string m_was;
};

// Every half hour of the year ahead, and the seconds on either side (where zones change their offset), in zones
// with summer time north and south, with offsets of half and three quarters of an hour, and with none.
TEST(LocalClock, StampsAsTheCLibraryFormatsLocalTime) {
    const std::time_t now = std::time(nullptr);
    for (const char* zone : {"UTC", "America/New_York", "Europe/London", "Australia/Lord_Howe", "Asia/Kathmandu",
                             "America/Santiago", "Pacific/Chatham", "EST5EDT,M3.2.0,M11.1.0"}) {
        const ZoneSetting setting(zone);
        LocalClock clock;
        clock.prepare(now);
        const std::time_t first = now / 1800 * 1800 - 23 * 3600;
        int mismatches = 0;
        for (std::time_t t = first; t < now + 365 * 24 * 3600; t += 1800)
            for (std::time_t at : {t - 1, t, t + 1, t + 917})
                if (clockStamp(clock, at) != libraryStamp(at) && ++mismatches <= 3)
                    ADD_FAILURE() << zone << " at " << at << ": " << clockStamp(clock, at) << " against "
                                  << libraryStamp(at);
        EXPECT_EQ(mismatches, 0) << zone;
        // Outside what was prepared, the C library's answer.
        for (std::time_t at : {now - 3 * 86400, now + 800 * 86400L}) {
            EXPECT_FALSE(clock.covers(at));
            EXPECT_EQ(clockStamp(clock, at), libraryStamp(at)) << zone;
        }
    }
}

// The steady clock read without the C++ library is the C++ library's steady clock.
TEST(LocalClock, SteadyNowIsTheSteadyClock) {
    const auto before = std::chrono::steady_clock::now();
    const auto now = steadyNow();
    const auto after = std::chrono::steady_clock::now();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

std::string tempDir() {
    std::string dir = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/system-log-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) return {};
    return dir;
}

// A daemon's socket at `path`: datagrams, or a stream whose connections are accepted one at a time.
class Daemon {
public:
    Daemon(const std::string& path, int type) : m_path(path) {
        m_fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        unlink(path.c_str());
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "bind";
        if (type == SOCK_STREAM) listen(m_fd, 4);
        m_stream = type == SOCK_STREAM;
    }
    ~Daemon() {
        if (m_client >= 0) close(m_client);
        close(m_fd);
        unlink(m_path.c_str());
    }
    // What arrived within a second: one datagram, or the stream's bytes up to a NUL (which is kept).
    std::string receive() {
        int from = m_fd;
        if (m_stream) {
            if (m_client < 0 && wait(m_fd)) m_client = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            from = m_client;
        }
        std::string got;
        char buffer[4096];
        while (from >= 0 && wait(from)) {
            const ssize_t n = recv(from, buffer, m_stream ? 1 : sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
            if (!m_stream || got.back() == '\0') break;
        }
        return got;
    }
    bool quiet() {
        pollfd p{m_fd, POLLIN, 0};
        return poll(&p, 1, 100) == 0;
    }

private:
    static bool wait(int fd) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 1000) == 1;
    }
    std::string m_path;
    int m_fd = -1;
    int m_client = -1;
    bool m_stream = false;
};

std::string framed(int priority, const std::string& text) {
    return "<" + std::to_string(priority) + ">[A-Z][a-z]{2} [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] ukesud\\[" +
           std::to_string(getpid()) + "\\]: " + text;
}

// The lines as syslog(3) frames them (facility and severity in the priority, the stamp, the name and the
// process), on a datagram socket or, where the daemon listens on a stream, ended by a NUL; a daemon that
// restarts gets the next line on a new connection, and one that is away gets the lines after its return.
TEST(SystemLog, FramesLinesAndReconnectsAsTheCLibraryDoes) {
    const std::string dir = tempDir();
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/log";
    {
        Daemon daemon(path, SOCK_DGRAM);
        systemlog::daemonEvent(systemlog::Severity::Error, "before the log is open");
        EXPECT_TRUE(daemon.quiet());
        systemlog::openAt("ukesud", path.c_str());
        ASSERT_TRUE(systemlog::isOpen());
        systemlog::authEvent(systemlog::Severity::Info, "service s: login accepted for kesu");
        EXPECT_TRUE(std::regex_match(daemon.receive(), std::regex(framed(10 * 8 + 6, "service s: login accepted for kesu"))));
        systemlog::authEvent(systemlog::Severity::Notice, "refused: a\nb");
        EXPECT_TRUE(std::regex_match(daemon.receive(), std::regex(framed(10 * 8 + 5, "refused: a\nb"))));
        systemlog::daemonEvent(systemlog::Severity::Warning, "warned");
        EXPECT_TRUE(std::regex_match(daemon.receive(), std::regex(framed(3 * 8 + 4, "warned"))));
    }
    {
        // Restarted: a new socket at the same path.
        Daemon daemon(path, SOCK_DGRAM);
        systemlog::daemonEvent(systemlog::Severity::Notice, "after the restart");
        EXPECT_TRUE(std::regex_match(daemon.receive(), std::regex(framed(3 * 8 + 5, "after the restart"))));
    }
    // Away: the line is lost, the next one after the return arrives.
    systemlog::daemonEvent(systemlog::Severity::Error, "while away");
    {
        Daemon daemon(path, SOCK_DGRAM);
        systemlog::daemonEvent(systemlog::Severity::Error, "back");
        EXPECT_TRUE(std::regex_match(daemon.receive(), std::regex(framed(3 * 8 + 3, "back"))));
    }
    {
        Daemon daemon(path, SOCK_STREAM);
        systemlog::openAt("ukesud", path.c_str());
        systemlog::authEvent(systemlog::Severity::Info, "over a stream");
        const std::string got = daemon.receive();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), '\0');
        EXPECT_TRUE(std::regex_match(got.substr(0, got.size() - 1), std::regex(framed(10 * 8 + 6, "over a stream"))))
            << got;
        systemlog::close();
        EXPECT_FALSE(systemlog::isOpen());
        systemlog::authEvent(systemlog::Severity::Info, "after the close");
        EXPECT_EQ(daemon.receive(), "");
    }
    rmdir(dir.c_str());
}

}  // namespace
