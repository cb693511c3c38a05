/*
 * Checks the system fields, the reporter account, the project rule, the indexed user defaults and
 * the UUID texts against exact expected values. A global object points the preference files at a
 * temporary folder before any test runs, and the tests then write and read real files there.
 * Because that store is shared by the whole program, the fixture removes the two defaults that
 * steer the code before each of its tests. The machine facts are made up, so the expected texts do
 * not depend on the computer that runs the tests.
 */
#include "report-dialog/Core/SystemFields.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "Shared/Shared/SRegCompat/SRegCompat.h"
#include "report-dialog/Core/Uuid.h"

namespace {

// The preference files go to a folder of this test program (the registry finds it once).
class PreferencesFolder {
public:
    // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
    // array and not a string literal. The variable must be set before the registry first looks for
    // its folder, since it does so only once.
    PreferencesFolder() {
        char pattern[] = "/tmp/duvaz-prefs-XXXXXX";
        path_ = mkdtemp(pattern);
        setenv("XDG_CONFIG_HOME", path_.c_str(), 1);
    }
    ~PreferencesFolder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string File() const { return path_ + "/com.zentrova.ZentrovaError.prefs"; }

private:
    std::string path_;
};
// As a global it is constructed before main runs the tests, and its folder is removed when the
// program ends.
const PreferencesFolder g_preferences;

std::string Value(const CReport& report, const char* name) {
    const CKey* key = report.FindKey(name);
    return key != nullptr ? key->FirstText() : "<none>";
}

// The numbers are chosen to be traced: 6 << 30 is 6442450944 bytes, 12 logical processors in each
// of 2 packages make 24, and 2660000000 Hz falls in the band from 2.30 to 2.69 GHz.
SystemFacts SomeFacts() {
    SystemFacts facts;
    facts.productName = "Debian GNU/Linux";
    facts.major = 12;
    facts.minor = 5;
    facts.bugFix = 1;
    facts.build = "6.1.0-18-amd64";
    facts.physicalMemory = 6ull << 30;
    facts.cpu.vendorId = "GenuineIntel";
    facts.cpu.vendorName = "Intel";
    facts.cpu.brand = "Intel(R) Xeon(R) CPU";
    facts.cpu.signature = 0x906EA;
    facts.cpu.logicalPerPackage = 12;
    facts.packages = 2;
    facts.clockRateHz = 2660000000;
    return facts;
}

class SystemFields : public ::testing::Test {
protected:
    // Without this, a UUID or account stored by one test would be found by the next, and the
    // outcome would depend on the order of the tests.
    void SetUp() override {
        defaults.Remove(kUserUuidDefault, 0);
        defaults.Remove(kEnteredByDefault, 0);
    }
    UserDefaults defaults;
};

TEST_F(SystemFields, EveryFieldInItsForm) {
    CReport report;
    AddSystemFields(&report, SomeFacts(), defaults);
    EXPECT_EQ(Value(report, "ZentrovaError.Version"), "1.5.5");
    EXPECT_EQ(Value(report, "OS.Platform"), "Linux");
    EXPECT_EQ(Value(report, "OS.Family"), "Debian GNU/Linux 12.5");
    EXPECT_EQ(Value(report, "OS.Build"), "Debian GNU/Linux 12.5.1 (6.1.0-18-amd64)");
    EXPECT_EQ(Value(report, "OS.Bits"), "64");
    EXPECT_EQ(Value(report, "Mem.Physical"), "6442450944");
    // The leading and inner spaces are part of the value, so the comparison covers the padding
    // too.
    EXPECT_EQ(Value(report, "Mem.Grouping"), "  6.0 GB -   7.99 GB");
    EXPECT_EQ(Value(report, "CPU.Vendor"), "Intel");
    EXPECT_EQ(Value(report, "CPU.Brand"), "Intel(R) Xeon(R) CPU");
    EXPECT_EQ(Value(report, "CPU.Signature"), "GenuineIntel 000906EA");
    EXPECT_EQ(Value(report, "CPU.LogicalProcessors"), "24");
    EXPECT_EQ(Value(report, "CPU.ClockRate.Grouping"), "2.30GHz - 2.69GHz");
    EXPECT_TRUE(IsUuidText(Value(report, "User.UUID").c_str()));
    EXPECT_TRUE(IsUuidText(Value(report, "Report.UUID").c_str()));
    EXPECT_NE(Value(report, "User.UUID"), Value(report, "Report.UUID"));
    const std::string uuid = Value(report, "Report.UUID");
    for (char c : uuid) {
        // IsUuidText also accepts lower-case digits, so the upper-case form needs this check of
        // its own.
        EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << uuid;
    }
    // Each is replaced, not appended, when the fields are added again.
    AddSystemFields(&report, SomeFacts(), defaults);
    EXPECT_EQ(report.FindKey("OS.Build")->Values().size(), 1u);
}

TEST_F(SystemFields, APlatformFromTheCommandLineLeavesTheProcessorOut) {
    CReport report;
    // The key is set before the call, as a platform from the command line would be. The system and
    // memory keys are still written from the facts.
    report.AddKey("OS.Platform", "Windows", -1, true);
    AddSystemFields(&report, SomeFacts(), defaults);
    EXPECT_EQ(Value(report, "OS.Platform"), "Windows");
    EXPECT_EQ(report.FindKey("CPU.Vendor"), nullptr);
    EXPECT_EQ(report.FindKey("CPU.ClockRate.Grouping"), nullptr);
    EXPECT_NE(report.FindKey("OS.Family"), nullptr);
    EXPECT_NE(report.FindKey("OS.Build"), nullptr);
    EXPECT_NE(report.FindKey("OS.Bits"), nullptr);
    EXPECT_NE(report.FindKey("Mem.Physical"), nullptr);
    EXPECT_NE(report.FindKey("Mem.Grouping"), nullptr);
}

TEST_F(SystemFields, TheUserUuidIsKeptInThePreferenceFileUnlessItIsTooLong) {
    CReport first;
    AddSystemFields(&first, SomeFacts(), defaults);
    const std::string kept = Value(first, "User.UUID");
    // The file is read directly, not through UserDefaults, which shows that the new UUID has
    // reached the disk and not just the registry's memory.
    std::ifstream file(g_preferences.File());
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find(kept), std::string::npos) << text.str();

