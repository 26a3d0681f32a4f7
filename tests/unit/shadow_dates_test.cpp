#include "auth/shadow_dates.h"

#include <gtest/gtest.h>

namespace {

TEST(ShadowDates, DayNumberTruncates) {
    EXPECT_EQ(dayNumber(0), 0);
    EXPECT_EQ(dayNumber(86399), 0);
    EXPECT_EQ(dayNumber(86400), 1);
    EXPECT_EQ(dayNumber(20000L * 86400 + 5), 20000);
}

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
        {"within grace", today - 100, 90, 20, -1, ShadowVerdict::Admitted},
        {"last grace day", today - 100, 90, 10, -1, ShadowVerdict::Admitted},
        {"one day past grace", today - 101, 90, 10, -1, ShadowVerdict::PasswordAgedOut},
        {"no grace period never ages out", today - 1000, 90, -1, -1, ShadowVerdict::Admitted},
        {"no maximum never ages out", today - 1000, -1, 5, -1, ShadowVerdict::Admitted},
        {"last change 0 never ages out", 0, 90, 5, -1, ShadowVerdict::Admitted},
        {"zero max and grace, changed yesterday", today - 1, 0, 0, -1, ShadowVerdict::PasswordAgedOut},
        {"zero max and grace, changed today", today, 0, 0, -1, ShadowVerdict::Admitted},
        {"expiry checked before ageing", today - 100, 90, 5, today - 1, ShadowVerdict::AccountExpired},
    };
    for (const auto& c : cases)
        EXPECT_EQ(checkShadowDates(today, c.lastChange, c.maxAge, c.inactive, c.expire), c.verdict) << c.name;
}

}  // namespace
