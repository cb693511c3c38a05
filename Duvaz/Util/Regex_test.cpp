/*
 * Runs Regex and the CompiledPattern functions against real patterns: groups of the last match,
 * refused groups and buffers, and patterns that do not compile, which leave a Regex invalid but
 * make CompilePattern throw.
 */
#include "Duvaz/Util/Regex.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Duvaz::Util::Regex;

TEST(UtilRegex, NamedGroupsOfTheLastMatch) {
    Regex regex("^(?<prefix>[a-z]+)-(?<dataset>\\w+)-(?<build>\\w+)$");
    ASSERT_TRUE(regex.IsValid());
    ASSERT_TRUE(regex.Match("WOW-enUS-12abc"));  // caseless
    std::string text;
    ASSERT_TRUE(regex.GetNamedGroup("prefix", &text));
    EXPECT_EQ(text, "WOW");
    ASSERT_TRUE(regex.GetNamedGroup("dataset", &text));
    EXPECT_EQ(text, "enUS");
    int32_t build = -1;
    ASSERT_TRUE(regex.GetNamedGroupInt("build", &build));
    EXPECT_EQ(build, 12);
    EXPECT_FALSE(regex.GetNamedGroup("missing", &text));
    EXPECT_EQ(regex.offsets[0], 0);
    // 3 + 1 + 4 + 1 + 5 characters: the first two offsets span the whole match.
    EXPECT_EQ(regex.offsets[1], 14);

    ASSERT_TRUE(regex.Match("a-b-xyz"));
    ASSERT_TRUE(regex.GetNamedGroupInt("build", &build));
    EXPECT_EQ(build, 0);  // not a number

    // The failed match clears matched, so the "a" captured just before can no longer be read.
    EXPECT_FALSE(regex.Match("no match here"));
    EXPECT_FALSE(regex.GetNamedGroup("prefix", &text)) << "groups belong to the last match only";
}

TEST(UtilRegex, EmptyGroupsAndSmallBuffers) {
    // opt matches no characters here, and an empty group is reported like a missing one.
    Regex regex("^(?<opt>x*)(?<rest>.*)$");
    ASSERT_TRUE(regex.Match("abcdef"));
    std::string text;
    EXPECT_FALSE(regex.GetNamedGroup("opt", &text));
    char small[4];
    EXPECT_FALSE(regex.GetNamedGroupBuffer("rest", small, sizeof(small))) << "does not fit";
    // Six characters and the terminator fit exactly.
    char fits[7];
    ASSERT_TRUE(regex.GetNamedGroupBuffer("rest", fits, sizeof(fits)));
    EXPECT_STREQ(fits, "abcdef");
}

TEST(UtilRegex, BadPatternsNeverMatchAndCompilePatternThrows) {
    Regex bad("(unclosed");
    EXPECT_FALSE(bad.IsValid());
    EXPECT_FALSE(bad.Match("(unclosed"));
    std::string text;
    EXPECT_FALSE(bad.GetNamedGroup("x", &text));

    Duvaz::Util::CompiledPattern record;
    try {
        Duvaz::Util::CompilePattern(&record, "[a-");
        FAIL() << "no exception";
    } catch (const Duvaz::Util::Exception& error) {
        EXPECT_STREQ(error.what(), "Duvaz::Util::Regex - failed to compile regular expression");
    }
    EXPECT_EQ(record.code, nullptr);
    EXPECT_NE(record.errorText[0], '\0');

    // The failed compile left code null, so the record can be used again without a FreePattern.
    Duvaz::Util::CompilePattern(&record, "ab+c");
    size_t start = 0;
    size_t length = 0;
    EXPECT_TRUE(Duvaz::Util::PatternMatches(record, "xxABBBCyy", &start, &length));
    EXPECT_EQ(start, 2u);
    EXPECT_EQ(length, 5u);
    Duvaz::Util::FreePattern(&record);
    EXPECT_EQ(record.code, nullptr);
    // A second FreePattern finds code null and does nothing.
    Duvaz::Util::FreePattern(&record);
}

}  // namespace
