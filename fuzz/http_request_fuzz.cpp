// HTTP request lines and the header block after them, against a model: the line
// splits at blanks into exactly three parts (a token method, an origin-form
// target of visible bytes, "HTTP/" digit "." digit) and the path is the target up
// to its first "?"; the header block ends at the first LF whose line holds
// nothing but CRs. The input is the line, then a LF, then the header bytes.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.h"
#include "net/http_request.h"
#include "util/http_response.h"

namespace {

struct ModelRequest {
    std::string method;
    std::string path;
    int major = 0;
    int minor = 0;
};

std::vector<std::string> splitAtBlanks(std::string_view line) {
    std::vector<std::string> parts(1);
    for (char c : line) {
        if (c == ' ')
            parts.emplace_back();
        else
            parts.back().push_back(c);
    }
    return parts;
}

std::optional<ModelRequest> modelParse(std::string_view line) {
    static const std::string tchars =
        "!#$%&'*+-.^_`|~0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const std::vector<std::string> parts = splitAtBlanks(line);
    if (parts.size() != 3) return std::nullopt;
    const std::string& method = parts[0];
    const std::string& target = parts[1];
    const std::string& version = parts[2];
    if (method.empty() || method.find_first_not_of(tchars) != std::string::npos) return std::nullopt;
    if (target.empty() || target[0] != '/') return std::nullopt;
    for (unsigned char c : target)
        if (c <= 0x20 || c == 0x7f) return std::nullopt;
    static const std::string digits = "0123456789";
    if (version.size() != 8 || version.compare(0, 5, "HTTP/") != 0 || digits.find(version[5]) == std::string::npos ||
        version[6] != '.' || digits.find(version[7]) == std::string::npos)
        return std::nullopt;
    return ModelRequest{method, target.substr(0, target.find('?')), version[5] - '0', version[7] - '0'};
}

// Bytes of `headers` up to and including the LF that ends the block; nothing when it does not end.
std::optional<size_t> modelHeaderEnd(std::string_view headers) {
    size_t lineStart = 0;
    for (size_t i = 0; i < headers.size(); ++i) {
        if (headers[i] != '\n') continue;
        const std::string_view line = headers.substr(lineStart, i - lineStart);
        if (line.find_first_not_of('\r') == std::string_view::npos) return i + 1;
        lineStart = i + 1;
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return -1;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t lf = input.find('\n');
    const std::string_view line = input.substr(0, lf);
    const std::string_view headers = lf == std::string_view::npos ? std::string_view() : input.substr(lf + 1);

    const auto request = parseRequestLine(line);
    const auto model = modelParse(line);
    if (request.has_value() != model.has_value())
        fuzzutil::fail(std::string("line accepted: ") + (request ? "yes" : "no") + ", by the model: " +
                       (model ? "yes" : "no"));
    if (request) {
        if (request->method != model->method) fuzzutil::fail("a different method");
        if (request->path != model->path) fuzzutil::fail("a different path");
        if (request->major != model->major || request->minor != model->minor) fuzzutil::fail("a different version");
        if (isMetricsPath(request->path) != (model->path == "/metrics")) fuzzutil::fail("metrics path differs");
    }

    // The opening of a request with another method: decided once, by "NAME " alone.
    std::optional<MethodOpening> decided;
    for (size_t n = 1; n <= input.size() && n <= 16; ++n) {
        const MethodOpening kind = classifyMethodOpening(input.substr(0, n));
        if (decided && kind != *decided) fuzzutil::fail("a decided opening changed with more bytes");
        if (kind == MethodOpening::Partial) {
            if (input.substr(0, n).find(' ') != std::string_view::npos) fuzzutil::fail("partial past the blank");
            continue;
        }
        if (!decided) decided = kind;
        const bool head = input.substr(0, 5) == "HEAD ";
        if ((kind == MethodOpening::Head) != head) fuzzutil::fail("HEAD told wrongly");
        if (kind == MethodOpening::Other && input.substr(0, n).find(' ') == std::string_view::npos)
            fuzzutil::fail("a method without its blank");
    }

    // A response's head is a prefix that ends at the first empty line.
    const std::string response(input);
    const std::string head = responseHead(response);
    if (response.compare(0, head.size(), head) != 0) fuzzutil::fail("the head is not a prefix");
    if (head != response) {
        const bool lf = head.ends_with("\n\n"), crlf = head.ends_with("\r\n\r\n");
        if (!lf && !crlf) fuzzutil::fail("the head ends elsewhere than at an empty line");
        const std::string before = head.substr(0, head.size() - 1);
        if (before.find("\n\n") != std::string::npos || before.find("\r\n\r\n") != std::string::npos)
            fuzzutil::fail("an earlier empty line");
    }

    HeaderEnd end;
    std::optional<size_t> ended;
    for (size_t i = 0; i < headers.size() && !ended; ++i)
        if (end.feed(headers[i])) ended = i + 1;
    if (ended != modelHeaderEnd(headers)) fuzzutil::fail("the header block ends elsewhere");
    return 0;
}
