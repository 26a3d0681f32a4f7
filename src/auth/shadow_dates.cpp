#include "auth/shadow_dates.h"

long dayNumber(time_t now) { return static_cast<long>(now / 86400); }

ShadowVerdict checkShadowDates(long today, long lastChange, long maxAge, long inactive, long expire) {
    // An account whose expiry day is today may still log in.
    if (expire != -1 && expire < today) return ShadowVerdict::AccountExpired;
    if (lastChange == 0) return ShadowVerdict::PasswordMustChange;
    // An empty last-change field turns password ageing off for the account.
    if (lastChange == -1 || maxAge == -1) return ShadowVerdict::Admitted;
    // The last day of the maximum age still admits the password.
    const long long lastValid = static_cast<long long>(lastChange) + maxAge;
    if (lastValid >= today) return ShadowVerdict::Admitted;
    if (inactive != -1 && lastValid + inactive < today) return ShadowVerdict::PasswordAgedOut;
    return ShadowVerdict::PasswordPastMaxAge;
}
