/*
 * Fails whenever the property table gains or loses a row.
 */
#include <gtest/gtest.h>

#include "config/propnames.h"

TEST(PropertyTable, HasSixtyRows) { EXPECT_EQ(std::size(propNames), 60u); }
