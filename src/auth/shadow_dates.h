// The date rules of a shadow entry, kept apart from the account lookup so they
// can be checked with plain day numbers.
#pragma once

#include <ctime>

enum class ShadowVerdict { Admitted, AccountExpired, PasswordAgedOut };

// Whole days since 1 January 1970 at `now`.
long dayNumber(time_t now);

// `lastChange`, `maxAge`, `inactive` and `expire` are the shadow entry's day
// counts (-1 for "none"; a last change of 0 exempts the password from ageing).
ShadowVerdict checkShadowDates(long today, long lastChange, long maxAge, long inactive, long expire);
