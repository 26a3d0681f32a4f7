// The audit sink: event data with macro expansion, buffered and held in order,
// and when to move on to the next audit file.
#include <algorithm>
#include <ctime>
#include <iterator>
#include <string>
#include <utility>

#include "logmon/lm_macros.h"
#include "logmon/logmon.h"
#include "util/error.h"

namespace {

time_t later(time_t now, time_t seconds) {
    time_t result = 0;
    if (__builtin_add_overflow(now, seconds, &result)) return now;
    return result;
}

}  // namespace

std::unique_ptr<lmLogSink> lmLogSink::createNewSink(const AuditSinkSettings& settings, Reporter reporter) {
    if (settings.namePattern.empty())
        throw Error("invalid log name pattern: LogNamePattern is empty, no audit file can be named");
    return std::make_unique<lmLogSink>(settings, std::move(reporter));
}

lmLogSink::lmLogSink(const AuditSinkSettings& settings, Reporter reporter)
    : m_report(std::move(reporter)),
      m_file(settings.namePattern, [this](const std::string& text) { report(text); }),
      m_maxAge(settings.interval),
      m_maxSize(settings.maxSize) {
    forceRotate();
}

lmLogSink::~lmLogSink() { flush(); }

void lmLogSink::report(const std::string& text) {
    if (m_report) m_report(text);
}

bool lmLogSink::flush() {
    if (m_pending.empty()) return true;
    const bool ok = m_file.write(m_pending);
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

void lmLogSink::addData(const void* data, size_t len) {
    const std::string_view event(static_cast<const char*>(data), len);
    // Events keep their order: none overtakes those held.
    if (m_held.empty() && take(event, 0)) {
        if (m_pending.size() >= kBufferSize) flush();
    } else if (hold(event) && m_file.isOpen() && !m_file.writeFailed()) {
        writeHeld();
    }
}

bool lmLogSink::take(std::string_view event, size_t queued) {
    // Checked before writing: a message larger than the limit still goes whole into a fresh file.
    if (m_file.isOpen() && m_curLogSize + event.size() > m_maxSize) forceRotate();
    if (!m_file.isOpen() || m_file.writeFailed() || m_held.size() != queued) return false;
    if (!m_pending.empty() && m_pending.size() + event.size() > kBufferSize && !flush()) return false;

    const unsigned int numbersBefore = m_sequenceNumber;
    if (m_pending.capacity() < kBufferSize) m_pending.reserve(kBufferSize);
    // Only an event its macros changed needs its received form kept beside the expansion.
    if (expandMacros(event, m_sequenceNumber, m_file.name(), m_pending))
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
               : m_file.isOpen() ? "writing to " + m_file.name() + " fails and " + held +
                                       ": further events are lost until it works again"
                                 : "no audit file open and " + held +
                                       ": further events are lost until one can be opened");
    }
    return false;
}

void lmLogSink::writeHeld(bool oneByOne) {
    if (m_writingHeld) return;
    m_writingHeld = true;
    while (!m_held.empty() && m_file.isOpen() && !m_file.writeFailed()) {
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
    report(text + (m_file.isOpen() ? std::string("; going on with ") + m_file.name()
                                   : std::string("; events are held until a file can be opened")));
}

const std::string& lmLogSink::forceRotate() {
    m_nextRotateTime = later(std::time(nullptr), m_maxAge);
    m_curLogSize = 0;

    lmAuditFile::Next next = m_file.openNext();
    if (!next.fd) {
        openFailed(next.failure);
        return m_file.name();
    }
    const bool wasClosed = !m_file.isOpen();
    // What is buffered belongs to the file it was taken for.
    if (!wasClosed) flush();
    const std::string name = next.name;
    if (const auto failure = m_file.take(std::move(next), "<!-- Rotating to new log file: " + name + "-->\n")) {
        openFailed(*failure);
        return m_file.name();
    }

    const bool recovered = wasClosed && !m_openFailure.empty();
    m_openFailure.clear();
    const size_t held = m_held.size();
    const std::uint64_t lost = std::exchange(m_lostUnreported, 0);
    writeHeld();
    if (recovered || held > 0 || lost > 0)
        report("audit file " + name + " opened: " + std::to_string(held - m_held.size()) + " held events written, " +
               std::to_string(lost) + " lost");
    return m_file.name();
}

bool lmLogSink::retry() {
    if (m_shutDown) return true;
    if (!m_file.isOpen()) {
        forceRotate();
        return !needsRetry();
    }
    if (!m_file.writeFailed()) {
        writeHeld();
        return !needsRetry();
    }
    // The file failed to take a write (a full disk, say): its first lines if they
    // are still missing, then one write per event, so that whatever room there
    // is now takes whole events.
    const size_t held = m_held.size();
    m_file.clearFailure();
    if (m_file.write({})) writeHeld(true);
    if (m_file.writeFailed()) return false;
    m_file.failureOver();
    const std::uint64_t lost = std::exchange(m_lostUnreported, 0);
    report("writing to " + m_file.name() + " works again: " + std::to_string(held - m_held.size()) +
           " held events written, " + std::to_string(lost) + " lost");
    return true;
}

const std::string& lmLogSink::clockTick() {
    if (std::time(nullptr) > m_nextRotateTime) forceRotate();
    return m_file.name();
}

void lmLogSink::forceShutdown() {
    if (needsRetry()) retry();  // a last try for what waits
    const bool hadFile = isOpen();
    if (hadFile) {
        flush();  // events its last write could not take stay held
        m_file.close("<!-- Service shut down -->\n");
    }
    m_shutDown = true;
    if (!m_held.empty() || m_lostUnreported > 0) {
        const std::string lost = std::to_string(m_held.size() + m_lostUnreported) + " events lost";
        m_lostEvents += m_held.size();
        report(hadFile ? "shutting down while writing to " + m_file.name() + " fails (" + m_file.writeError() +
                             "): " + lost
                       : "shutting down with no audit file to take them: " + lost);
        m_held.clear();
        m_heldBytes = 0;
        m_lostUnreported = 0;
    }
}
