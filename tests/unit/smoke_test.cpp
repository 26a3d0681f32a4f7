/*
 * Pins the row count of propNames, so adding or dropping a row fails here.
 */
#include <gtest/gtest.h>

#include "config/propnames.h"

TEST(PropertyTable, HasFiftyFourRows) { EXPECT_EQ(std::size(propNames), 54u); }
