#include "Duvaz/Version/VersionNumber.h"

#include <gtest/gtest.h>

#include <map>

#include "Duvaz/Version/VersionTestSupport.h"

namespace Version {
namespace {

// The registry emulation's files of every test of this program stay in a private folder.
::testing::Environment* const g_preferences = ::testing::AddGlobalTestEnvironment(new Testing::PreferenceFolders);

TEST(VersionNumberTest, ParsesAsTheFourNumberFormatReads) {
    const struct {
        const char* text;
        const char* value;
    } cases[] = {
        {"1.2.3.4", "1.2.3.4"},
        {"1.2.3", "-1.-1.-1.-1"},
        {"1.2.3.-4", "-1.-1.-1.-1"},
        {" 1.2.3.4 beta", "1.2.3.4"},
        {"", "-1.-1.-1.-1"},
        {"1.2.3.4.5", "1.2.3.4"},
        {"10.0.2.452", "10.0.2.452"},
        {"0.0.0.0", "0.0.0.0"},
        {"1. 2.3.4", "1.2.3.4"},  // each number may follow blanks
        {"1 .2.3.4", "-1.-1.-1.-1"},
        {"a.2.3.4", "-1.-1.-1.-1"},
        {"99999999999.1.2.3", "-1.-1.-1.-1"},  // outside 32 bits ends the scan
        {"+1.2.3.4", "1.2.3.4"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VersionNumber::Parse(c.text).ToString(), c.value) << '"' << c.text << '"';
    }
    EXPECT_EQ(VersionNumber::Parse(static_cast<const char*>(nullptr)), VersionNumber::Unset);
    EXPECT_EQ(VersionNumber().ToString(), "-1.-1.-1.-1");
    EXPECT_FALSE(VersionNumber().IsValid());
    EXPECT_FALSE(VersionNumber(1, 2, -3, 4).IsValid());
    EXPECT_TRUE(VersionNumber(0, 0, 0, 0).IsValid());
}

TEST(VersionNumberTest, ComparesPartByPartAsSignedNumbers) {
    const struct {
        VersionNumber a, b;
        int order;
    } cases[] = {
        {{1, 2, 3, 4}, {1, 10, 0, 0}, -1},  // numbers, not texts
        {{2, 0, 0, 0}, {1, 99, 99, 99}, 1},
        {{1, 2, 3, 4}, {1, 2, 3, 4}, 0},
        {{1, 2, 3, 4}, {1, 2, 3, 5}, -1},
        {VersionNumber::Unset, {0, 0, 0, 0}, -1},
        {{0, 0, 0, 0}, VersionNumber::Unset, 1},
        {{-5, 9, 9, 9}, {-1, 0, 0, 0}, -1},
    };
    for (const auto& c : cases) {
        const std::string pair = c.a.ToString() + " vs " + c.b.ToString();
        EXPECT_EQ(VersionNumber::Compare(c.a, c.b), c.order) << pair;
        EXPECT_EQ(VersionNumber::Equals(c.a, c.b), c.order == 0) << pair;
        EXPECT_EQ(VersionNumber::NotEquals(c.a, c.b), c.order != 0) << pair;
        EXPECT_EQ(VersionNumber::Less(c.a, c.b), c.order < 0) << pair;
        EXPECT_EQ(VersionNumber::Greater(c.a, c.b), c.order > 0) << pair;
        EXPECT_EQ(VersionNumber::LessOrEqual(c.a, c.b), c.order <= 0) << pair;
        EXPECT_EQ(VersionNumber::GreaterOrEqual(c.a, c.b), c.order >= 0) << pair;
        EXPECT_EQ(c.a < c.b, c.order < 0) << pair;
    }
}

TEST(VersionNumberTest, PartsInAndOut) {
    const int32_t in[4] = {7, 6, 5, 4};
    VersionNumber value(in);
    EXPECT_EQ(value.ToString(), "7.6.5.4");
    int32_t out[4] = {};
    EXPECT_EQ(value.GetParts(out), out);
    EXPECT_EQ(std::vector<int32_t>(out, out + 4), std::vector<int32_t>({7, 6, 5, 4}));
    EXPECT_EQ(value.GetParts(nullptr), nullptr);
    value.Part(2) = 42;
    EXPECT_EQ(value.revision, 42);
    EXPECT_EQ(static_cast<const VersionNumber&>(value).Part(0), 7);
    value.Fill(3);
    EXPECT_EQ(value.ToString(), "3.3.3.3");
    value.SetParts(in);
    EXPECT_EQ(value, VersionNumber(7, 6, 5, 4));
}

TEST(FourCharCodeTest, TextsAndPackedValues) {
    EXPECT_EQ(FourCharCode::FromString("ABCDEF").ToString(), "ABCD");
    const FourCharCode empty = FourCharCode::FromString("");
    EXPECT_EQ(empty.ToString(), "");
    EXPECT_EQ(empty.ToUInt32(), 0u);
    EXPECT_EQ(FourCharCode::FromString(static_cast<const char*>(nullptr)).ToUInt32(), 0u);
    EXPECT_EQ(FourCharCode::FromString("RoA").ToUInt32(), 0x526F4100u);
    EXPECT_EQ(FourCharCode::FromString("enUS").ToUInt32(), 0x656E5553u);
    const char roa[4] = {'R', 'o', 'A', '\0'};
    EXPECT_EQ(FourCharCode::FromChars(roa).ToString(), "RoA");
    const char gap[4] = {'R', '\0', 'A', 'B'};
    const FourCharCode gapped = FourCharCode::FromChars(gap);
    EXPECT_EQ(gapped.ToString(), "RAB");  // the zero keeps its place in the packed value
    EXPECT_EQ(gapped.ToUInt32(), 0x52004142u);

    FourCharCode copy;
    copy.Assign(FourCharCode::FromString("GL2B"));
    EXPECT_TRUE(FourCharCode::Equals(copy, FourCharCode::FromString("GL2B")));
    EXPECT_FALSE(FourCharCode::Equals(copy, FourCharCode::FromString("GL2")));
}

// Each byte is taken as signed: a byte above 127 sets every bit above its own position. The packing's
// source is compiled with plain char unsigned, so these values hold whatever the compiler's char is.
TEST(FourCharCodeTest, BytesAbove127PackAsSignedBytes) {
    const struct {
        char chars[4];
        uint32_t packed;
    } cases[] = {
        {{'\x80', 0, 0, 0}, 0x80000000u},
        {{0, 0, 0, '\xC1'}, 0xFFFFFFC1u},
        {{0, 0, '\x80', 0}, 0xFFFF8000u},
        {{'A', '\xFF', 'B', 'C'}, 0xFFFF4243u},
        {{'\x7F', '\x7F', '\x7F', '\x7F'}, 0x7F7F7F7Fu},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FourCharCode::FromChars(c.chars).ToUInt32(), c.packed) << std::hex << c.packed;
    }
    // Unsigned order of the packed values: a code starting with a byte above 127 sorts last.
    const char high[4] = {'\x80', 0, 0, 0};
    EXPECT_TRUE(FourCharCode::Less(FourCharCode::FromString("zzzz"), FourCharCode::FromChars(high)));
}

TEST(FourCharCodeTest, EqualsTextEndsWhereTheCodeEnds) {
    const struct {
        const char* code;
        const char* text;
        bool equal;
    } cases[] = {
        {"GL2", "GL2", true},   {"GL2", "GL2B", true},  // the code ends before the text does
        {"RoAT", "RoA", false}, {"RoA", "RoAT", true},  {"GL2B", "GL2BX", false},  // five characters
        {"", "", true},         {"", "abcd", true},     {"", "abcde", false},     {"enUS", "enUS", true},
        {"enUS", "enus", false}, {"M3", "M", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FourCharCode::EqualsText(FourCharCode::FromString(c.code), c.text), c.equal)
            << c.code << " / " << c.text;
    }
    EXPECT_TRUE(FourCharCode::EqualsText(FourCharCode(), nullptr));
}

TEST(ComponentKeyTest, OrdersByProgramThenComponent) {
    const auto record = [](const char* program, const char* component, const char* version = "1") {
        return ComponentRecord(FourCharCode::FromString(program), FourCharCode::FromString(component), "somewhere",
                               version);
    };
    // Upper-case letters pack to smaller values.
    EXPECT_TRUE(ComponentKey::Less(record("GL2", "Mac"), record("GL2", "base")));
    EXPECT_FALSE(ComponentKey::Less(record("GL2", "base"), record("GL2", "Mac")));
    EXPECT_TRUE(ComponentKey::Less(record("GL2", "zzzz"), record("RoA", "Game")));
    EXPECT_FALSE(ComponentKey::Less(record("RoA", "Game", "1"), record("RoA", "Game", "2")));

    // A map keeps one entry per pair, whatever the location and version.
    std::map<ComponentRecord, std::string, ComponentKey> answers;
    answers[record("RoA", "enUS", "1")] = "a";
    answers[record("RoA", "enUS", "2")] = "b";
    answers[record("GL2", "1Plr")] = "c";
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers.begin()->first.program.ToString(), "GL2");
    EXPECT_EQ(answers.rbegin()->second, "b");

