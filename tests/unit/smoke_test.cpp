#include <gtest/gtest.h>

#include "config/propnames.h"

TEST(PropertyTable, HasFortyEightRows) { EXPECT_EQ(std::size(propNames), 48u); }
