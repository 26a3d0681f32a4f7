#include <gtest/gtest.h>

#include "config/propnames.h"

TEST(PropertyTable, HasFortyThreeRows) { EXPECT_EQ(std::size(propNames), 43u); }
