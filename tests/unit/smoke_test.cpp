#include <gtest/gtest.h>

#include "config/propnames.h"

TEST(PropertyTable, HasFortyFourRows) { EXPECT_EQ(std::size(propNames), 44u); }
