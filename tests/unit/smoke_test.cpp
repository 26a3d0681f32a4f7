#include <gtest/gtest.h>

#include "config/propnames.h"

TEST(PropertyTable, HasFortySixRows) { EXPECT_EQ(std::size(propNames), 46u); }
