// The audit file: header, event data with macro expansion, closing lines and rotation.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <iterator>
#include <string>
#include <utility>

#include "logmon/lm_macros.h"
#include "logmon/logmon.h"
#include "util/safe_file.h"

namespace {

constexpr std::string_view kHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<events>\n";
constexpr std::string_view kEnd = "</events>\n";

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
    getNextLogName();  // a pattern that cannot be expanded throws here
    m_logCount = 0;
    forceRotate();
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
    m_writeFailed = true;
    m_writeError = std::strerror(err);
    // Told once, until writing works again or another file opens.
    if (!m_writeFailureTold) report("writing to " + m_logName + " failed: " + m_writeError);
    m_writeFailureTold = true;
    errno = err;
    return false;
}

bool lmLogSink::flush() {
    if (m_pending.empty()) return true;
    const bool ok = writeOut(m_pending);
    if (ok) {
        m_eventsWritten += m_bufferedEnds.size();
    } else {
        // None of them reached the file: they go back to the head of the queue, as
        // received, and give back their sequence numbers (the last ones handed
        // out), which they get again when they are written.
        m_sequenceNumber -= m_bufferedNumbers;
        std::vector<std::string> events;
        events.reserve(m_bufferedEnds.size());
        std::uint64_t received = 0;
        size_t start = 0;
        auto expanded = m_bufferedReceived.begin();
        for (size_t i = 0; i < m_bufferedEnds.size(); ++i) {
            if (expanded != m_bufferedReceived.end() && expanded->first == i)
                events.push_back(std::move((expanded++)->second));
            else
                events.push_back(m_pending.substr(start, m_bufferedEnds[i] - start));
            received += events.back().size();
            start = m_bufferedEnds[i];
        }
        m_heldBytes += received;
        m_held.insert(m_held.begin(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
        // A rotation may have started the count afresh since they were taken.
        m_curLogSize -= std::min(m_curLogSize, received);
    }
    m_pending.clear();
    m_bufferedEnds.clear();
    m_bufferedReceived.clear();
    m_bufferedNumbers = 0;
    return ok;
}

void lmLogSink::closeWith(std::string_view closingComment) {
    flush();
    std::string closing(kEnd);
    closing.append(closingComment);
    writeOut(closing);
    m_curLog.reset();
}

const std::string& lmLogSink::addData(lmClient*, const void* data, size_t len) {
    const std::string_view event(static_cast<const char*>(data), len);
    // Events keep their order: none overtakes those held.
    if (m_held.empty() && take(event, 0)) {
        if (m_pending.size() >= kBufferSize) flush();
    } else if (hold(event) && m_curLog && !m_writeFailed) {
        writeHeld();
    }
    return m_logName;
}

bool lmLogSink::take(std::string_view event, size_t queued) {
    // Checked before writing: a message larger than the limit still goes whole into a fresh file.
    if (m_curLog && m_curLogSize + event.size() > m_maxSize) forceRotate();
    if (!m_curLog || m_writeFailed || m_held.size() != queued) return false;
    if (!m_pending.empty() && m_pending.size() + event.size() > kBufferSize && !flush()) return false;

    const unsigned int numbersBefore = m_sequenceNumber;
    if (m_pending.capacity() < kBufferSize) m_pending.reserve(kBufferSize);
    // Only an event its macros changed needs its received form kept beside the expansion.
    if (expandMacros(event, m_sequenceNumber, m_logName, m_pending))
        m_bufferedReceived.emplace_back(m_bufferedEnds.size(), event);
    m_bufferedNumbers += m_sequenceNumber - numbersBefore;
    m_bufferedEnds.push_back(m_pending.size());
    m_curLogSize += event.size();
    return true;
}

bool lmLogSink::hold(std::string_view event) {
    // Once one is lost, so is every later event until writing works again: what
    // is written then has one gap, not holes.
    if (!m_shutDown && m_lostUnreported == 0 && m_heldBytes + event.size() <= kMaxHeld) {
        m_held.emplace_back(event);
        m_heldBytes += event.size();
        return true;
    }
    ++m_lostEvents;
    // The first loss is told at once; how many followed, once writing works again or the service ends.
    if (m_lostUnreported++ == 0) {
        const std::string held = std::to_string(m_held.size()) + " events held";
        report(m_shutDown ? std::string("an event came after the audit file was closed for good: lost")
               : m_curLog ? "writing to " + m_logName + " fails and " + held +
                                ": further events are lost until it works again"
                          : "no audit file open and " + held +
                                ": further events are lost until one can be opened");
    }
    return false;
}

void lmLogSink::writeHeld(bool oneByOne) {
    if (m_writingHeld) return;
    m_writingHeld = true;
    while (!m_held.empty() && m_curLog && !m_writeFailed) {
        // Not taken with a file that works: a rotation on the way put events back
        // at the head of the queue, which go first.
        if (!take(m_held.front(), m_held.size())) continue;
        m_heldBytes -= m_held.front().size();
        m_held.pop_front();
        if (oneByOne || m_pending.size() >= kBufferSize) flush();
    }
    // What left the queue is in the file, or back in the queue, before anyone counts it.
    flush();
    m_writingHeld = false;
}

void lmLogSink::openFailed(const std::string& text) {
    // Retried every second while nothing is open: each different failure is told once.
    if (text == m_openFailure) return;
    m_openFailure = text;
    report(text + (m_curLog ? std::string("; going on with ") + m_logName
                            : std::string("; events are held until a file can be opened")));
}

const std::string& lmLogSink::forceRotate(const std::string* newName) {
    time_t now = std::time(nullptr);
    m_nextRotateTime = later(now, m_maxAge);
    m_curLogSize = 0;

    std::string name;
    UniqueFd fd;
    try {
        fd = openNextFile(newName, name);
    } catch (const std::exception& e) {
        openFailed(std::string("can't name the next audit file: ") + e.what());
        return m_logName;
    }
    if (!fd) {
        const int err = errno;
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
        if (!m_curLog) m_logName = name;
        openFailed("can't truncate audit file " + name + ": " + std::strerror(err));
        return m_logName;
    }
    if (!wasClosed) ++m_rotations;
    m_curLog = std::move(fd);
    m_logName = name;
    m_writeFailed = false;
    m_writeFailureTold = false;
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

bool lmLogSink::retry() {
    if (m_shutDown) return true;
    if (!m_curLog) {
        forceRotate();
        return !needsRetry();
    }
    if (!m_writeFailed) {
        writeHeld();
        return !needsRetry();
    }
    // The file failed to take a write (a full disk, say): its first lines if they
    // are still missing, then one write per event, so that whatever room there
    // is now takes whole events.
    const size_t held = m_held.size();
    m_writeFailed = false;
    if (writeOut({})) writeHeld(true);
    if (m_writeFailed) return false;
    m_writeFailureTold = false;
    const std::uint64_t lost = std::exchange(m_lostUnreported, 0);
    report("writing to " + m_logName + " works again: " + std::to_string(held - m_held.size()) +
           " held events written, " + std::to_string(lost) + " lost");
    return true;
}

const std::string& lmLogSink::clockTick() {
    if (std::time(nullptr) > m_nextRotateTime) forceRotate();
    return m_logName;
}

void lmLogSink::forceShutdown() {
    if (needsRetry()) retry();  // a last try for what waits
    const bool hadFile = isOpen();
    if (hadFile) closeWith("<!-- Service shut down -->\n");  // events its last write could not take stay held
    m_shutDown = true;
    if (!m_held.empty() || m_lostUnreported > 0) {
        const std::string lost = std::to_string(m_held.size() + m_lostUnreported) + " events lost";
        m_lostEvents += m_held.size();
        report(hadFile ? "shutting down while writing to " + m_logName + " fails (" + m_writeError + "): " + lost
                       : "shutting down with no audit file to take them: " + lost);
        m_held.clear();
        m_heldBytes = 0;
        m_lostUnreported = 0;
    }
}
