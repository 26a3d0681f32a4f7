// Checking a login against the system's password and shadow databases.
#include <pwd.h>
#include <shadow.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "auth/authenticate.h"
#include "auth/password_hash.h"
#include "auth/shadow_dates.h"
#include "util/service_log.h"

namespace {

struct ShadowDates {
    long lastChange = -1;
    long maxAge = -1;
    long inactive = -1;
    long expire = -1;
};

ShadowDates datesOf(const spwd& sp) { return {sp.sp_lstchg, sp.sp_max, sp.sp_inact, sp.sp_expire}; }

}  // namespace

AuthVerdict authenticateShadowPasswd(const AuthSettings& settings, const tmnet_login_blk& login) {
    const std::string user = loginText(login.login_user);
    const std::string password = loginText(login.login_passwd);
    // Until the password is known to match, every refusal reads the same and
    // takes as long, so that nobody can find out which accounts exist.
    const std::string noMatch = accountText::kNoMatch;
    std::vector<std::string> found;  // what the lookup found, for the service log
    const auto refused = [&](const std::string& reply, const std::string& logLine = {}) {
        AuthVerdict verdict = AuthVerdict::refuse(reply, logLine);
        verdict.logLines.insert(verdict.logLines.begin(), found.begin(), found.end());
        return verdict;
    };
    const auto refuseUnchecked = [&](const char* reason) {
        pwhash::spendDummyCheck(password, settings.accountDummyHash);
        return refused(noMatch, reason);
    };

    const passwd* pw = getpwnam(user.c_str());
    if (pw == nullptr) return refuseUnchecked("Can't find a password entry for this user name");
    // Copy out of the static record before the next lookup reuses it.
    Account account{pw->pw_uid, pw->pw_gid, pw->pw_name != nullptr ? pw->pw_name : ""};
    std::string stored = pw->pw_passwd != nullptr ? pw->pw_passwd : "";

    bool haveShadow = false;
    ShadowDates dates;
    if (stored == "x") {
        setspent();
        const spwd* sp = getspnam(user.c_str());
        if (sp != nullptr) {
            stored = sp->sp_pwdp != nullptr ? sp->sp_pwdp : "";
            dates = datesOf(*sp);
            haveShadow = true;
        }
        endspent();
        if (!haveShadow) return refuseUnchecked("Can't find a shadow password entry for this user name");
        found.push_back("pwd and shadow entry found for user " + oneLine(user));
    } else if (stored == "*NP*") {
        // An NIS+ shadow entry is readable only under the account's own identity.
        const uid_t savedEuid = geteuid();
        const bool switched = seteuid(account.uid) == 0;
        const spwd* sp = getspnam(user.c_str());
        if (sp != nullptr) {
            stored = sp->sp_pwdp != nullptr ? sp->sp_pwdp : "";
            dates = datesOf(*sp);
            haveShadow = true;
        }
        if (switched && seteuid(savedEuid) != 0) {
            const int err = errno;
            // Going on under the account's identity would start an engine with
            // the wrong rights: the connection ends here.
            AuthVerdict verdict;
            verdict.outcome = AuthVerdict::Outcome::Abandoned;
            verdict.logLines.push_back(std::string("ERROR: can't restore the effective user ID after the NIS+ lookup: ") +
                                       std::strerror(err));
            return verdict;
        }
        if (!haveShadow) return refuseUnchecked("Can't find an NIS+ password entry for this user name");
        found.push_back("pwd and NIS+ entry found for user " + oneLine(user));
    }

    if (!pwhash::verifyCryptEvenly(password, stored, settings.accountDummyHash)) return refused(noMatch);

    // Only a client that knows the password learns the state of the account.
    if (haveShadow) {
        switch (checkShadowDates(dayNumber(time(nullptr)), dates.lastChange, dates.maxAge, dates.inactive,
                                 dates.expire)) {
            case ShadowVerdict::AccountExpired: return refused(accountText::kAccountExpired);
            case ShadowVerdict::PasswordAgedOut: return refused(accountText::kAgedOut);
            case ShadowVerdict::PasswordPastMaxAge: return refused(accountText::kPastMaxAge);
            case ShadowVerdict::PasswordMustChange: return refused(accountText::kMustChange);
            case ShadowVerdict::Admitted: break;
        }
    }

    AuthVerdict verdict = AuthVerdict::accept(std::move(account));
    verdict.logLines = std::move(found);
    return verdict;
}

std::string chooseAccountDummyHash() {
    // Bounded, so that a large directory service cannot hold up the start.
    constexpr int kMostEntries = 1000;
    pwhash::DummyPicker picker;
    setspent();
    int seen = 0;
    for (const spwd* sp = getspent(); sp != nullptr && seen < kMostEntries; sp = getspent(), ++seen)
        if (sp->sp_pwdp != nullptr) picker.add(sp->sp_pwdp);
    endspent();
    return std::string(picker.setting());
}
