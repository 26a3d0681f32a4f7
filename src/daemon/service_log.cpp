/*
 * Writes each text plus a newline from one buffer; write leaves line breaks inside the text alone,
 * so a caller that needs a single line passes it through oneLine first.
 */
#include "daemon/service_log.h"

#include <string>

#include "config/safe_file.h"

bool ServiceLog::open(const std::string& path) {
    m_fd = openOwnedForWrite(path, true, true, 0644);
    return isOpen();
}

void ServiceLog::write(std::string_view text) {
    if (!m_fd) return;
    std::string buf;
    buf.reserve(text.size() + 1);
    buf.append(text);
    buf.push_back('\n');
    writeAll(m_fd.get(), buf);
}

std::string oneLine(std::string_view text) {
    std::string line(text);
    for (char& c : line) c = oneLine(c);
    return line;
}

char oneLine(char byte) { return byte == '\n' || byte == '\r' ? '?' : byte; }
