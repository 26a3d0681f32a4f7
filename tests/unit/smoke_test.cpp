#include <gtest/gtest.h>

#include "config/propnames.h"

TEST(PropertyTable, HasFiftyEightRows) { EXPECT_EQ(std::size(propNames), 58u); }
