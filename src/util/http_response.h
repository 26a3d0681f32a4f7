// The HTTP/1.0 responses of both kinds of service, all written by one function.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

struct HttpHeader {
    std::string_view name;
    std::string value;
};

// How the lines of a response end: CR LF, or a line feed alone, which the
// status page has always sent and its readers take.
enum class LineEnd { CrLf, Bare };

// "HTTP/1.0 STATUS", "Server: kesudsvc", `headers`, an empty line and `body`;
// the connection closes after it.
std::string httpResponse(std::string_view status, std::initializer_list<HttpHeader> headers, std::string_view body,
                         LineEnd end = LineEnd::CrLf);

// The header of an HTTP response, up to and including the empty line that ends
// it (CR LF or LF alone), as the answer to a HEAD request; all of it when it has no body.
std::string responseHead(const std::string& response);
