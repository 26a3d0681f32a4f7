#include "util/http_response.h"

std::string httpResponse(std::string_view status, std::initializer_list<HttpHeader> headers, std::string_view body,
                         LineEnd end) {
    const std::string_view eol = end == LineEnd::CrLf ? "\r\n" : "\n";
    std::string response = "HTTP/1.0 ";
    response.append(status).append(eol).append("Server: kesudsvc").append(eol);
    for (const HttpHeader& header : headers) response.append(header.name).append(": ").append(header.value).append(eol);
    response.append(eol).append(body);
    return response;
}

std::string responseHead(const std::string& response) {
    const size_t lf = response.find("\n\n");
    const size_t crlf = response.find("\r\n\r\n");
    if (lf == std::string::npos && crlf == std::string::npos) return response;
    if (crlf == std::string::npos || (lf != std::string::npos && lf < crlf)) return response.substr(0, lf + 2);
    return response.substr(0, crlf + 4);
}
