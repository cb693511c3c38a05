// The factories, passes, titles, success message and scope ends of a file list run through the
// script engine.
#include "Duvaz/AgentInstaller/Source/Operations/FlowOperations.h"

#include <gtest/gtest.h>

#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Operations/OperationsTestSupport.h"

namespace {

using InstallerTesting::OperationsTest;
using Names = std::vector<std::string>;

class FlowOperationsTest : public OperationsTest {
protected:
    std::vector<std::string> Classes() {
        std::vector<std::string> names;
        for (size_t i = 0; i < list.Size(); ++i) {
            names.emplace_back(dynamic_cast<RecordedOperation&>(list.At(i)).ClassName());
        }
        return names;
    }
};

TEST_F(FlowOperationsTest, ClassesWithoutAttributesRefuseAnyAndMakeNothing) {
    const char* const one[] = {"x", "1", nullptr};
    const char* const none[] = {nullptr};
    struct Case {
        InstallerStatus (*create)(const char* const*, std::unique_ptr<FileOperation>*);
        const char* refusal;
    };
    const Case cases[] = {{&BeginInstall::Create, "Unrecognized attribute. <ContactTechSupport> (BeginInstall::Create)"},
                          {&OpenPass::Create, "Unrecognized attribute. <ContactTechSupport> (OpenPass::Create)"},
                          {&BeginNonfatal::Create, "Unrecognized attribute. <ContactTechSupport> (BeginNonfatal::Create)"}};
    for (const Case& c : cases) {
        std::unique_ptr<FileOperation> made;
        InstallerStatus status = c.create(one, &made);
        EXPECT_EQ(status.code, kInstallerError);
        EXPECT_EQ(status.errorId, kInstallerTextErrorId);
        EXPECT_EQ(status.message, c.refusal);
        EXPECT_EQ(made, nullptr);
        EXPECT_EQ(c.create(none, &made).code, kInstallerSuccess);
        EXPECT_NE(made, nullptr);
        EXPECT_EQ(c.create(nullptr, &made).code, kInstallerSuccess);
    }
    // End tags read nothing of what they are handed.
    for (auto create : {&FinishInstall::Create, &EndNonfatal::Create, &CloseArchive::Create, &CloseCD::Create,
                        &CloseBasePath::Create, &CloseRepackTarget::Create, &CloseSourcePath::Create,
                        &CloseTargetPath::Create}) {
        std::unique_ptr<FileOperation> made;
        EXPECT_EQ(create(one, &made).code, kInstallerSuccess);
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(made->GetJobWaitFlags(), FileOperation::kWaitBeforeExecute);
        EXPECT_EQ(made->durationWeight, 0.0f);
        EXPECT_EQ(made->GetRequiredDiskSpace(), 0);
    }
}

TEST_F(FlowOperationsTest, PassesCountAfreshInEveryPhase) {
    ASSERT_EQ(Load("<?xml version=\"1.0\"?><multipass_install><pass/><log message=\"one\"/><pass/>"
                   "<log message=\"two\"/></multipass_install>")
                  .code,
              kInstallerSuccess);
    ASSERT_EQ(Classes(), (Names{"BeginInstall", "OpenPass", "Installer::Log", "OpenPass", "Installer::Log", "FinishInstall"}));
    using Step = InstallerStatus (FileOperation::*)();
    for (Step step : {&FileOperation::Validate, &FileOperation::CalculateDiskSpaceAndInstallDuration,
                      &FileOperation::ConflictCheck, &FileOperation::Preflight, &FileOperation::Preload,
                      &FileOperation::Execute, &FileOperation::Postflight}) {
        InstallerState::Instance().CloseOpenItems();
        std::vector<int32_t> seen;
        for (size_t i = 0; i < list.Size(); ++i) {
            (list.At(i).*step)();
            seen.push_back(InstallerState::Instance().passCounter);
        }
        EXPECT_EQ(seen, (std::vector<int32_t>{0, 1, 1, 2, 2, 2}));
    }
    // An "install" holds its one pass without a "pass" element.
    ASSERT_EQ(Load("<log message=\"in\"/>").code, kInstallerSuccess);
    EXPECT_EQ(Classes(), (Names{"BeginInstall", "OpenPass", "Installer::Log", "FinishInstall"}));
}

TEST_F(FlowOperationsTest, TitleLineNamesTheProductKindFolderAndTime) {
    InstallerProductData::Instance().SetBaseValue("DisplayProductName", "Duvaz Quest");
    struct Case {
        std::vector<const char*> conditions;
        std::string title;
    };
    const Case cases[] = {
        {{}, "Duvaz Quest"},
        {{"FullInstallQC"}, "Duvaz Quest - Full Installer"},
        {{"24xMigrationInstallQC", "FullInstallQC"}, "Duvaz Quest - 2.4.x Migration Installer"},
        {{"FullInstallQC", "MigrationInstallQC", "24xMigrationInstallQC"}, "Duvaz Quest - 2.x.x Migration Installer"},
    };
    for (const Case& c : cases) {
        Conditions::ClearAll();
        for (const char* condition : c.conditions) {
            Conditions::SetCondition(condition, true);
        }
        InstallLog::Instance().Clear();
        ASSERT_EQ(BeginInstall().Preflight().code, kInstallerSuccess);
        const std::string line = InstallLog::Instance().EntryText();
        // The token is not translated here: its conversions are formatted as they stand, HTML-escaped.
        EXPECT_EQ(line.rfind("&lt;Installing" + c.title + "To" + Path("game") + "/On", 0), 0u) << line;
        EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line: " << line;
        EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
    }
}

TEST_F(FlowOperationsTest, FinishInstallListsTheLogAndReportsSuccess) {
    InstallerProductData::Instance().SetBaseValue("LogFileName", "Install Log");
    ASSERT_EQ(Load("<log message=\"in\"/>").code, kInstallerSuccess);
    ASSERT_TRUE(RunInstall()) << FormatStatusText(FirstWithCode(kInstallerError));
    const auto* record = ConflictManager::Instance().Find(Installer("game") + "\\Install Log.html");
    EXPECT_NE(record, nullptr) << "the log is one of the install's files";
    EXPECT_NE(InstallLog::Instance().EntryText().find("&lt;InstallSuccessful&gt;"), std::string::npos)
        << InstallLog::Instance().EntryText();
    EXPECT_EQ(FinishInstall().Postflight().code, kInstallerMessage);
    EXPECT_EQ(FinishInstall().Postflight().errorId, kInstallerNoErrorId);
    // Without a log name there is nothing to list.
    InstallerProductData::Instance().RemoveBaseValue("LogFileName");
    EXPECT_EQ(FinishInstall().ConflictCheck().code, kInstallerSuccess);
}

TEST_F(FlowOperationsTest, ScopeEndsClearWhatTheirStartSet) {
    InstallerState& state = InstallerState::Instance();
    ASSERT_EQ(Load("<source location=\"user\"><base path=\"Data\\\"><target location=\"uninstall\">"
                   "<log message=\"in\"/></target></base></source>")
                  .code,
              kInstallerSuccess);
    ASSERT_EQ(Classes(), (Names{"BeginInstall", "OpenPass", "OpenSourcePath", "OpenBasePath", "OpenTargetPath",
                                "Installer::Log", "CloseTargetPath", "CloseBasePath", "CloseSourcePath",
                                "FinishInstall"}));
    // Inside the scopes in the execute phase, then nothing after their ends.
    for (size_t i = 0; i < 6; ++i) {
        ASSERT_EQ(list.At(i).Execute().code, kInstallerSuccess);
    }
    EXPECT_EQ(state.sourcePath, state.userPath);
    EXPECT_EQ(state.sourceLocation, 2u);
    EXPECT_EQ(state.basePath, "Data\\");
    EXPECT_EQ(state.targetLocation, 3u);
    for (size_t i = 6; i < list.Size(); ++i) {
        ASSERT_EQ(list.At(i).Execute().code, kInstallerSuccess);
    }
    EXPECT_EQ(state.sourcePath, "");
    EXPECT_EQ(state.sourceLocation, 0u);
    EXPECT_EQ(state.basePath, "");
    EXPECT_EQ(state.targetPath, "");
    EXPECT_EQ(state.targetLocation, 0u);
    // The disk-space phase applies no path; a source's end acts in validation, a base's does not.
    state.CloseOpenItems();
    ASSERT_EQ(list.At(2).CalculateDiskSpaceAndInstallDuration().code, kInstallerSuccess);
    EXPECT_EQ(state.sourcePath, "");
    ASSERT_EQ(list.At(3).Validate().code, kInstallerSuccess);
    EXPECT_EQ(state.basePath, "");
    ASSERT_EQ(list.At(3).Preload().code, kInstallerSuccess);
    EXPECT_EQ(state.basePath, "Data\\");
    // Closing an archive that nobody opened fails in execute, not in preload.
    EXPECT_EQ(CloseArchive().Preload().code, kInstallerSuccess);
    const InstallerStatus unbalanced = CloseArchive().Execute();
    EXPECT_EQ(unbalanced.code, kInstallerError);
    EXPECT_EQ(unbalanced.message, "Archive stack is unbalanced. (InstallerState::PopArchive)");
    // A repack target's end releases nothing when no target is current, weighs nothing.
    CloseRepackTarget close;
    state.targetOutputPath = "backup";
    EXPECT_EQ(close.CalculateDiskSpaceAndInstallDuration().code, kInstallerSuccess);
    EXPECT_EQ(state.targetOutputPath, "");
    EXPECT_EQ(close.durationWeight, 0.0f);
}

}  // namespace
