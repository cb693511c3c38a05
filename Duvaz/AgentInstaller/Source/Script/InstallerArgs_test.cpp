/*
 * Checks what the argument table keeps for repeated and single numbers, what Clear removes and
 * which numbers are refused. The table is shared by the whole process, so the fixture empties it
 * before and after each test.
 */
#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"

#include <gtest/gtest.h>

namespace {

class InstallerArgsTest : public testing::Test {
protected:
    void SetUp() override { InstallerArgs::Clear(); }
    void TearDown() override { InstallerArgs::Clear(); }
};

TEST_F(InstallerArgsTest, ClearEmptiesEveryNumberAndTheList) {
    for (int number = 0; number < InstallerArgs::kCount; ++number) {
        InstallerArgs::Set("value", number);
    }
    InstallerArgs::Clear();
    for (int number = 0; number < InstallerArgs::kCount; ++number) {
        EXPECT_STREQ(InstallerArgs::Get(number), "") << number;
    }
    EXPECT_TRUE(InstallerArgs::GetRepeatedValues().empty());
}

TEST_F(InstallerArgsTest, RepeatedAndSingleArguments) {
    struct Step {
        const char* text;
        int number;
    };
    // Number 20 collects "a", "b", "b" in order, duplicate included, while Get returns its last
    // value. Number 14 keeps just the last one. 0 and 43 are the two ends of the range.
    const Step steps[] = {{"a", 20}, {"b", 20}, {"b", 20}, {"first", 14}, {"last", 14}, {"x", 43}, {"y", 0}};
    for (const Step& step : steps) {
        InstallerArgs::Set(step.text, step.number);
    }
    EXPECT_STREQ(InstallerArgs::Get(20), "b");
    EXPECT_EQ(InstallerArgs::GetRepeatedValues(), (std::vector<std::string>{"a", "b", "b"}));
    EXPECT_STREQ(InstallerArgs::Get(14), "last");
    EXPECT_STREQ(InstallerArgs::Get(43), "x");
    EXPECT_STREQ(InstallerArgs::Get(0), "y");
    // A null text replaces "last" with an empty string.
    InstallerArgs::Set(nullptr, 14);
    EXPECT_STREQ(InstallerArgs::Get(14), "");
}

TEST_F(InstallerArgsTest, NumbersOutsideTheTableAreRefused) {
    // 44 is the first number past the end.
    for (int number : {-1, 44, 45, 1000, -1000}) {
        InstallerArgs::Set("outside", number);
        EXPECT_STREQ(InstallerArgs::Get(number), "") << number;
    }
    // Shows that no refused value landed in a valid slot.
    for (int number = 0; number < InstallerArgs::kCount; ++number) {
        EXPECT_STREQ(InstallerArgs::Get(number), "") << number;
    }
    EXPECT_TRUE(InstallerArgs::GetRepeatedValues().empty());
}

}  // namespace
