// "add_remove_programs" through the script engine.
#include "Duvaz/AgentInstaller/Source/Operations/AddRemoveProgramsOperations.h"

#include <gtest/gtest.h>

#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Operations/OperationsTestSupport.h"
#include "Duvaz/Util/Util.h"

namespace {

using InstallerTesting::OperationsTest;

using AddRemoveProgramsTest = OperationsTest;

TEST_F(AddRemoveProgramsTest, RecordAtValidationAndTheUninstallerAtPostflight) {
    InstallerProductData::Instance().SetBaseValue("Name", "Duvaz & \"Friends\"");
    InstallerProductData::Instance().SetBaseValue("ProductLocaleCode", "deDE");
    Symbols::Instance().SetBaseValue("Icon", "Game.icns");
    InstallerArgs::Set("", 14);
    InstallerArgs::Set("enGB,frFR", 15);
    InstallerArgs::Set("uid-7", 43);
    InstallerProgressStatus::SetUninstallPath("");
    ASSERT_EQ(Load("<target location=\"user\"><add_remove_programs product=\"{Name}\" icon_path=\"{Icon}\""
                   " uninstaller_path=\"unused\" comment=\"c\" contact=\"{Name}\" helplink=\"h\" support=\"s\"/>"
                   "</target>")
                  .code,
              kInstallerSuccess);
    InstallerState::Instance().uninstallElements.clear();
    ASSERT_TRUE(RunChecks());
    EXPECT_EQ(InstallerState::Instance().uninstallElements,
              (std::vector<std::string>{
                  "<uninstall_add_remove_programs product=\"Duvaz &amp; &quot;Friends&quot;\" />"}));
    EXPECT_EQ(list.GetTotalDiskSpace(), 1024);
    auto& entry = dynamic_cast<CreateAddRemoveProgramsEntry&>(list.At(3));
    EXPECT_EQ(entry.UninstallerArguments(), "--lang=enGB --uid=uid-7 \"--displayname=Duvaz & \"Friends\"\"");
    EXPECT_EQ(InstallerProgressStatus::GetUninstallPath(), "");
    ASSERT_TRUE(list.Preflight(statuses) && list.Execute(statuses) && list.Postflight(statuses));
    EXPECT_EQ(InstallerProgressStatus::GetUninstallPath(), Duvaz::Util::GetUninstallerPath());
    InstallerArgs::Set("frFR", 14);
    EXPECT_EQ(entry.UninstallerArguments().substr(0, 12), "--lang=frFR ");
    InstallerArgs::Set("", 14);
    InstallerArgs::Set("", 15);
    EXPECT_EQ(entry.UninstallerArguments().substr(0, 12), "--lang=deDE ");
    InstallerState::Instance().uninstallElements.clear();
}

TEST_F(AddRemoveProgramsTest, ValidationNamesTheFirstMissingText) {
    struct Case {
        std::string attributes;
        std::string message;
    };
    const std::string tail = " <ContactTechSupport> (CreateAddRemoveProgramsEntry::Validate)";
    const Case cases[] = {
        {"product=\"{Unknown}\" icon_path=\"i\" uninstaller_path=\"u\"", "Product name left unspecified." + tail},
        {"icon_path=\"i\"", "Product name left unspecified." + tail},
        {"product=\"p\" uninstaller_path=\"u\"", "Path to icon file left unspecified." + tail},
        {"product=\"p\" icon_path=\"i\" comment=\"c\" contact=\"c\" helplink=\"h\" support=\"s\"",
         "Path to uninstaller left unspecified." + tail},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(Load("<add_remove_programs " + c.attributes + "/>").code, kInstallerSuccess);
        EXPECT_EQ(list.At(2).Validate().message, c.message) << c.attributes;
    }
    // Without a display name the product data answers "Installer".
    ASSERT_EQ(Load("<add_remove_programs product=\"{DisplayProductName}\"/>").code, kInstallerSuccess);
    EXPECT_EQ(dynamic_cast<CreateAddRemoveProgramsEntry&>(list.At(2)).Product(), "Installer");
}

}  // namespace
