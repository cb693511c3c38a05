// "flunk", "warn", "log", "progress" and "pad_install_size" through the script engine.
#include "Duvaz/AgentInstaller/Source/Operations/MessageOperations.h"

#include <gtest/gtest.h>

#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Operations/OperationsTestSupport.h"

namespace {

using InstallerTesting::OperationsTest;

using MessageOperationsTest = OperationsTest;

// A surrounding nonfatal element must not soften a flunk: the run fails and the error keeps its
// expanded text.
TEST_F(MessageOperationsTest, FlunkStopsValidationEvenInsideNonfatal) {
    // The symbol has to be set before Load, because the message is expanded as its attribute is
    // read.
    Symbols::Instance().SetBaseValue("Why", "no disc");
    ASSERT_EQ(Load("<nonfatal><flunk message=\"Stopped: {Why}\"/></nonfatal><log message=\"after\"/>").code,
              kInstallerSuccess);
    EXPECT_FALSE(RunInstall());
    const InstallerStatus error = FirstWithCode(kInstallerError);
    EXPECT_EQ(error.message, "Stopped: no disc");
    EXPECT_EQ(error.errorId, kInstallerTextErrorId);
    // The log element stands after the flunk, so its missing text proves that validation stopped
    // there and didn't just report the error at the end.
    EXPECT_EQ(InstallLog::Instance().EntryText().find("after"), std::string::npos);
}

TEST_F(MessageOperationsTest, WarnAndLogReportInValidation) {
    // Four operations, two of them without a message attribute: those keep the default success
    // status and so report nothing.
    ASSERT_EQ(Load("<warn message=\"careful\"/><warn/><log message=\"noted &amp; kept\"/><log/>").code,
              kInstallerSuccess);
    ASSERT_TRUE(list.Validate(statuses));
    ASSERT_EQ(statuses.size(), 1u) << "a warn without text warns of nothing";
    EXPECT_EQ(statuses[0].code, kInstallerWarning);
    EXPECT_EQ(statuses[0].message, "careful");
    EXPECT_EQ(statuses[0].errorId, kInstallerNoErrorId);
    // The warning reaches both the status list and the log, while the log element's text is found
    // in the log alone, with its ampersand in escaped form.
    const std::string log = InstallLog::Instance().EntryText();
    EXPECT_NE(log.find("careful"), std::string::npos) << log;
    EXPECT_NE(log.find("noted &amp; kept"), std::string::npos) << log;
    Installer::Log message;
    const char* const attributes[] = {"message", "m", nullptr};
    std::unique_ptr<FileOperation> made;
    // Create takes names and values in turn, ended by null. Called directly, it shows the message
    // status that the list above doesn't hand back, and that Execute doesn't repeat it.
    ASSERT_EQ(Installer::Log::Create(attributes, &made).code, kInstallerSuccess);
    EXPECT_EQ(made->Validate().code, kInstallerMessage);
    EXPECT_EQ(made->Execute().code, kInstallerSuccess);
}

TEST_F(MessageOperationsTest, ProgressTextIsExpandedButNotLocalized) {
    Symbols::Instance().SetBaseValue("Stage", "Textures");
    // The progress text is shared by the whole process, so it is cleared here and again at the end
    // to keep other tests apart.
    InstallerProgressStatus::SetProgressMessage("");
    ASSERT_EQ(Load("<progress message=\"{Stage} {Unpacking}\"/>").code, kInstallerSuccess);
    ASSERT_TRUE(RunChecks());
    EXPECT_EQ(InstallerProgressStatus::GetProgressMessage(), "") << "only the execute phase sets it";
    ASSERT_TRUE(list.Execute(statuses));
    // Stage is a known symbol and is replaced; Unpacking is not, and stays in its braces instead
    // of being looked up as a localized text.
    EXPECT_EQ(InstallerProgressStatus::GetProgressMessage(), "Textures {Unpacking}");
    InstallerProgressStatus::SetProgressMessage("");
}

TEST_F(MessageOperationsTest, PaddingSizes) {
    struct Case {
        const char* attributes;
        bool valid;
        int64_t bytes;
    };
    // Covers both ends of the range, text with leading digits ("12abc" reads 12, thus 12582912
    // bytes), a symbol, and numbers too big for 32 bits. The last row leaves the attribute out, so
    // the initial -1 has to fail.
    const Case cases[] = {
        {"megabytes=\"4000\"", true, int64_t{4000} << 20},
        {"megabytes=\"0\"", true, 0},
        {"megabytes=\"12abc\"", true, int64_t{12} << 20},
        {"megabytes=\"abc\"", true, 0},  // not a number reads 0
        {"megabytes=\"{Pad}\"", true, int64_t{7} << 20},
        {"megabytes=\"4001\"", false, 0},
        {"megabytes=\"-5\"", false, 0},
        {"megabytes=\"99999999999\"", false, 0},   // saturates, never wraps into range
        {"megabytes=\"-99999999999\"", false, 0},
        {"megabytes=\"4294967297\"", false, 0},    // 2^32 + 1 would wrap to 1
        {"", false, 0},
    };
    // Set before the loop, since each Load expands its own attributes.
    Symbols::Instance().SetBaseValue("Pad", "7");
    for (const Case& c : cases) {
        ASSERT_EQ(Load(std::string("<pad_install_size ") + c.attributes + "/>").code, kInstallerSuccess);
        // Cleared for each row, or FirstWithCode could find the error of an earlier one.
        statuses.clear();
        // An earlier row's failed validation must not leave its back-out state to the next.
        InstallerEngine::ResetBackout();
        const bool valid = list.Validate(statuses);
        EXPECT_EQ(valid, c.valid) << c.attributes;
        if (!valid) {
            EXPECT_EQ(FirstWithCode(kInstallerError).message,
                      "Amount of padding is unspecified or too large. <ContactTechSupport> (PadInstallSize::Validate)");
            // A refused amount never reaches the size calculation, which relies on the range
            // check.
            continue;
        }
        ASSERT_TRUE(list.CalculateDiskSpaceAndInstallDuration(statuses));
        EXPECT_EQ(list.GetTotalDiskSpace(), c.bytes) << c.attributes;
        // If scaling the weights divided zero by zero, the result would be NaN, which equals
        // nothing and fails this check.
        EXPECT_EQ(list.At(2).durationWeight, 0.0f) << "all-zero weights stay zero";
    }
}

}  // namespace
