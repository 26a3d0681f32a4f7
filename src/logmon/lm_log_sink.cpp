// The audit file: header, event data with macro expansion, closing lines and rotation.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>
#include <utility>

#include "logmon/logmon.h"
#include "util/safe_file.h"

namespace {

constexpr std::string_view kHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<events>\n";
constexpr std::string_view kEnd = "</events>\n";
// Bounds the search for a free name when many files of the pattern exist.
constexpr int kMaxNameTries = 100000;

bool nameTaken(const std::string& name) {
    struct stat st {};
    return ::lstat(name.c_str(), &st) == 0;
}

bool sameFile(int a, int b) {
    struct stat sa {}, sb {};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

time_t later(time_t now, time_t seconds) {
    time_t result = 0;
    if (__builtin_add_overflow(now, seconds, &result)) return now;
    return result;
}

}  // namespace

lmLogSink::lmLogSink(const std::string& pattern, const time_t& maxAge, std::uint64_t maxSize, Reporter reporter)
    : m_namePattern(pattern), m_maxAge(maxAge), m_maxSize(maxSize), m_report(std::move(reporter)) {
    std::string first = getNextLogName();  // a pattern that cannot be expanded throws here
    forceRotate(&first);
    if (!m_curLog) m_logCount = 0;  // the name is tried again, not skipped
}

lmLogSink::~lmLogSink() { flush(); }

void lmLogSink::report(const std::string& text) {
    if (m_report) m_report(text);
}

bool lmLogSink::writeOut(std::string_view bytes) {
    if (!m_curLog) return false;
    // A file whose first lines did not fit gets them before anything else.
    std::string withHeader;
    if (m_headerPending) {
        withHeader.reserve(kHeader.size() + bytes.size());
        withHeader.append(kHeader).append(bytes);
        bytes = withHeader;
    }
    if (writeAll(m_curLog.get(), bytes)) {
        m_fileSize += bytes.size();
        m_bytesWritten += bytes.size();
        m_headerPending = false;
        m_writeFailed = false;
        return true;
    }
    const int err = errno;
    // A short write (a full disk) would leave a torn event behind and spoil the
    // whole document: cut the file back to what was written whole.
    if (::ftruncate(m_curLog.get(), static_cast<off_t>(m_fileSize)) == 0)
        ::lseek(m_curLog.get(), static_cast<off_t>(m_fileSize), SEEK_SET);
    ++m_writeErrors;
    if (!m_writeFailed) report("writing to " + m_logName + " failed: " + std::strerror(err));
    m_writeFailed = true;
    errno = err;
    return false;
}

bool lmLogSink::flush() {
    if (m_pending.empty()) return true;
    bool ok = writeOut(m_pending);
    m_pending.clear();
    return ok;
}

// `bytes` is one whole message: buffered or written, it never straddles two writes.
void lmLogSink::put(std::string_view bytes) {
    if (m_pending.size() + bytes.size() > kBufferSize) flush();
    if (bytes.size() >= kBufferSize) {
        writeOut(bytes);
        return;
    }
    if (m_pending.capacity() < kBufferSize) m_pending.reserve(kBufferSize);
    m_pending.append(bytes);
}

void lmLogSink::closeWith(std::string_view closingComment) {
    flush();
    std::string closing(kEnd);
    closing.append(closingComment);
    writeOut(closing);
    m_curLog.reset();
}

const std::string& lmLogSink::addData(lmClient*, const void* data, size_t len) {
    const char* bytes = static_cast<const char*>(data);
    // Events keep their order: none overtakes those still held.
    if (m_held.empty() && writeEvent(bytes, len)) return m_logName;
    hold(bytes, len);
    if (m_curLog) writeHeld();
    return m_logName;
}

bool lmLogSink::writeEvent(const char* data, size_t len) {
    // Checked before writing: a message larger than the limit still goes whole into a fresh file.
    if (m_curLog && m_curLogSize + len > m_maxSize) forceRotate();
    if (!m_curLog) return false;
    substituteMacros(data, len);
    m_curLogSize += len;
    ++m_eventsWritten;
    return true;
}

void lmLogSink::hold(const char* data, size_t len) {
    // Once one is lost, so is every later event until a file opens: what is
    // written then has one gap, not holes.
    if (!m_shutDown && m_lostUnreported == 0 && m_heldBytes + len <= kMaxHeld) {
        m_held.emplace_back(data, len);
        m_heldBytes += len;
        return;
    }
    ++m_lostEvents;
    // The first loss is told at once; how many followed, once a file opens or the service ends.
    if (m_lostUnreported++ == 0)
        report(m_shutDown ? std::string("an event came after the audit file was closed for good: lost")
                          : "no audit file open and " + std::to_string(m_held.size()) +
                                " events held: further events are lost until one can be opened");
}

void lmLogSink::writeHeld() {
    if (m_writingHeld) return;
    m_writingHeld = true;
    while (m_curLog && !m_held.empty()) {
        std::string event = std::move(m_held.front());
        m_held.pop_front();
        m_heldBytes -= event.size();
        if (!writeEvent(event.data(), event.size())) {
            m_heldBytes += event.size();
            m_held.push_front(std::move(event));
            break;
        }
    }
    m_writingHeld = false;
}

void lmLogSink::openFailed(const std::string& text) {
    // Retried every second while nothing is open: each different failure is told once.
    if (text == m_openFailure) return;
    m_openFailure = text;
    report(text + (m_curLog ? std::string("; going on with ") + m_logName
                            : std::string("; events are held until a file can be opened")));
}

void lmLogSink::substituteMacros(const char* data, size_t len) {
    std::string_view rest(data, len);
    // Each message goes to put() whole, so that a failed write never leaves part of one behind.
    if (rest.find('$') == std::string_view::npos) {
        put(rest);
        return;
    }
    std::string expanded;
    expanded.reserve(len);
    while (!rest.empty()) {
        size_t dollar = rest.find('$');
        if (dollar == std::string_view::npos) {
            expanded.append(rest);
            break;
        }
        expanded.append(rest.substr(0, dollar));
        // Only "$(" starts a macro: a price such as "$5" is text like any other.
        if (dollar + 1 >= rest.size() || rest[dollar + 1] != '(') {
            expanded.push_back('$');
            rest.remove_prefix(dollar + 1);
            continue;
        }
        size_t nameStart = dollar + 2;
        size_t close = rest.find(')', nameStart);
        if (close == std::string_view::npos) {
            expanded.append(rest.substr(dollar));
            break;
        }
        std::string_view name = rest.substr(nameStart, close - nameStart);
        if (name == "sequenceNumber")
            expanded.append(std::to_string(incrementSequenceNumber()));
        else if (name == "logFilename")
            expanded.append(m_logName);
        rest.remove_prefix(close + 1);
    }
    put(expanded);
}

const std::string& lmLogSink::forceRotate(const std::string* newName) {
    time_t now = std::time(nullptr);
    m_nextRotateTime = later(now, m_maxAge);
    m_curLogSize = 0;
    // A name that could not be used is tried again next time, not skipped.
    const unsigned int countBefore = m_logCount;

    std::string name;
    try {
        name = newName ? *newName : getNextLogName();
        for (int tries = 0; nameTaken(name) && tries < kMaxNameTries; ++tries) {
            std::string next = getNextLogName();
            if (next == name) break;  // no counter in the pattern: the existing file is reused
            name = std::move(next);
        }
    } catch (const std::exception& e) {
        m_logCount = countBefore;
        openFailed(std::string("can't name the next audit file: ") + e.what());
        return m_logName;
    }

    UniqueFd fd = openOwnedForWrite(name, false);
    if (!fd) {
        const int err = errno;
        m_logCount = countBefore;
        if (!m_curLog) m_logName = name;  // what the status file shows while nothing is open
        openFailed("can't open audit file " + name + ": " + describeOpenFailure(name, err));
        return m_logName;
    }
    const bool wasClosed = !m_curLog;
    if (m_curLog) {
        if (sameFile(fd.get(), m_curLog.get())) {
            // Same name again (a pattern without a counter): the file starts over.
            flush();
            m_curLog.reset();
        } else {
            closeWith("<!-- Rotating to new log file: " + name + "-->\n");
        }
    }
    if (::ftruncate(fd.get(), 0) != 0) {
        const int err = errno;
        m_logCount = countBefore;
        if (!m_curLog) m_logName = name;
        openFailed("can't truncate audit file " + name + ": " + std::strerror(err));
        return m_logName;
    }
    if (!wasClosed) ++m_rotations;
    m_curLog = std::move(fd);
    m_logName = name;
    m_writeFailed = false;
    m_fileSize = 0;
    m_headerPending = true;
    writeOut({});

    const bool recovered = wasClosed && !m_openFailure.empty();
    m_openFailure.clear();
    const size_t held = m_held.size();
    const std::uint64_t lost = std::exchange(m_lostUnreported, 0);
    writeHeld();
    if (recovered || held > 0 || lost > 0)
        report("audit file " + name + " opened: " + std::to_string(held - m_held.size()) +
               " held events written, " + std::to_string(lost) + " lost");
    return m_logName;
}

bool lmLogSink::retryOpen() {
    if (!m_curLog && !m_shutDown) forceRotate();
    return isOpen();
}

const std::string& lmLogSink::clockTick() {
    if (std::time(nullptr) > m_nextRotateTime) forceRotate();
    return m_logName;
}

void lmLogSink::forceShutdown() {
    if (!m_held.empty()) retryOpen();
    if (m_curLog) closeWith("<!-- Service shut down -->\n");
    m_shutDown = true;
    if (!m_held.empty() || m_lostUnreported > 0) {
        m_lostEvents += m_held.size();
        report("shutting down with no audit file to take them: " +
               std::to_string(m_held.size() + m_lostUnreported) + " events lost");
        m_held.clear();
        m_heldBytes = 0;
        m_lostUnreported = 0;
    }
}
