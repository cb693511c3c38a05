// "launch_on_shutdown" and the inert system elements through the script engine.
#include "Duvaz/AgentInstaller/Source/Operations/SystemOperations.h"

#include <gtest/gtest.h>

#include "Duvaz/AgentInstaller/Source/Script/LocalizationTable.h"
#include "Duvaz/AgentInstaller/Source/Operations/OperationsTestSupport.h"

namespace {

using InstallerTesting::OperationsTest;
using InstallerTesting::TreeOf;

using SystemOperationsTest = OperationsTest;

// The element only records its path in InstallerState during Postflight, so the test reads
// launchPath once before that phase and once after it.
TEST_F(SystemOperationsTest, LaunchOnShutdownIsHandedOverInPostflight) {
    // InstallerState is a singleton shared by the tests, so the path is cleared first; a value
    // left by an earlier test would upset the check made before postflight.
    InstallerState::Instance().SetLaunchOnShutdownPath(nullptr);
    ASSERT_EQ(Load("<target location=\"user\"><launch_on_shutdown path=\"Game Launcher.app\"/></target>").code,
              kInstallerSuccess);
    ASSERT_TRUE(RunChecks());
    ASSERT_TRUE(list.Preflight(statuses) && list.Execute(statuses));
    EXPECT_EQ(InstallerState::Instance().launchPath, "") << "not before postflight";
    ASSERT_TRUE(list.Postflight(statuses));
    EXPECT_EQ(InstallerState::Instance().launchPath, Path("game") + "/Game Launcher.app");

    // Argument 18 suppresses it; a missing path fails validation.
    InstallerState::Instance().SetLaunchOnShutdownPath(nullptr);
    InstallerArgs::Set("1", 18);
    ASSERT_TRUE(RunChecks());
    ASSERT_TRUE(list.Postflight(statuses));
    EXPECT_EQ(InstallerState::Instance().launchPath, "");
    // Load still succeeds without the path attribute; the gap is caught only by Validate. Elements
    // of the document start at index 2 of the list.
    ASSERT_EQ(Load("<launch_on_shutdown/>").code, kInstallerSuccess);
    EXPECT_EQ(list.At(2).Validate().message, "Path not specified. <ContactTechSupport> (LaunchOnShutdown::Validate)");
}

// A task takes the id of the nearest register_games_explorer before it. The task at index 2 has
// none before it and gets an empty id, index 4 gets the id from index 3, and index 6 gets "two"
// from index 5.
TEST_F(SystemOperationsTest, TaskTextsAndTheCatalogueId) {
    InstallerProductData::Instance().SetBaseValue("TaskName", "Play Duvaz");
    Symbols::Instance().SetBaseValue("SymbolName", "From Symbols");
    // Without this, an id left in the singleton could reach the first task, which must see none.
    InstallerState::Instance().gamesCatalogueId.clear();
    ASSERT_EQ(Load("<play_task name=\"{TaskName}\" file=\"a\" args=\"-x\" working_dir=\"w\" all_users=\"0\"/>"
                   "<register_games_explorer guid=\"{SymbolName}-1\" executable=\"g\"/>"
                   "<support_task name=\"{SymbolName}\" file=\"b\"/>"
                   "<register_games_explorer guid=\"two\"/><play_task name=\"{NoTable}\"/>")
                  .code,
              kInstallerSuccess);
    // The cast to a reference throws std::bad_cast when the element at that index is no task, so a
    // shifted index cannot pass unnoticed.
    auto task = [&](size_t index) -> GamesExplorerTask& { return dynamic_cast<GamesExplorerTask&>(list.At(index)); };
    EXPECT_EQ(task(2).Name(), "Play Duvaz");
    EXPECT_EQ(task(2).GameId(), "");
    EXPECT_EQ(task(4).Name(), "From Symbols");
    EXPECT_EQ(task(4).GameId(), "From Symbols-1");
    EXPECT_EQ(task(6).Name(), "<NoTable>") << "no table holds it: the page texts show its name";
    EXPECT_EQ(task(6).GameId(), "two");
    ASSERT_TRUE(RunInstall()) << FormatStatusText(FirstWithCode(kInstallerError));
}

TEST_F(SystemOperationsTest, InertElementsValidateAndChangeNothing) {
    // The tree is captured before the install and compared after it, so a file added or removed by
    // either element would show.
    const auto before = TreeOf(Path("game"));
    ASSERT_EQ(Load("<register_file_association extension=\".sav\" file_type=\"t\" executable=\"e\" icon_index=\"x\"/>"
                   "<windows_firewall_add_app display_name=\"Duvaz\" executable=\"duvaz\"/>")
                  .code,
              kInstallerSuccess);
    ASSERT_TRUE(RunInstall()) << FormatStatusText(FirstWithCode(kInstallerError));
    EXPECT_EQ(TreeOf(Path("game")), before);
    struct Case {
        const char* attributes;
        const char* message;
    };
    // The case with no attributes lacks both values and expects the executable message, which pins
    // the order of the two checks.
    const Case cases[] = {
        {"display_name=\"Duvaz\"", "Executable left unspecified. <ContactTechSupport> (WindowsFirewallAddApp::Validate)"},
        {"", "Executable left unspecified. <ContactTechSupport> (WindowsFirewallAddApp::Validate)"},
        {"executable=\"e\"", "Display name left unspecified. <ContactTechSupport> (WindowsFirewallAddApp::Validate)"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(Load(std::string("<windows_firewall_add_app ") + c.attributes + "/>").code, kInstallerSuccess);
        EXPECT_EQ(list.At(2).Validate().message, c.message);
    }
    // An unknown attribute differs from a missing one: it already fails in Load, before Validate
    // is reached.
    EXPECT_EQ(Load("<play_task colour=\"x\"/>").message, "Unrecognized attribute \"colour\". (AttributeParser::Parse)");
}

}  // namespace
