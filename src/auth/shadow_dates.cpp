#include "auth/shadow_dates.h"

long dayNumber(time_t now) { return static_cast<long>(now / 86400); }

ShadowVerdict checkShadowDates(long today, long lastChange, long maxAge, long inactive, long expire) {
    // An account whose expiry day is today may still log in.
    if (expire != -1 && expire < today) return ShadowVerdict::AccountExpired;
    // Without a grace period the password never ages out here.
    const long long lastUsable = static_cast<long long>(lastChange) + maxAge + inactive;
    if (lastUsable < today && maxAge != -1 && inactive != -1 && lastChange != 0) return ShadowVerdict::PasswordAgedOut;
    return ShadowVerdict::Admitted;
}
