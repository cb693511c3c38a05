/*
 * Checks the version record's parsing, ordering, text forms and clearing, then the packed-word
 * decoder and the running system's version. Most tests build records through one helper and walk a
 * table of cases. Records are often filled with other values beforehand, so a field that a call
 * fails to reset or wrongly changes shows up.
 */
#include "Shared/Shared/Util/VersionRecord.h"

#include <gtest/gtest.h>

namespace {

// The last two numbers are the service pack and default to 0, so the short form describes a
// version without one.
Shared::VersionRecord Make(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e = 0, int32_t f = 0) {
    Shared::VersionRecord record;
    record.Set(a, b, c, d, e, f);
    return record;
}

TEST(VersionRecord, ParsesFourThenTwoNumbersThenTheBuild) {
    const struct {
        const char* version;
        const char* build;
        int32_t fields[4];
    } cases[] = {
        {"1.2.3.4", "99", {1, 2, 99, 4}},  // the build text wins over the third number
        {"1.2.3.4", nullptr, {1, 2, 3, 4}}, {"10.6", "512", {10, 6, 512, 0}},
        {"1.2.3", "", {1, 2, 0, 0}},         // four fail, two succeed
        {"5", "7", {0, 0, 7, 0}},            // neither form: still reads the build
        {" 3.-1.0.2x", "b", {3, -1, 0, 2}},  // %d rules: blanks and signs, trailing text ignored
        {"a.b", "12", {0, 0, 12, 0}},       {nullptr, nullptr, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        // Starts from nines in all six fields, so a zero in the result proves that Parse cleared
        // the record and did not just skip the field.
        Shared::VersionRecord record = Make(9, 9, 9, 9, 9, 9);
        record.Parse(c.version, c.build);
        EXPECT_EQ(record.major, c.fields[0]) << c.version;
        EXPECT_EQ(record.minor, c.fields[1]) << c.version;
        EXPECT_EQ(record.build, c.fields[2]) << c.version;
        EXPECT_EQ(record.revision, c.fields[3]) << c.version;
        EXPECT_EQ(record.servicePackMajor, 0);
        EXPECT_EQ(record.servicePackMinor, 0);
    }
    Shared::VersionRecord fromStrings;
    fromStrings.Parse(std::string("4.5.6.7"), std::string("8"));
    // The separate build text 8 replaces the 6 from the version text, while the revision 7 stays.
    EXPECT_EQ(fromStrings.ToString(), "4.5.8.7");
}

TEST(VersionRecord, PartialParsesLeaveTheRecordAlone) {
    Shared::VersionRecord record = Make(1, 2, 3, 4, 5, 6);
    // Three numbers can be read before the missing fourth is noticed; none of them may reach the
    // record. The same goes for the 7 in "7." on the next line.
    EXPECT_FALSE(record.ParseFour("7.8.9"));
    EXPECT_FALSE(record.ParseTwo("7."));
    EXPECT_FALSE(record.ParseBuild("x"));
    EXPECT_EQ(record.Compare(Make(1, 2, 3, 4, 5, 6)), 0);
    EXPECT_TRUE(record.ParseTwo("7.8"));
    // A two-number parse changes major and minor alone, so the old 3 and 4 remain behind the new
    // 7.8.
    EXPECT_EQ(record.ToString(), "7.8.3.4");
    EXPECT_TRUE(record.ParseFour("99999999999.0.0.1"));  // saturates, never wraps
    EXPECT_EQ(record.major, INT32_MAX);
}

TEST(VersionRecord, ComparesTheRevisionLast) {
    const struct {
        Shared::VersionRecord a;
        Shared::VersionRecord b;
        int order;
    } cases[] = {
        {Make(1, 2, 3, 9, 1), Make(1, 2, 3, 10), 1},  // service pack before revision
        {Make(1, 2, 3, 10), Make(1, 2, 3, 9), 1},
        {Make(1, 2, 3, 4), Make(1, 2, 3, 4), 0},
        {Make(1, 2, 3, 4), Make(1, 3, 0, 0), -1},
        {Make(2, 0, 0, 0), Make(1, 9, 9, 9, 9, 9), 1},
        {Make(1, 2, 3, 99, 0, 1), Make(1, 2, 3, 0, 0, 2), -1},
        {Make(1, 2, 4, 0), Make(1, 2, 3, 99, 99, 99), 1},
        {Make(-1, 0, 0, 0), Make(0, 0, 0, 0), -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a.Compare(c.b), c.order) << c.a.ToString() << " vs " << c.b.ToString();
        // Swapping the operands must flip the sign, which also covers the static form.
        EXPECT_EQ(Shared::VersionRecord::Compare(c.b, c.a), -c.order);
        EXPECT_EQ(c.a.IsLess(c.b), c.order < 0);
        EXPECT_EQ(c.a.IsLessOrEqual(c.b), c.order <= 0);
        EXPECT_EQ(c.a.IsGreater(c.b), c.order > 0);
        EXPECT_EQ(c.a.IsGreaterOrEqual(c.b), c.order >= 0);
    }
    // The same values as the first case, passed as loose numbers: service pack 1 outranks the
    // higher revision 10.
    EXPECT_EQ(Make(1, 2, 3, 9, 1).CompareWith(1, 2, 3, 10, 0, 0), 1);
    // Only the build numbers are compared here: 5 against 5 passes although major, minor and
    // revision are all lower, and 4 against 5 fails although they are higher.
    EXPECT_TRUE(Make(0, 0, 5, 0).IsBuildAtLeast(Make(9, 9, 5, 9)));
    EXPECT_FALSE(Make(9, 9, 4, 9).IsBuildAtLeast(Make(0, 0, 5, 0)));
}

TEST(VersionRecord, TextFormsAndClear) {
    Shared::VersionRecord record = Make(3, -2, 1024, 7, 1, 2);
    EXPECT_EQ(record.ToString(), "3.-2.1024.7");
    EXPECT_EQ(record.ToShortString(), "3.-2");
    EXPECT_EQ(record.ToBuildString(), "1024");
    Shared::VersionRecord::Clear(&record);
    EXPECT_EQ(record.Compare(Shared::VersionRecord()), 0);
    // Fills the record again so that the member Clear has something to reset after the static one
    // has been checked.
    record = Make(1, 1, 1, 1, 1, 1);
    record.Clear();
    EXPECT_EQ(record.ToString(), "0.0.0.0");
}

TEST(OSVersion, DecodesThePackedWord) {
    int32_t major = -1, minor = -1, build = -1;
    ASSERT_TRUE(Shared::DecodeVersionWord(0x1039, &major, &minor, &build));
    EXPECT_EQ(major, 10);
    EXPECT_EQ(minor, 3);
    EXPECT_EQ(build, 9);
    ASSERT_TRUE(Shared::DecodeVersionWord(0x103F, &major, &minor, &build));
    EXPECT_EQ(build, 15);
    // One above the largest accepted word. The outputs must keep their earlier values, so build is
    // still 15 afterwards.
    EXPECT_FALSE(Shared::DecodeVersionWord(0x1040, &major, &minor, &build));
    EXPECT_EQ(build, 15);
}

TEST(OSVersion, FillsMajorMinorBuildAndTheKind) {
    Shared::OSVersionRecord record;
    // The stale nines and the zeroed kind show that the call resets the fields it does not fill
    // and sets kind itself.
    record.Set(9, 9, 9, 9, 9, 9);
    record.kind = 0;
    Shared::GetOSVersion(&record);
    EXPECT_EQ(record.kind, 4);
    EXPECT_EQ(record.revision, 0);
    EXPECT_EQ(record.servicePackMajor, 0);
    EXPECT_GT(record.major, 0);  // every system names at least its major number
    // The text comes from a separate query of the system, so it has to agree with the numbers
    // already in the record.
    const std::string text = Shared::GetOSVersionString();
    EXPECT_EQ(text, "Linux " + std::to_string(record.major) + "." + std::to_string(record.minor) + "." +
                        std::to_string(record.build));
}

}  // namespace
