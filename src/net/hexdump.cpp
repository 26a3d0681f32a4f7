// Byte dump of a received packet for the service log.
#include <cstdio>
#include <string>

#include "daemon/ukesud.h"

void CKesuD::hexDump(void* src, size_t len) {
    const auto* bytes = static_cast<const unsigned char*>(src);
    std::string text = "hex dump of " + std::to_string(len) + " bytes\n";
    text.reserve(text.size() + 1 + len * 3 + len / 16 + 1);
    for (size_t i = 0; i < len; ++i) {
        if (i % 16 == 0) text += '\n';
        char entry[4];
        snprintf(entry, sizeof entry, "%02X ", bytes[i]);
        text += entry;
    }
    // One write for the whole dump, so lines of other processes cannot fall between its rows.
    m_log.write(text);
}
