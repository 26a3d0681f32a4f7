// The property table: every row whole, no name given twice, and every default one the service reads as it is.
#include <gtest/gtest.h>

#include <string>

#include "config/propnames.h"
#include "config/strict_check.h"
#include "config/typed_values.h"
#include "util/text.h"

TEST(PropertyTable, RowsAreWholeAndDistinct) {
    for (size_t i = 0; i < propCount; ++i) {
        const propDescription& row = propNames[i];
        SCOPED_TRACE(row.propName != nullptr ? row.propName : "(null)");
        ASSERT_NE(row.propName, nullptr);
        ASSERT_NE(row.propDefault, nullptr);
        ASSERT_NE(row.propDesc, nullptr);
        EXPECT_FALSE(std::string(row.propName).empty());
        EXPECT_FALSE(std::string(row.propDesc).empty());
        for (size_t j = i + 1; j < propCount; ++j) {
            EXPECT_FALSE(icmp(row.propName, propNames[j].propName)) << propNames[j].propName;
            if (row.propCommandLineName != nullptr && propNames[j].propCommandLineName != nullptr) {
                EXPECT_FALSE(icmp(row.propCommandLineName, propNames[j].propCommandLineName));
            }
        }
        EXPECT_EQ(propertyRow(row.propName), &row);
        EXPECT_STREQ(propertyDefault(row.propName), row.propDefault);
    }
    EXPECT_EQ(propertyRow("NoSuchProperty"), nullptr);
    EXPECT_STREQ(propertyDefault("NoSuchProperty"), "");
}

// A yes/no property whose default were of no form would read as false whatever the table meant.
TEST(PropertyTable, EveryYesNoDefaultIsTrueOrFalse) {
    for (const char* key : booleanProperties()) {
        SCOPED_TRACE(key);
        const propDescription* row = propertyRow(key);
        if (row == nullptr) continue;  // ServiceDisableODBC has no row: false
        const auto value = parseBool(row->propDefault);
        ASSERT_TRUE(value.has_value());
        EXPECT_TRUE(row->propDefault == std::string(*value ? "true" : "false"));
    }
}
