#include <gtest/gtest.h>

#include "config/propnames.h"

TEST(PropertyTable, HasFiftySixRows) { EXPECT_EQ(std::size(propNames), 56u); }
