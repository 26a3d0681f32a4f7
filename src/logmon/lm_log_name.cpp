// Audit file names: the first %N is a running counter, the rest is strftime.
#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "logmon/logmon.h"
#include "util/error.h"
#include "util/safe_file.h"

namespace {

constexpr size_t kMaxNameLength = 64 * 1024;

// A file that did not exist before: whatever is at the name, a link included, is never opened.
UniqueFd createNew(const std::string& name) {
    return UniqueFd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
}

}  // namespace

// A name with the counter is a new file: a name that exists, whoever put it there
// (a directory such as /tmp lets anyone plant links by the thousand), is skipped,
// however many there are; the counter goes on from the free one. Creating the
// file is the test, so nothing can be planted between a test and the open. A name
// without the counter is the file to reuse: a regular file of this user, never a
// link or another user's file. On failure `name` is the name that failed, errno
// says why, and the counter stays on it, so that it is tried again.
UniqueFd lmLogSink::openNextFile(const std::string* givenName, std::string& name) {
    if (givenName) {
        name = *givenName;
        UniqueFd fd = createNew(name);
        if (fd || errno != EEXIST) return fd;
    }
    for (std::uint64_t tries = 0;; ++tries) {
        const unsigned int count = m_logCount;
        try {
            name = getNextLogName();
        } catch (...) {
            m_logCount = count;
            throw;
        }
        if (m_logCount == count) return openOwnedForWrite(name, false);
        UniqueFd fd = createNew(name);
        // Past every value of the counter (it has come round again) every name is taken.
        if (fd || errno != EEXIST || tries == UINT_MAX) {
            const int err = errno;
            if (!fd) m_logCount = count;
            errno = err;
            return fd;
        }
    }
}

std::string lmLogSink::getNextLogName() {
    // A constant pattern is the file name itself.
    if (m_namePattern.find('%') == std::string::npos) return m_namePattern;
    std::string pattern = m_namePattern;
    replaceLogCountInName(pattern);
    return formatDateTime(std::time(nullptr), pattern.c_str());
}

// Replaces the first %N conversion (not the N of a "%%N") by the counter.
bool lmLogSink::replaceLogCountInName(std::string& pattern) {
    for (size_t i = 0; i + 1 < pattern.size(); ++i) {
        if (pattern[i] != '%') continue;
        if (pattern[i + 1] == 'N') {
            pattern.replace(i, 2, std::to_string(m_logCount++));
            return true;
        }
        ++i;  // skip the conversion letter, so "%%" stays a literal percent sign
    }
    return false;
}

std::string lmLogSink::formatDateTime(time_t timeIn, const char* fmt) {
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