    CReport second;
    AddSystemFields(&second, SomeFacts(), defaults);
    EXPECT_EQ(Value(second, "User.UUID"), kept);
    EXPECT_NE(Value(second, "Report.UUID"), Value(first, "Report.UUID"));

    // 64 characters need 65 bytes with the NUL, one more than the buffer in AddSystemFields, so
    // the read fails and a new UUID is made.
    ASSERT_TRUE(defaults.WriteString(kUserUuidDefault, 0, std::string(64, 'u').c_str()));
    CReport third;
    AddSystemFields(&third, SomeFacts(), defaults);
    const std::string fresh = Value(third, "User.UUID");
    EXPECT_TRUE(IsUuidText(fresh.c_str())) << fresh;
    char stored[64];
    ASSERT_TRUE(defaults.ReadString(kUserUuidDefault, 0, stored, sizeof(stored)));
    // The new UUID has taken the place of the long text in the store as well as in the report.
    EXPECT_EQ(fresh, stored);

    ASSERT_TRUE(defaults.WriteString(kUserUuidDefault, 0, std::string(63, 'u').c_str()));  // fits with its NUL
    CReport fourth;
    AddSystemFields(&fourth, SomeFacts(), defaults);
    // The stored text is used as it stands: whatever fits is taken, without a check that it has
    // the form of a UUID.
    EXPECT_EQ(Value(fourth, "User.UUID"), std::string(63, 'u'));
}

TEST_F(SystemFields, DefaultsNameValuesByIndexAndTellTheSizeANameNeeds) {
    ASSERT_TRUE(defaults.WriteString("Name", 0, "zero"));
    ASSERT_TRUE(defaults.WriteString("Name", 3, "three"));
    char text[8];
    ASSERT_TRUE(defaults.ReadString("Name", 3, text, sizeof(text)));
    EXPECT_STREQ(text, "three");
    // Index 3 is stored under "Name/3", while index 0 uses the bare name, so the two writes above
    // do not overwrite each other.
    ASSERT_TRUE(SRegCompat::ReadString(kReportDefaultsKey, "Name/3", text, sizeof(text)));
    EXPECT_STREQ(text, "three");
    size_t needed = 0;
    // "three" needs 6 bytes with its NUL. A buffer of 5 is refused as a whole: it is emptied, not
    // filled with a cut text, and the needed size is reported.
    EXPECT_FALSE(defaults.ReadString("Name", 3, text, 5, &needed));
    EXPECT_EQ(needed, 6u);
    EXPECT_STREQ(text, "");
    EXPECT_FALSE(defaults.ReadString("Missing", 0, text, sizeof(text)));
    ASSERT_TRUE(defaults.WritePair("Pair", 0, 7, 9));
    uint32_t a = 0;
    uint32_t b = 0;
    ASSERT_TRUE(defaults.ReadPair("Pair", 0, &a, &b));
    EXPECT_EQ(a, 7u);
    EXPECT_EQ(b, 9u);
    ASSERT_TRUE(defaults.WriteInteger("Count", 1, -4));
    int32_t count = 0;
    ASSERT_TRUE(defaults.ReadInteger("Count", 1, &count));
    EXPECT_EQ(count, -4);
    ASSERT_TRUE(defaults.Remove("Count", 1));
    EXPECT_FALSE(defaults.ReadInteger("Count", 1, &count));
}

