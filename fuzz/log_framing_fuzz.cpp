// A log client's byte stream, cut into reads, through the framing and into the
// audit file with its macro expansion; the file is compared with a plain model.
// A stream that opens with "GET " or "HEAD" is an HTTP request instead: the model finds
// where its line and header block end, or why it is too long.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "logmon/logmon.h"

namespace {

constexpr std::string_view kHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<events>\n";
constexpr std::string_view kShutdown = "</events>\n<!-- Service shut down -->\n";

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Model {
    uint32_t maxMessage = lmClient::kMaxMessageLength;
    std::string written;
    unsigned sequence = 0;
    int messages = 0;
    std::uint64_t events = 0;  // messages that reached the sink
    bool dropped = false;
    size_t held = 0;     // of the unfinished message at the end: header bytes, or payload bytes once it is complete
    size_t missing = 0;  // payload bytes still to come

    // The two macros, spelt out whole; every other byte, any other "$(" included, is copied.
    void expand(std::string_view msg, const std::string& fileName) {
        static constexpr std::string_view kSequence = "$(sequenceNumber)", kFile = "$(logFilename)";
        for (size_t i = 0; i < msg.size();) {
            if (msg.compare(i, kSequence.size(), kSequence) == 0) {
                written += std::to_string(++sequence);
                i += kSequence.size();
            } else if (msg.compare(i, kFile.size(), kFile) == 0) {
                written += fileName;
                i += kFile.size();
            } else {
                written += msg[i++];
            }
        }
        ++events;
    }

    void run(std::string_view stream, const std::string& fileName) {
        held = stream.size();
        while (stream.size() >= 4) {
            const auto* p = reinterpret_cast<const unsigned char*>(stream.data());
            const uint32_t length = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
            if (length > maxMessage) {
                dropped = true;
                return;
            }
            if (stream.size() - 4 < length) {
                held = stream.size() - 4;
                missing = length - held;
                return;
            }
            if (length > 0) {
                if (messages >= 4) expand(stream.substr(4, length), fileName);
                ++messages;
            }
            stream.remove_prefix(4 + length);
            held = stream.size();
        }
    }
};

// An HTTP request as the log monitor takes it: the line, up to kMaxRequestLine
// bytes with its LF, then the header block up to the LF of a line of nothing
// but CRs, all of it after "GET " or "HEAD" at most kMaxRequestLine + kMaxRequestHeaders.
struct HttpModel {
    bool dropped = false;
    bool complete = false;
    std::string line;

    void run(std::string_view stream) {
        const size_t lf = stream.find('\n');
        if (lf == std::string_view::npos || lf >= kMaxRequestLine) {
            dropped = stream.size() > kMaxRequestLine;
            return;
        }
        const std::string_view headers = stream.substr(lf + 1);
        size_t used = headers.size();
        size_t lineStart = 0;
        for (size_t i = 0; i < headers.size(); ++i) {
            if (headers[i] != '\n') continue;
            if (headers.substr(lineStart, i - lineStart).find_first_not_of('\r') == std::string_view::npos) {
                used = i + 1;
                complete = true;
                break;
            }
            lineStart = i + 1;
        }
        if (lf + 1 - 4 + used > kMaxRequestLine + kMaxRequestHeaders) {
            dropped = true;
            complete = false;
            return;
        }
        line = stream.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.pop_back();
    }
};

}  // namespace

// First byte: bit 0 picks a tiny rotation size and a short longest message (300 bytes, as a small
// MaxLogBufferedBytes makes it), the rest the size of each read (0: one read).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) return -1;
    const bool rotating = data[0] & 1;
    const size_t readSize = data[0] >> 1;
    const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

    const std::string fileName = fuzzutil::scratchDir() + "/audit.xml";
    bool accepted = true;
    Model model;
    if (rotating) model.maxMessage = 300;
    lmClient client(-1, model.maxMessage);
    std::uint64_t written = 0, held = 0, lost = 0;
    {
        lmLogSink sink(AuditSinkSettings{fileName, 86400, rotating ? 64u : 1ull << 30});
        std::string_view rest = stream;
        while (!rest.empty() && accepted) {
            const size_t take = readSize == 0 ? rest.size() : std::min(readSize, rest.size());
            accepted = client.consume(rest.data(), take, &sink);
            rest.remove_prefix(take);
        }
        sink.forceShutdown();
        written = sink.eventsWritten();
        held = sink.heldEvents();
        lost = sink.lostEvents();
    }

    if (stream.substr(0, 4) == "GET " || stream.substr(0, 4) == "HEAD") {
        HttpModel http;
        http.run(stream);
        if (!client.isHttp()) fuzzutil::fail("a request taken for a log client");
        if (accepted == http.dropped) fuzzutil::fail("request and model disagree on dropping the client");
        if (http.complete && client.requestLine() != http.line) fuzzutil::fail("a different request line");
        if (client.getMessageCount() != 0) fuzzutil::fail("a request counted as messages");
        if (readAll(fileName) != std::string(kHeader) + std::string(kShutdown)) fuzzutil::fail("a request reached the file");
        return 0;
    }
    if (client.isHttp()) fuzzutil::fail("a log client taken for a request");

    model.run(stream, fileName);
    if (accepted == model.dropped) fuzzutil::fail("framing and model disagree on dropping the client");
    if (client.getMessageCount() != model.messages) fuzzutil::fail("framing and model disagree on the count");
    if (accepted && (client.heldBytes() != model.held || client.missingBytes() != model.missing))
        fuzzutil::fail("framing and model disagree on what the unfinished message holds");
    if (written != model.events || held != 0 || lost != 0) fuzzutil::fail("the sink's figures differ from the model");
    const std::string file = readAll(fileName);
    if (rotating) {
        if (file.compare(0, kHeader.size(), kHeader) != 0) fuzzutil::fail("rotated file without its header");
    } else if (file != std::string(kHeader) + model.written + std::string(kShutdown)) {
        fuzzutil::fail("audit file differs from the model");
    }
    return 0;
}
