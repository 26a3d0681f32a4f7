// The registry of installed handlers, which the engine's clone resets from.
#include "util/signal_handlers.h"

#include <gtest/gtest.h>

namespace {

void ignoreIt(int) {}

bool handled(int number) { return sigismember(&signals::withHandlers(), number) == 1; }

}  // namespace

TEST(SignalHandlers, TheRegistryFollowsEveryChange) {
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGUSR2, nullptr, &before), 0);

    struct sigaction previous {};
    signals::install(SIGUSR2, ignoreIt, 0, &previous);
    EXPECT_TRUE(handled(SIGUSR2));
    struct sigaction now {};
    ASSERT_EQ(sigaction(SIGUSR2, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, ignoreIt);

    // Ignored or default: nothing for the clone to reset.
    signals::install(SIGUSR2, SIG_IGN, 0);
    EXPECT_FALSE(handled(SIGUSR2));
    signals::install(SIGUSR2, ignoreIt, SA_RESTART);
    EXPECT_TRUE(handled(SIGUSR2));
    signals::install(SIGUSR2, SIG_DFL, 0);
    EXPECT_FALSE(handled(SIGUSR2));

    // Putting back what install returned puts back its place in the registry.
    signals::install(SIGUSR2, ignoreIt, 0);
    struct sigaction handler {};
    signals::install(SIGUSR2, SIG_DFL, 0, &handler);
    signals::restore(SIGUSR2, handler);
    EXPECT_TRUE(handled(SIGUSR2));
    signals::restore(SIGUSR2, previous);
    EXPECT_EQ(handled(SIGUSR2), previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN);
    EXPECT_FALSE(handled(SIGUSR1)) << "untouched signals stay out";
    ASSERT_EQ(sigaction(SIGUSR2, &before, nullptr), 0);
}
