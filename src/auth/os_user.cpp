// Checking a login against the system's password and shadow databases.
#include <pwd.h>
#include <shadow.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "auth/login_text.h"
#include "auth/password_hash.h"
#include "auth/shadow_dates.h"
#include "daemon/ukesud.h"

namespace {

struct ShadowDates {
    long lastChange = -1;
    long maxAge = -1;
    long inactive = -1;
    long expire = -1;
};

ShadowDates datesOf(const spwd& sp) { return {sp.sp_lstchg, sp.sp_max, sp.sp_inact, sp.sp_expire}; }

}  // namespace

bool CKesuD::authenticateShadowPasswd(tmnet_login_blk& netLogin, CSocket& socket) {
    const std::string user = loginText(netLogin.login_user);
    const std::string password = loginText(netLogin.login_passwd);
    // Until the password is known to match, every refusal reads the same and
    // takes as long, so that nobody can find out which accounts exist.
    const std::string noMatch = "Given password doesn't match account's password";
    const auto refuseUnchecked = [&](const char* reason) {
        pwhash::spendDummyCheck(password, m_accountDummyHash);
        return failAuthentication(noMatch, socket, reason);
    };

    const passwd* pw = getpwnam(user.c_str());
    if (pw == nullptr) return refuseUnchecked("Can't find a password entry for this user name");
    // Copy out of the static record before the next lookup reuses it.
    const uid_t accountUid = pw->pw_uid;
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
        m_log.line() << "pwd and shadow entry found for user " << oneLine(user);
    } else if (stored == "*NP*") {
        // An NIS+ shadow entry is readable only under the account's own identity.
        const uid_t savedEuid = geteuid();
        const bool switched = seteuid(accountUid) == 0;
        const spwd* sp = getspnam(user.c_str());
        if (sp != nullptr) {
            stored = sp->sp_pwdp != nullptr ? sp->sp_pwdp : "";
            dates = datesOf(*sp);
            haveShadow = true;
        }
        if (switched && seteuid(savedEuid) != 0) {
            // Going on under the account's identity would start an engine with
            // the wrong rights; end this connection instead.
            m_log.line() << "ERROR: can't restore the effective user ID after the NIS+ lookup: " << strerror(errno);
            _exit(255);
        }
        if (!haveShadow) return refuseUnchecked("Can't find an NIS+ password entry for this user name");
        m_log.line() << "pwd and NIS+ entry found for user " << oneLine(user);
    }

    if (!pwhash::verifyCryptEvenly(password, stored, m_accountDummyHash)) return failAuthentication(noMatch, socket);

    // Only a client that knows the password learns the state of the account.
    if (haveShadow) {
        switch (checkShadowDates(dayNumber(time(nullptr)), dates.lastChange, dates.maxAge, dates.inactive,
                                 dates.expire)) {
            case ShadowVerdict::AccountExpired:
                return failAuthentication("Password expired (account expired)", socket);
            case ShadowVerdict::PasswordAgedOut:
                return failAuthentication("Password expired (failed to change password", socket);
            case ShadowVerdict::PasswordPastMaxAge:
                return failAuthentication("Password expired (past its maximum age)", socket);
            case ShadowVerdict::PasswordMustChange:
                return failAuthentication("Password expired (must be changed)", socket);
            case ShadowVerdict::Admitted:
                break;
        }
    }

    m_childUid = accountUid;
    m_childUidKnown = true;
    return succeedAuthentication(socket);
}

void CKesuD::chooseAccountDummyHash() {
    // Bounded, so that a large directory service cannot hold up the start.
    constexpr int kMostEntries = 1000;
    pwhash::DummyPicker picker;
    setspent();
    int seen = 0;
    for (const spwd* sp = getspent(); sp != nullptr && seen < kMostEntries; sp = getspent(), ++seen)
        if (sp->sp_pwdp != nullptr) picker.add(sp->sp_pwdp);
    endspent();
    m_accountDummyHash = picker.setting();
}