TEST_F(SystemFields, TheReporterAccountInsideTheNetworkOnly) {
    CReport outside;
    SetReporterAccount(&outside, false, defaults);
    EXPECT_EQ(outside.Field(kFieldEnteredBy), nullptr);

    CReport login;
    SetReporterAccount(&login, true, defaults);
    // SetUp has removed the default, so this relies on the account that runs the tests having a
    // login name.
    EXPECT_STRNE(login.FieldText(kFieldEnteredBy), "");  // the login name, without a default

    ASSERT_TRUE(defaults.WriteString(kEnteredByDefault, 0, "remembered.account"));
    CReport remembered;
    SetReporterAccount(&remembered, true, defaults);
    EXPECT_STREQ(remembered.FieldText(kFieldEnteredBy), "remembered.account");

    CReport given;
    // The default written above is still stored here, so the test shows that a field already set
    // wins over it.
    given.SetField(kFieldEnteredBy, "from.command.line", -1);
    SetReporterAccount(&given, true, defaults);
    EXPECT_STREQ(given.FieldText(kFieldEnteredBy), "from.command.line");
}

TEST(InternalProjectRule, TheTeamJoinsAndTheDefaultAssigneeLeads) {
    size_t teamSize = 0;
    const char* const* team = InternalTeam(&teamSize);
    size_t projectCount = 0;
    const InternalProject* projects = InternalProjects(&projectCount);
    ASSERT_EQ(projectCount, 4u);

    CReport report;
    report.SetField(kFieldProjectId, "36", -1);
    report.SetField(kFieldAssignments, "Ann,.Mac Team", -1);
    ASSERT_TRUE(ApplyInternalProjectRule(&report));
    EXPECT_FALSE(report.IsAssignee(".Mac Team"));
    EXPECT_TRUE(report.IsAssignee("Ann"));
    // Two assignees less ".Mac Team" leave Ann, and the team's accounts are added to her.
    EXPECT_EQ(report.AssigneeCount(), 1 + teamSize);
    for (size_t i = 0; i < teamSize; ++i) {
        EXPECT_TRUE(report.IsAssignee(team[i])) << team[i];
    }
    // "36" is the third entry of the project table, hence index 2.
    EXPECT_STREQ(report.FieldText(kFieldPrimaryAssignment), projects[2].defaultAssignee);

    CReport other;
    other.SetField(kFieldProjectId, "127", -1);
    EXPECT_FALSE(ApplyInternalProjectRule(&other));
    EXPECT_EQ(other.Field(kFieldAssignments), nullptr);
}

TEST(Uuids, TextsAndSmallBuffers) {
    // The text form has 36 characters, so it needs 37 bytes with the NUL. A buffer one byte short
    // is refused and left as it was.
    char small[36] = "untouched";
    EXPECT_FALSE(MakeUuidText(small, sizeof(small)));
    EXPECT_STREQ(small, "untouched");
    uint8_t bytes[16] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    char text[kUuidTextBytes];
    ASSERT_TRUE(UuidToText(bytes, text, sizeof(text)));
    EXPECT_STREQ(text, "12345678-9ABC-DEF0-0123-456789ABCDEF");
    EXPECT_TRUE(IsUuidText("12345678-9abc-def0-0123-456789abcdef"));
    // The last group is one digit short.
    EXPECT_FALSE(IsUuidText("12345678-9ABC-DEF0-0123-456789ABCDE"));
    EXPECT_FALSE(IsUuidText("not a uuid"));
}

}  // namespace
