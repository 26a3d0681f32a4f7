#include "logmon/lm_audit_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/safe_file.h"

namespace {

constexpr std::string_view kHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<events>\n";
constexpr std::string_view kEnd = "</events>\n";
constexpr size_t kMaxNameLength = 64 * 1024;

// A file that did not exist before: whatever is at the name, a link included, is never opened.
UniqueFd createNew(const std::string& name) {
    return UniqueFd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
}

bool sameFile(int a, int b) {
    struct stat sa {}, sb {};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string formatDateTime(time_t timeIn, const char* fmt) {
    std::tm local{};
    if (!::localtime_r(&timeIn, &local)) throw Error("invalid log name pattern");
    std::vector<char> buffer(256);
    for (;;) {
        size_t n = std::strftime(buffer.data(), buffer.size(), fmt, &local);
        if (n > 0) return std::string(buffer.data(), n);
        if (buffer.size() >= kMaxNameLength) throw Error("invalid log name pattern");
        buffer.resize(buffer.size() * 4);
    }
}

}  // namespace

lmAuditFile::lmAuditFile(std::string pattern, Reporter report)
    : m_pattern(std::move(pattern)), m_report(std::move(report)) {
    nextName();  // a pattern that cannot be expanded throws here
    m_counter = 0;
}

// Creating the file is the test of a counter's name, so nothing can be planted
// between a test and the open; the counter goes on from the free one. On failure
// the counter stays on the name that failed, so that it is tried again.
lmAuditFile::Next lmAuditFile::openNext() {
    Next next;
    for (std::uint64_t tries = 0;; ++tries) {
        const unsigned int count = m_counter;
        try {
            next.name = nextName();
        } catch (const std::exception& e) {
            m_counter = count;
            next.failure = std::string("can't name the next audit file: ") + e.what();
            return next;
        }
        if (m_counter == count) {
            next.fd = openOwnedForWrite(next.name, false);
            break;
        }
        next.fd = createNew(next.name);
        // Past every value of the counter (it has come round again) every name is taken.
        if (next.fd || errno != EEXIST || tries == UINT_MAX) {
            if (!next.fd) m_counter = count;
            break;
        }
    }
    if (!next.fd) {
        const int err = errno;
        if (!m_fd) m_name = next.name;  // what the status file shows while nothing is open
        next.failure = "can't open audit file " + next.name + ": " + describeOpenFailure(next.name, err);
    }
    return next;
}

std::optional<std::string> lmAuditFile::take(Next next, const std::string& closingComment) {
    const bool wasClosed = !m_fd;
    if (m_fd) {
        if (sameFile(next.fd.get(), m_fd.get()))
            m_fd.reset();
        else
            close(closingComment);
    }
    if (::ftruncate(next.fd.get(), 0) != 0) {
        const int err = errno;
        m_name = next.name;
        return "can't truncate audit file " + next.name + ": " + std::strerror(err);
    }
    if (!wasClosed) ++m_rotations;
    m_fd = std::move(next.fd);
    m_name = std::move(next.name);
    m_writeFailed = false;
    m_failureTold = false;
    m_size = 0;
    m_headerPending = true;
    write({});
    return std::nullopt;
}

void lmAuditFile::close(std::string_view closingComment) {
    std::string closing(kEnd);
    closing.append(closingComment);
    write(closing);
    m_fd.reset();
}

bool lmAuditFile::write(std::string_view bytes) {
    if (!m_fd) return false;
    std::string withHeader;
    if (m_headerPending) {
        withHeader.reserve(kHeader.size() + bytes.size());
        withHeader.append(kHeader).append(bytes);
        bytes = withHeader;
    }
    if (writeAll(m_fd.get(), bytes)) {
        m_size += bytes.size();
        m_bytesWritten += bytes.size();
        m_headerPending = false;
        m_writeFailed = false;
        return true;
    }
    const int err = errno;
    // A torn event would spoil the whole document. Should the file not go back
    // to its whole part, the next write follows the torn one: nothing better
    // can be done with a file that refuses both.
    if (::ftruncate(m_fd.get(), static_cast<off_t>(m_size)) == 0)
        (void)::lseek(m_fd.get(), static_cast<off_t>(m_size), SEEK_SET);
    ++m_writeErrors;
    m_writeFailed = true;
    m_writeError = std::strerror(err);
    if (!m_failureTold && m_report) m_report("writing to " + m_name + " failed: " + m_writeError);
    m_failureTold = true;
    errno = err;
    return false;
}

std::string lmAuditFile::nextName() {
    // A constant pattern is the file name itself.
    if (m_pattern.find('%') == std::string::npos) return m_pattern;
    std::string pattern = m_pattern;
    replaceCounter(pattern);
    return formatDateTime(std::time(nullptr), pattern.c_str());
}

// Replaces the first %N conversion (not the N of a "%%N") by the counter.
void lmAuditFile::replaceCounter(std::string& pattern) {
    for (size_t i = 0; i + 1 < pattern.size(); ++i) {
        if (pattern[i] != '%') continue;
        if (pattern[i + 1] == 'N') {
            pattern.replace(i, 2, std::to_string(m_counter++));
            return;
        }
        ++i;  // skip the conversion letter, so "%%" stays a literal percent sign
    }
}
