// The audit file being written, and the names of the next ones: what the log
// sink (logmon.h) writes its events into.
//
// A name comes from the pattern: its first %N is a running counter, the rest is
// strftime. A name with the counter is a new file: a name that exists, whoever
// put it there (a directory such as /tmp lets anyone plant links by the
// thousand), is skipped, however many there are. A name without the counter is
// the file to reuse: a regular file of this user, never a link or another
// user's file. Every file is one XML document: its opening lines, whole events,
// and the closing lines when it is let go.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/unique_fd.h"

class lmAuditFile {
public:
    using Reporter = std::function<void(const std::string&)>;

    // Throws Error("invalid log name pattern") for a pattern that cannot be expanded.
    lmAuditFile(std::string pattern, Reporter report);

    // The next file of the pattern, opened but not yet in use; without a
    // descriptor, `failure` says why, for the service log.
    struct Next {
        UniqueFd fd;
        std::string name;
        std::string failure;
    };
    Next openNext();
    // Puts `next` in use in place of the current file, which first gets its
    // closing lines and `closingComment`, unless `next` is that very file again
    // (a pattern without the counter), which starts over. Why the new file
    // cannot be emptied, when it cannot (then none is open); nothing when it is in use.
    std::optional<std::string> take(Next next, const std::string& closingComment);
    // The closing lines and `closingComment`; the file is closed.
    void close(std::string_view closingComment);

    // Writes `bytes` whole, after the file's opening lines where they are still
    // missing. A failed or short write (a full disk) is cut back, so that the
    // file only ever holds whole lines and events, and is reported once until
    // writing works again (failureOver) or another file opens.
    bool write(std::string_view bytes);
    bool writeFailed() const { return m_writeFailed; }
    const std::string& writeError() const { return m_writeError; }
    // A write is to be tried again after a failure (which stays told meanwhile).
    void clearFailure() { m_writeFailed = false; }
    // Writing works again: a later failure is told anew.
    void failureOver() { m_failureTold = false; }

    bool isOpen() const { return static_cast<bool>(m_fd); }
    // The current file, or while none is open the name last tried.
    const std::string& name() const { return m_name; }
    // Since the start: bytes written, failed writes, moves from one open file to the next.
    std::uint64_t bytesWritten() const { return m_bytesWritten; }
    std::uint64_t writeErrors() const { return m_writeErrors; }
    std::uint64_t rotations() const { return m_rotations; }

private:
    // The name the pattern gives now; advances the counter when the pattern has one.
    std::string nextName();
    void replaceCounter(std::string& pattern);

    std::string m_pattern;
    unsigned int m_counter = 0;
    Reporter m_report;
    std::string m_name;
    UniqueFd m_fd;
    std::uint64_t m_size = 0;  // bytes of the current file, all of them whole lines or events
    bool m_headerPending = false;  // the current file still lacks its opening lines
    bool m_writeFailed = false;
    bool m_failureTold = false;
    std::string m_writeError;  // why the last write failed
    std::uint64_t m_bytesWritten = 0;
    std::uint64_t m_writeErrors = 0;
    std::uint64_t m_rotations = 0;
};
