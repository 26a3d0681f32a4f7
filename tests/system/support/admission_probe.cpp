#include "admission_probe.h"

#include <algorithm>
#include <chrono>

#include "engine_login.h"

namespace sbx {

Outcome loginFrom(const std::string& source, int port, const LoginTry& how) {
    try {
        auto conn = std::make_unique<kesu::Connection>(how.host, port, 10, source);
        const kesu::LoginBlock block = kesu::buildLoginBlock({how.user, how.password, "probehost", "", 0, 0});
        if (!conn->sendAll(block.data(), block.size())) return Outcome::notServed;
        const kesu::Verdict verdict = conn->readVerdict();
        if (!verdict.accepted) {
            if (how.refusal) *how.refusal = verdict.text;
            return Outcome::refused;
        }
        if (readReport(*conn).find("\nEND\n") == std::string::npos) return Outcome::notServed;
        if (how.keep) *how.keep = std::move(conn);
        return Outcome::engine;
    } catch (const kesu::ClientError&) {
        return Outcome::notServed;
    }
}

std::string getFrom(const std::string& source, int port, const std::string& path) {
    Conn page = connectFrom(source, port);
    if (!page || !page.send("GET " + path + " HTTP/1.0\r\n\r\n")) return "";
    return page.recvAll();
}

std::string statusRow(const std::string& name, const std::string& value) {
    return "<tr><td class=\"th\">" + name + "</td><td class=\"th\">" + value + "</td></tr>";
}

size_t closedWithin(std::vector<Conn>& conns, Millis wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    size_t closed = 0;
    for (Conn& c : conns) {
        const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        if (c.waitClosed(std::max(left, Millis(0)))) ++closed;
    }
    return closed;
}

}  // namespace sbx
