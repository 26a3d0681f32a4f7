/*
 * Checks the date arithmetic behind shadow account limits: seconds become whole day numbers, and
 * today's day with four shadow fields becomes one verdict. The table fixes today at day 20000 and
 * writes most other dates relative to it, so many rows sit on or right beside a boundary. In these
 * rows -1 stands for a field without a value, and account expiry takes precedence over the
 * password verdicts.
 */
#include "auth/shadow_dates.h"

#include <gtest/gtest.h>

namespace {

TEST(ShadowDates, DayNumberTruncates) {
    EXPECT_EQ(dayNumber(0), 0);
    EXPECT_EQ(dayNumber(86399), 0);
    EXPECT_EQ(dayNumber(86400), 1);
    // Five seconds into day 20000: 1728000005 / 86400 drops the remainder of 5.
    EXPECT_EQ(dayNumber(20000L * 86400 + 5), 20000);
}

// Both password limits are inclusive. With a maximum of 90 and a grace of 10, a change 100 days
// ago is still PasswordPastMaxAge, since 100 = 90 + 10, while 101 days gives PasswordAgedOut. A
// grace of -1 never runs out, even at 1000 days. A last change of 0 demands a new password
// whatever the maximum; -1 turns ageing off but leaves expiry in force.
TEST(ShadowDates, ExpiryAndAgeing) {
    constexpr long today = 20000;
    const struct {
        const char* name;
        long lastChange, maxAge, inactive, expire;
        ShadowVerdict verdict;
    } cases[] = {
        {"no limits", 19000, -1, -1, -1, ShadowVerdict::Admitted},
        {"expires today", 19000, -1, -1, today, ShadowVerdict::Admitted},
        {"expired yesterday", 19000, -1, -1, today - 1, ShadowVerdict::AccountExpired},
        {"expires tomorrow", 19000, -1, -1, today + 1, ShadowVerdict::Admitted},
        {"expire day 0 is long past", 19000, -1, -1, 0, ShadowVerdict::AccountExpired},
        {"aged out past grace", today - 100, 90, 5, -1, ShadowVerdict::PasswordAgedOut},
        {"within grace: this service cannot take the new password", today - 100, 90, 20, -1,
         ShadowVerdict::PasswordPastMaxAge},
        {"last grace day", today - 100, 90, 10, -1, ShadowVerdict::PasswordPastMaxAge},
        {"one day past grace", today - 101, 90, 10, -1, ShadowVerdict::PasswordAgedOut},
        {"past the maximum without a grace period", today - 1000, 90, -1, -1, ShadowVerdict::PasswordPastMaxAge},
        {"one day past the maximum", today - 91, 90, -1, -1, ShadowVerdict::PasswordPastMaxAge},
        {"last day of the maximum", today - 90, 90, -1, -1, ShadowVerdict::Admitted},
        {"no maximum never ages out", today - 1000, -1, 5, -1, ShadowVerdict::Admitted},
        {"empty last change turns ageing off", -1, 90, 5, -1, ShadowVerdict::Admitted},
        {"empty last change still expires", -1, 90, 5, today - 1, ShadowVerdict::AccountExpired},
        {"last change 0 must be changed", 0, 90, 5, -1, ShadowVerdict::PasswordMustChange},
        {"last change 0 without a maximum must be changed", 0, -1, -1, -1, ShadowVerdict::PasswordMustChange},
        {"zero max and grace, changed yesterday", today - 1, 0, 0, -1, ShadowVerdict::PasswordAgedOut},
        {"zero max and grace, changed today", today, 0, 0, -1, ShadowVerdict::Admitted},
        {"expiry checked before ageing", today - 100, 90, 5, today - 1, ShadowVerdict::AccountExpired},
        {"expiry checked before the change demand", 0, -1, -1, today - 1, ShadowVerdict::AccountExpired},
    };
    for (const auto& c : cases)
        EXPECT_EQ(checkShadowDates(today, c.lastChange, c.maxAge, c.inactive, c.expire), c.verdict) << c.name;
}

}  // namespace
