// The request line of an HTTP request, as a browser or a metrics scraper sends it
// to a service's port.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "net/csocket.h"

struct HttpRequestLine {
    std::string method;
    std::string path;  // the target up to its query, which nothing here uses
    int major = 1;     // HTTP/<major>.<minor>
    int minor = 0;
};

// Longest request line read; a longer one is no request this service answers.
inline constexpr size_t kMaxRequestLine = 4096;

// `line` is the request line without its line end: method, one blank, an
// origin-form target (starting with "/", no blanks or control characters), one
// blank, "HTTP/" digit "." digit. The method is a token. Nothing else parses.
std::optional<HttpRequestLine> parseRequestLine(std::string_view line);

// Reads the rest of a request line of which `line` holds the start: up to and
// including its LF, at most kMaxRequestLine bytes in all, one byte at a time so
// nothing beyond the line is taken. Returns the line without its CR LF or LF;
// nothing when the stream ended, failed or the line grew too long first.
// `line` holds no LF.
std::optional<std::string> readRequestLine(CSocket& socket, std::string line);

// Longest header block read after a request line.
inline constexpr size_t kMaxRequestHeaders = 16384;

// Reads and drops the header fields that follow a request line, up to the empty
// line that ends them (at most kMaxRequestHeaders bytes), so that the connection
// closes cleanly after the answer instead of being reset over unread bytes.
// False when the stream ended or failed first or the block was too long.
bool skipRequestHeaders(CSocket& socket);

// Where a header block ends: feeds bytes one at a time and says when the empty
// line (CR LF or LF alone) that ends the block has been seen.
class HeaderEnd {
public:
    bool feed(char c);

private:
    size_t m_lineLength = 0;  // bytes of the current line, not counting CR
};

// True for "/metrics", the path of the service's figures.
bool isMetricsPath(std::string_view path);

// What the first bytes of a connection say about an HTTP request for any
// method but GET (which the login exchange tells by its first three bytes).
enum class MethodOpening {
    NotHttp,   // no request this service recognises: a login block, say
    Head,      // "HEAD " and the target
    Other,     // another method of RFC 9110 (or PATCH) and its blank
    Partial,   // so far the beginning of a longer method name and its blank: more bytes decide
};
// `opening` is what has been read so far, at least the first byte.
MethodOpening classifyMethodOpening(std::string_view opening);

// (The head of a response, for HEAD, is responseHead of util/http_response.h.)

// The answer to a request with a method the service does not serve: 405, the
// methods it does serve, no body; the connection closes after it.
std::string methodNotAllowedResponse();
