// The engine's argument vector and environment, and their lines in the service log.
#include <unistd.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "auth/login_text.h"
#include "config/helpers.h"
#include "daemon/ukesud.h"
#include "engine/launch_marker.h"

namespace {

// The lists handed to execve must stay valid until the process image is
// replaced; they are kept here for the rest of the process's life.
char* keep(std::string text) {
    static std::deque<std::string> kept;
    kept.push_back(std::move(text));
    return kept.back().data();
}

char** keep(std::vector<char*> pointers) {
    static std::deque<std::vector<char*>> kept;
    kept.push_back(std::move(pointers));
    return kept.back().data();
}

}  // namespace

void CKesuD::getPassword(std::string& result, tmnet_login_blk& netLogin) {
    if (icmp(m_configInfo["AuthenticationMethod"], "Kesu-User")) {
        result = loginText(netLogin.login_passwd);
        return;
    }
    result.assign(kLaunchMarker);
    result += std::to_string(getpid());
}

char** CKesuD::createEnv(const std::string& userID, const std::string& password, eSSLRequest sslType) {
    propType& environment = m_configInfo.m_environment;
    environment["$SYSUID"] = userID;
    environment["$SYSUIDP"] = password;
    environment["$SSL_TYPE"].assign(1, sslType == SSL_REQUIRE_SSL ? 'S' : 'P');

    std::vector<char*> entries;
    entries.reserve(environment.size() + 1);
    m_log.write("Environment");
    for (const auto& [name, value] : environment) {
        entries.push_back(keep(name + "=" + value));
        if (!name.empty() && name[0] == 'x') continue;
        // The password, or the launch marker, never reaches the log.
        if (icmp(name, "$SYSUIDP"))
            m_log.line() << '\t' << oneLine(name);
        else
            m_log.line() << '\t' << oneLine(name) << '=' << oneLine(value);
    }
    entries.push_back(nullptr);
    return keep(std::move(entries));
}

void CKesuD::createArgIfNotBlank(std::vector<char*>& args, const char* name, const char* value, size_t len) {
    while (len > 0 && (value[len - 1] == ' ' || value[len - 1] == '\0')) --len;
    if (len == 0) return;
    std::string arg = "-";
    arg += name;
    arg += '=';
    arg.append(value, strnlen(value, len));
    args.push_back(keep(std::move(arg)));
}

char** CKesuD::createArgs(std::vector<char*>& args, tmnet_login_blk& netLogin, SOCKET engineSocket) {
    args.push_back(keep(m_configInfo["KesuExecutable"]));
    args.push_back(keep("-f=" + std::to_string(engineSocket)));

    static constexpr struct {
        const char* key;
        const char* prefix;
    } kConfigured[] = {
        {"KesuApplication", "-ap="},
        {"KesuDatabase", "-db="},
        {"KesuProcessType", "-type="},
        {"KesuProcessName", "-proc="},
    };
    for (const auto& item : kConfigured) {
        const std::string value = m_configInfo[item.key];
        if (!value.empty()) args.push_back(keep(item.prefix + value));
    }

    const char* startup = netLogin.login_startup;
    if (std::memcmp(startup, "-fms_server", 11) == 0) {
        args.push_back(keep("-fms_server"));
    } else if (std::memcmp(startup, "-odbc_server", 12) == 0) {
        args.push_back(keep("-odbc_server"));
    } else if (!icmp(m_configInfo["ServiceEnableCmds"], "false")) {
        createArgIfNotBlank(args, "ap", startup, 3);
        createArgIfNotBlank(args, "db", startup + 3, 3);
        createArgIfNotBlank(args, "type", startup + 6, 10);
        createArgIfNotBlank(args, "process", startup + 16, 30);
    }
    args.push_back(nullptr);

    for (const char* arg : args) {
        if (arg != nullptr)
            m_log.line() << '"' << oneLine(arg) << '"';
        else
            m_log.write("<null>");
    }
    return args.data();
}
