// The service log: one text file shared by the service and every process it forks.
#pragma once

#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>

#include "util/unique_fd.h"

struct iovec;

// Client-supplied text as the log shows it: every control character (line
// breaks, escapes, NUL, C1 controls) becomes "?", so that a user name or startup
// field can neither forge further log lines nor drive the terminal of whoever
// reads the log, and the log stays text for grep.
std::string oneLine(std::string_view text);
char oneLine(char byte);
// The same into `out`, which has room for `text.size()` bytes (the line is never
// longer than the text); returns the line's length.
size_t oneLineInto(std::string_view text, char* out);
// Appends the line to a string of any allocator.
template <class Text>
void appendOneLine(Text& out, std::string_view text) {
    const size_t at = out.size();
    out.resize(at + text.size());
    out.resize(at + oneLineInto(text, out.data() + at));
}

class ServiceLog {
public:
    // Opens `path` as a new, empty file of mode 0600 for appending (replacing a
    // file of this user), without following a symbolic link and never through a
    // file owned by another user; false (and every message lost) otherwise.
    bool open(const std::string& path);
    bool isOpen() const { return static_cast<bool>(m_fd); }
    int fd() const { return m_fd.get(); }
    void close() { m_fd.reset(); }

    // Writes `text` and a newline with one system call, so that lines of
    // concurrent processes never interleave. Every write here says nothing of a
    // failure: a line the file refuses (a full disk) is lost, since the log is
    // where the service would have said so.
    void write(std::string_view text);
    // The same without allocating, for a process about to become the engine:
    // whole lines as they are, or one line made of `parts` (at most eight).
    void writeText(std::string_view lines);
    void writeParts(std::initializer_list<std::string_view> parts);
    // Whole lines as they are, from several texts (at most eight), in one write.
    void writeTexts(std::initializer_list<std::string_view> texts);

    // Collects one line with stream syntax and writes it when it ends:
    //   m_log.line() << "createListener complete - listening on port " << port;
    class Line {
    public:
        explicit Line(ServiceLog& log) : m_log(log) {}
        Line(const Line&) = delete;
        ~Line() { m_log.write(m_text.str()); }
        template <typename T>
        Line& operator<<(const T& value) {
            m_text << value;
            return *this;
        }

    private:
        ServiceLog& m_log;
        std::ostringstream m_text;
    };
    Line line() { return Line(*this); }

private:
    void writePieces(iovec* pieces, size_t count);
    UniqueFd m_fd;
};