    ComponentRecord copy;
    copy.Assign(record("Tool", "Mac", "7"));
    EXPECT_EQ(copy.location, "somewhere");
    EXPECT_EQ(copy.version, "7");
}

TEST(MatchTwoNumbersTest, TakesTheGroupsThatMatched) {
    int32_t first = -7;
    int32_t second = -7;
    EXPECT_TRUE(MatchTwoNumbers("^a-(\\d+)-(\\d+)$", "A-12-34", &first, &second));  // caseless
    EXPECT_EQ(first, 12);
    EXPECT_EQ(second, 34);

    first = second = -7;
    EXPECT_FALSE(MatchTwoNumbers("^a-(\\d+)-(\\d+)$", "b-12-34", &first, &second));
    EXPECT_EQ(first, -7);
    EXPECT_EQ(second, -7);
    EXPECT_FALSE(MatchTwoNumbers("^a-(\\d+", "a-12", &first, &second));  // does not compile
    EXPECT_EQ(first, -7);

    // A group that took no part leaves its output alone.
    EXPECT_TRUE(MatchTwoNumbers("^(\\d+)-?(\\d+)?$", "120", &first, &second));
    EXPECT_EQ(first, 120);
    EXPECT_EQ(second, -7);
    EXPECT_TRUE(MatchTwoNumbers("(\\d+)", "x15y", nullptr, nullptr));
}

}  // namespace
}  // namespace Version
