// The request line of an HTTP request: the one part of a request a service looks at.
#include "net/http_request.h"

#include "util/http_response.h"
#include "util/login_path.h"

namespace {

// RFC 9110's tchar.
bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

// The cast matters where char is signed: bytes from 0x80 up would compare as negative and be
// refused, whereas here they pass. Blank, control characters and DEL do not.
bool isTargetChar(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte != 0x7f;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Cuts the line at its first two blanks and checks each part before anything is copied. "GET
// /metrics?x=1 HTTP/1.1" gives method "GET", path "/metrics", major 1 and minor 1.
std::optional<HttpRequestLine> parseRequestLine(std::string_view line) {
    const size_t firstBlank = line.find(' ');
    if (firstBlank == std::string_view::npos || firstBlank == 0) return std::nullopt;
    const std::string_view method = line.substr(0, firstBlank);
    for (char c : method)
        if (!isTokenChar(c)) return std::nullopt;

    const std::string_view rest = line.substr(firstBlank + 1);
    const size_t secondBlank = rest.find(' ');
    if (secondBlank == std::string_view::npos) return std::nullopt;
    const std::string_view target = rest.substr(0, secondBlank);
    // A doubled blank after the method ends up here as an empty target.
    if (target.empty() || target.front() != '/') return std::nullopt;
    for (char c : target)
        if (!isTargetChar(c)) return std::nullopt;

    const std::string_view version = rest.substr(secondBlank + 1);
    // The length test comes first, so the indexes 5 to 7 are in range; it also refuses anything
    // trailing the version.
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !isDigit(version[5]) || version[6] != '.' ||
        !isDigit(version[7]))
        return std::nullopt;

    HttpRequestLine request;
    request.method.assign(method);
    // Without a '?' find gives npos, and substr then takes the whole target.
    request.path.assign(target.substr(0, target.find('?')));
    request.major = version[5] - '0';
    request.minor = version[7] - '0';
    return request;
}

std::optional<std::string> readRequestLine(CSocket& socket, std::string line) {
    while (line.empty() || line.back() != '\n') {
        // Tested before each read, so a line whose LF is byte 4096 is still accepted, while 4096
        // bytes without one are given up.
        if (line.size() >= kMaxRequestLine) return std::nullopt;
        char c = 0;
        if (socket.ReadWait(&c, 1) != 1) return std::nullopt;
        line.push_back(c);
    }
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// CR is never counted, so CR LF alone is an empty line. After "Host: a" the length is 7, its LF
// resets it and returns false, and the next LF returns true.
bool HeaderEnd::feed(char c) {
    if (c == '\n') {
        const bool empty = m_lineLength == 0;
        m_lineLength = 0;
        return empty;
    }
    if (c != '\r') ++m_lineLength;
    return false;
}

bool skipRequestHeaders(CSocket& socket) {
    // Starts at length 0, so a request without header fields ends at its first LF.
    HeaderEnd end;
    // A byte at a time: the client may send nothing after the block and wait for the answer.
    for (size_t n = 0; n < kMaxRequestHeaders; ++n) {
        char c = 0;
        if (socket.ReadWait(&c, 1) != 1) return false;
        if (end.feed(c)) return true;
    }
    return false;
}

// An exact match: "/metrics/" is refused, but a query does no harm because parseRequestLine has
// cut it off.
bool isMetricsPath(std::string_view path) { return path == "/metrics"; }

namespace {

// The methods of RFC 9110 and PATCH; GET is the login exchange's own test.
constexpr std::string_view kOtherMethods[] = {"HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};

}  // namespace

LOGIN_PATH MethodOpening classifyMethodOpening(std::string_view opening) {
    for (std::string_view method : kOtherMethods) {
        const std::string word = std::string(method) + ' ';
        if (opening.size() >= word.size()) {
            if (opening.substr(0, word.size()) == word) return method == "HEAD" ? MethodOpening::Head : MethodOpening::Other;
        } else if (std::string_view(word).substr(0, opening.size()) == opening) {
            return MethodOpening::Partial;
        }
    }
    return MethodOpening::NotHttp;
}

std::string methodNotAllowedResponse() {
    return httpResponse("405 Method Not Allowed", {{"Allow", "GET, HEAD"}, {"Content-Length", "0"}, {"Connection", "close"}},
                        {});
}
