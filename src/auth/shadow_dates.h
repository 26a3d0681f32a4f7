// The date rules of a shadow entry, kept apart from the account lookup so they
// can be checked with plain day numbers.
#pragma once

#include <ctime>

enum class ShadowVerdict {
    Admitted,
    AccountExpired,      // the account's expiry day has passed
    PasswordMustChange,  // last change day 0: the administrator wants a new password first
    PasswordAgedOut,     // past the maximum age and the inactivity period after it
    PasswordPastMaxAge,  // past the maximum age, with no or some inactivity period left
};

// Whole days since 1 January 1970 at `now`.
long dayNumber(time_t now);

// `lastChange`, `maxAge`, `inactive` and `expire` are the shadow entry's day
// counts (-1 for "none"). This service cannot change a password, so a password
// that must be changed is refused, as is one past its maximum age even when an
// inactivity period would still let its owner change it elsewhere.
ShadowVerdict checkShadowDates(long today, long lastChange, long maxAge, long inactive, long expire);
