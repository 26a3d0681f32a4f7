// Helpers shared by the log monitor's unit tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/settings.h"

// A private directory under $TMPDIR, removed with its content at the end of the test.
class ScratchDir {
public:
    ScratchDir() {
        const char* base = std::getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/logmon-XXXXXX";
        if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
        m_path = templ;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

inline const std::string kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<events>\n";

// A 4-byte big-endian length and the payload, as a log client sends it.
inline std::string frame(const std::string& payload) {
    std::string out;
    auto n = static_cast<uint32_t>(payload.size());
    out.push_back(static_cast<char>(n >> 24));
    out.push_back(static_cast<char>(n >> 16));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
    return out + payload;
}

// An audit sink's settings: the property table's defaults (a day, 1G) unless given.
inline AuditSinkSettings sinkSettings(std::string pattern, time_t interval = 86400, std::uint64_t maxSize = 1ull << 30) {
    return AuditSinkSettings{std::move(pattern), interval, maxSize};
}
