// Choosing the authentication method for a login, and the method that leaves
// the check to the engine.
#include "auth/authenticate.h"

#include <unistd.h>

#include "config/settings.h"
#include "ukesu/engine_interface.h"
#include "util/login_path.h"

AuthSettings authSettingsFrom(const CKesuDConfig& config) {
    AuthSettings settings;
    const AuthMethodValue method = authMethodFrom(config);
    settings.method = method.kind;
    settings.passwordFile = method.passwordFile;
    settings.pamService = method.pamService;
    settings.serviceOwner = getuid();
    return settings;
}

LOGIN_PATH const char* methodName(AuthSettings::Method method) { return authMethodName(method); }

LOGIN_PATH AuthVerdict authenticate(const AuthSettings& settings, const tmnet_login_blk& login, std::string_view clientHost) {
    switch (settings.method) {
        case AuthSettings::Method::HtUser: return authenticateHTPasswd(settings, login);
        case AuthSettings::Method::KesuUser: return authenticateKesu(login);
        case AuthSettings::Method::Pam: return authenticatePam(settings, login, std::string(clientHost));
        case AuthSettings::Method::OsUser: break;
    }
    return authenticateShadowPasswd(settings, login);
}

LOGIN_PATH AuthVerdict AuthVerdict::accept(std::optional<Account> account) {
    AuthVerdict verdict;
    verdict.outcome = Outcome::Accepted;
    verdict.account = std::move(account);
    return verdict;
}

AuthVerdict AuthVerdict::refuse(const std::string& reply, const std::string& logLine) {
    AuthVerdict verdict;
    verdict.outcome = Outcome::Refused;
    verdict.reply = reply;
    verdict.logLines.push_back(logLine.empty() ? reply : logLine);
    return verdict;
}

LOGIN_PATH AuthVerdict authenticateKesu(const tmnet_login_blk& login) {
    // The engine tells a service-checked login from a typed password by the
    // launch marker, so a typed password must never be able to pose as one.
    const std::string_view password = loginView(login.login_passwd);
    if (password.substr(0, kLaunchMarker.size()) == kLaunchMarker)
        return AuthVerdict::refuse("Password may not begin with control characters");
    return AuthVerdict::accept();
}
