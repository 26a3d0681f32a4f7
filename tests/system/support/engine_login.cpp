#include "engine_login.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>

#include "tls_client.h"

namespace sbx {
namespace {

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(text);
    while (std::getline(in, item, sep)) out.push_back(item);
    // getline drops an empty last field, so it is added back: "a:b:" gives "a", "b" and "". Shadow
    // entries ending in ":::" keep their nine fields this way.
    if (!text.empty() && text.back() == sep) out.emplace_back();
    return out;
}

}  // namespace

EngineReport parseReport(const std::string& text) {
    EngineReport r;
    for (const std::string& line : lines(text)) {
        const std::string tag = line.substr(0, line.find(' '));
        const std::string rest = line.size() > tag.size() ? line.substr(tag.size() + 1) : "";
        if (r.greeting.empty()) r.greeting = line;
        else if (tag == "ARG") r.args.push_back(rest.substr(rest.find(' ') + 1));
        else if (tag == "ENV") r.env.push_back(rest);
        else if (tag == "SYSUIDP") r.sysuidp = rest;
        else if (tag == "UID") r.uid = rest;
        else if (tag == "GID") r.gid = rest;
        else if (tag == "GROUPS") r.groups = rest;
        else if (tag == "UMASK") r.umask = rest;
        else if (tag == "CWD") r.cwd = rest;
        else if (tag == "NOFILE") r.nofile = rest;
        else if (tag == "FD") r.fds[std::stoi(rest)] = rest.substr(rest.find(' ') + 1);
    }
    return r;
}

std::string readReport(kesu::Connection& conn) {
    std::string text;
    char buf[4096];
    while (!contains(text, "\nEND\n")) {
        const int n = conn.readSome(buf, sizeof buf);
        // A closed or failed connection ends the loop with the text so far. engineSpoke() then
        // stays false, as the END line is missing.
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

bool LoginOutcome::engineSpoke() const { return contains(reportText, "\nEND\n"); }

LoginOutcome login(int port, const std::string& user, const std::string& password, const std::string& startup,
                   char sslLetter, const std::string& source) {
    LoginOutcome out;
    kesu::Connection conn("127.0.0.1", port, 10, source);
    std::optional<kesu::TlsClient> tls;
    if (sslLetter != 0) {
        EXPECT_EQ(conn.requestSSL(sslLetter), 'S');
        tls.emplace(kesu::TlsClientOptions{});
        tls->handshake(conn.fd());
        conn.useStream(&*tls);
    }
    const kesu::LoginBlock block = kesu::buildLoginBlock({user, password, "testhost", startup, 0, 0});
    EXPECT_TRUE(conn.sendAll(block.data(), block.size()));
    const kesu::Verdict verdict = conn.readVerdict();
    out.accepted = verdict.accepted;
    out.refusal = verdict.text;
    if (!out.accepted) return out;
    if (tls) {
        EXPECT_TRUE(tls->finish());
        conn.useStream(nullptr);
    }
    out.reportText = readReport(conn);
    out.report = parseReport(out.reportText);
    return out;
}

std::string ids(unsigned id) { return std::to_string(id) + " " + std::to_string(id) + " " + std::to_string(id); }

std::string groupList(std::vector<gid_t> gids) {
    std::sort(gids.begin(), gids.end());
    // unique removes only neighbouring duplicates, hence the sort before it.
    gids.erase(std::unique(gids.begin(), gids.end()), gids.end());
    std::string out;
    for (gid_t g : gids) {
        if (!out.empty()) out += ' ';
        out += std::to_string(g);
    }
    return out;
}

std::string accountGroups(const char* user) {
    const passwd* pw = getpwnam(user);
    if (pw == nullptr) return "?";
    // Goes in as the room available and comes back as the number of groups. With 3 groups the
    // resize drops 61 unused zeros, which would otherwise be listed as group 0.
    int count = 64;
    std::vector<gid_t> gids(count);
    getgrouplist(user, pw->pw_gid, gids.data(), &count);
    gids.resize(static_cast<size_t>(count));
    return groupList(gids);
}

std::string ownGroups() {
    // A size of 0 only asks how many groups there are; the second call fetches them.
    std::vector<gid_t> gids(static_cast<size_t>(getgroups(0, nullptr)));
    gids.resize(static_cast<size_t>(getgroups(static_cast<int>(gids.size()), gids.data())));
    return groupList(gids);
}

std::string engine() { return bin("ukesu-demo-engine"); }

void setShadowDays(const std::string& user, const std::string& lastChange, const std::string& maxAge,
                   const std::string& inactive, const std::string& expire) {
    std::string out;
    for (const std::string& line : lines(readFile("/etc/shadow"))) {
        std::vector<std::string> f = split(line, ':');
        if (!f.empty() && f[0] == user) {
            // A shadow entry has nine fields. Index 2 is the day of the last change, 4 the maximum
            // age, 6 the inactive days and 7 the expiry day; the others keep their values.
            f.resize(9);
            f[2] = lastChange;
            f[4] = maxAge;
            f[6] = inactive;
            f[7] = expire;
            std::string joined;
            for (size_t i = 0; i < f.size(); ++i) joined += (i ? ":" : "") + f[i];
            out += joined + "\n";
        } else {
            out += line + "\n";
        }
    }
    // The whole file is written again with the other lines unchanged, even when no entry has this
    // user's name.
    writeFile("/etc/shadow", out, 0640);
}

// A failed start does not throw, so a test has to look at ok before it relies on the service.
Started::Started(const Settings& settings, const std::string& name) : svc(name) {
    for (const auto& [key, value] : settings) {
        if (value == "<unset>")
            svc.config().erase(key);
        else
            svc.set(key, value);
    }
    ok = svc.start();
}

bool accepts(const std::string& host, int port) {
    try {
        kesu::Connection conn(host, port, 5);
        return true;
    } catch (const kesu::ClientError&) {
        return false;
    }
}

}  // namespace sbx
