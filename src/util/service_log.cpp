#include "util/service_log.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "util/login_path.h"
#include "util/safe_file.h"

bool ServiceLog::open(const std::string& path) {
    // Owner only, whatever the umask: the log names users, clients and the engines' settings. A new file at
    // each start, so that whoever opened an older one (readable by all, as logs of earlier versions were)
    // reads nothing of this one through it.
    m_fd = replaceOwnedFile(path, 0600, O_APPEND);
    return isOpen();
}

LOGIN_PATH void ServiceLog::write(std::string_view text) { writeParts({text}); }

LOGIN_PATH void ServiceLog::writeText(std::string_view lines) {
    if (m_fd) (void)writeAll(m_fd.get(), lines);
}

LOGIN_PATH void ServiceLog::writeParts(std::initializer_list<std::string_view> parts) {
    if (!m_fd) return;
    constexpr size_t kMostParts = 8;
    iovec pieces[kMostParts + 1];
    size_t count = 0;
    for (std::string_view part : parts) {
        if (count == kMostParts) break;
        pieces[count++] = {const_cast<char*>(part.data()), part.size()};
    }
    static char newline = '\n';
    pieces[count++] = {&newline, 1};
    writePieces(pieces, count);
}

LOGIN_PATH void ServiceLog::writeTexts(std::initializer_list<std::string_view> texts) {
    if (!m_fd) return;
    constexpr size_t kMostTexts = 8;
    iovec pieces[kMostTexts];
    size_t count = 0;
    for (std::string_view text : texts) {
        if (count == kMostTexts) break;
        if (!text.empty()) pieces[count++] = {const_cast<char*>(text.data()), text.size()};
    }
    if (count > 0) writePieces(pieces, count);
}

LOGIN_PATH void ServiceLog::writePieces(iovec* pieces, size_t count) {
    // One system call keeps the lines whole among those of other processes; what
    // a short write left (a full disk, a signal) follows as it can.
    while (count > 0) {
        ssize_t written = ::writev(m_fd.get(), pieces, static_cast<int>(count));
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        while (count > 0 && static_cast<size_t>(written) >= pieces->iov_len) {
            written -= static_cast<ssize_t>(pieces->iov_len);
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + written;
            pieces->iov_len -= static_cast<size_t>(written);
        }
    }
}

namespace {

LOGIN_PATH bool continuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0.
LOGIN_PATH size_t utf8Length(std::string_view text) {
    const auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = at(0);
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() < length || at(1) < low || at(1) > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if (!continuation(at(i))) return 0;
    return length;
}

}  // namespace

// A terminal acts on C0 controls and DEL, and on C1 controls whether they come
// UTF-8 encoded or as raw bytes (an 8-bit terminal takes 0x9B for CSI); the
// letters of any other text, UTF-8 or not, are kept.
LOGIN_PATH size_t oneLineInto(std::string_view text, char* out) {
    char* at = out;
    while (!text.empty()) {
        const size_t length = utf8Length(text);
        if (length == 0) {
            *at++ = oneLine(text.front());
            text.remove_prefix(1);
            continue;
        }
        const bool c1 = length == 2 && static_cast<unsigned char>(text[0]) == 0xC2 &&
                        static_cast<unsigned char>(text[1]) <= 0x9F;
        if (c1)
            *at++ = '?';
        else
            at = std::copy_n(text.data(), length, at);
        text.remove_prefix(length);
    }
    return static_cast<size_t>(at - out);
}

std::string oneLine(std::string_view text) {
    std::string line;
    appendOneLine(line, text);
    return line;
}

LOGIN_PATH char oneLine(char byte) {
    const auto b = static_cast<unsigned char>(byte);
    return b < 0x20 || (b >= 0x7F && b <= 0x9F) ? '?' : byte;
}
