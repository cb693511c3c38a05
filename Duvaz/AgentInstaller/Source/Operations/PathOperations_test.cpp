// The locations of "source" and "target" and the "base" folder, through the script engine.
#include "Duvaz/AgentInstaller/Source/Operations/PathOperations.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "Duvaz/AgentInstaller/Source/Operations/OperationsTestSupport.h"

namespace {

using InstallerTesting::OperationsTest;

class PathOperationsTest : public OperationsTest {
protected:
    // The "target" element's folder and code after its validation.
    std::pair<std::string, uint32_t> TargetOf(const std::string& attributes, InstallerStatus* status) {
        *status = Load("<target " + attributes + "/>");
        InstallerState::Instance().CloseOpenItems();
        if (status->code == kInstallerSuccess) {
            *status = list.At(2).Validate();
        }
        return {InstallerState::Instance().targetPath, InstallerState::Instance().targetLocation};
    }
};

TEST_F(PathOperationsTest, EveryLocationWordAndItsFolder) {
    const std::string install = InstallerState::Instance().userPath;
    InstallerState::Instance().uninstallPath = Installer("old") + "\\";
    std::filesystem::create_directories(Path("shared"));
    struct Case {
        const char* word;
        uint32_t code;
        std::string folder;
    };
    const Case cases[] = {
        {"root", 1, ""},
        {"user", 2, install},
        {"uninstall", 3, Installer("old") + "\\"},
        {"desktop", 4, Installer("desk") + "\\"},
        {"start_menu", 5, install},
        {"start_menu_root", 6, install},
        {"start_menu_user", 7, install},
        {"start_menu_user_root", 8, install},
        {"my_documents_user", 9, Installer("data") + "\\"},
        {"appdata_user", 10, install},
        {"appdata_common", 11, Installer("shared") + "\\"},
        {"preferences_user", 12, Installer("config") + "\\"},
    };
    for (const Case& c : cases) {
        for (const char* attribute : {"location", "destination"}) {
            InstallerStatus status;
            const auto [folder, code] = TargetOf(std::string(attribute) + "=\"" + c.word + "\"", &status);
            EXPECT_EQ(status.code, kInstallerSuccess) << c.word << ": " << status.message;
            EXPECT_EQ(folder, c.folder) << c.word;
            EXPECT_EQ(code, c.code) << c.word;
        }
    }
}

TEST_F(PathOperationsTest, MissingPlatformFoldersFallBack) {
    std::filesystem::remove_all(Path("desk"));
    std::filesystem::remove_all(Path("data"));
    std::filesystem::remove_all(Path("config"));
    const std::string install = InstallerState::Instance().userPath;
    const std::pair<const char*, std::string> cases[] = {
        {"desktop", ""}, {"preferences_user", ""}, {"my_documents_user", install}, {"appdata_common", install}};
    for (const auto& [word, folder] : cases) {
        InstallerStatus status;
        EXPECT_EQ(TargetOf(std::string("location=\"") + word + "\"", &status).first, folder) << word;
        EXPECT_EQ(status.code, kInstallerSuccess) << status.message;
    }
}

TEST_F(PathOperationsTest, WordsMatchAsWrittenAndTheLaterAttributeWins) {
    const char* const refused[] = {"User", "USER", "{Location}", " user", ""};
    Symbols::Instance().SetBaseValue("Location", "user");
    for (const char* word : refused) {
        InstallerStatus status = Load(std::string("<target location=\"") + word + "\"/>");
        EXPECT_EQ(status.code, kInstallerError) << word;
        EXPECT_EQ(status.message, std::string("Unrecognized location \"") + word +
                                      "\". (OpenSourceOrTargetPath::SetLocation)");
        // The element is still made; without a location it fails validation.
        ASSERT_EQ(list.Size(), 5u);
        const InstallerStatus validation = list.At(2).Validate();
        EXPECT_EQ(validation.message,
                  "Location not specified. <ContactTechSupport> (OpenSourceOrTargetPath::Validate)");
        EXPECT_EQ(validation.errorId, kInstallerTextErrorId);
    }
    InstallerStatus status;
    EXPECT_EQ(TargetOf("location=\"root\" destination=\"user\"", &status).second, 2u);
    EXPECT_EQ(TargetOf("destination=\"user\" location=\"start_menu\"", &status).second, 5u);
    EXPECT_EQ(TargetOf("destination=\"user\" location=\"start_menu\"", &status).first,
              InstallerState::Instance().userPath);
}

TEST_F(PathOperationsTest, SourcePathAndBaseExpandAndApplyInTheirPhases) {
    Symbols::Instance().SetBaseValue("Sub", "Textures");
    ASSERT_EQ(Load("<source location=\"user\"><base path=\"{Sub}\\{Unknown}\\\"/></source>").code, kInstallerSuccess);
    InstallerState& state = InstallerState::Instance();
    list.At(2).Preflight();
    EXPECT_EQ(state.sourcePath, state.userPath);
    EXPECT_EQ(state.sourceLocation, 2u);
    list.At(3).Execute();
    EXPECT_EQ(state.basePath, "Textures\\{Unknown}\\");
    EXPECT_EQ(state.baseLocation, 0u);
    EXPECT_EQ(dynamic_cast<OpenBasePath&>(list.At(3)).Validate().code, kInstallerSuccess);
}

}  // namespace
