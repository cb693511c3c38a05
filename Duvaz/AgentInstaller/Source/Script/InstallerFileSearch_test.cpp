// The installer file search: the order of the install-disc places inside an archive (locale,
// language, global and patch-locale variants, common files before the product's), the loose places
// beside the application and in the temporary data folder, and the letter-case warning.
#include "Duvaz/AgentInstaller/Source/Script/InstallerFileSearch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Targets/ArchiveTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerDataArchives.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Engine/InstallerLanguageTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/KVRFile.h"
#include "Duvaz/AgentInstaller/Source/Script/SymbolTable.h"
#include "System/Streaming/StreamingTestSupport.h"

namespace {

namespace fs = std::filesystem;
namespace Testing = Zentrova::Streaming::Testing;
using InstallerTesting::ScopedLanguage;

class InstallerFileSearchTest : public Testing::ScratchTest {
protected:
    void SetUp() override {
        Testing::ScratchTest::SetUp();
        Clear();
        fs::create_directories(Path("app"));
        fs::create_directories(Path("temp"));
        SetInstallerAppFolder(Path("app"));
        SetInstallerTempDataFolder(Path("temp"));
    }
    void TearDown() override {
        Clear();
        SetInstallerAppFolder("");
        SetInstallerTempDataFolder("");
        Testing::ScratchTest::TearDown();
    }
    static void Clear() {
        InstallerProductDefs::Instance().Clear();
        Symbols::Instance().Clear();
    }
    // The place found for name in an archive of the entries.
    std::string Located(const std::vector<std::string>& entries, const std::string& name) {
        InstallerTesting::ArchiveFiles files;
        for (const std::string& entry : entries)
            files.emplace_back(entry, "x");
        const std::string path = Path("disc" + std::to_string(++archives_) + ".kvr");
        InstallerTesting::WriteArchive(path, files);
        KVRArchive archive;
        EXPECT_EQ(archive.Open(path, 2000, 0).code, kInstallerSuccess);
        return LocateInstallDiscFile(archive.GetHandle(), 0, name);
    }

    int archives_ = 0;
};

TEST_F(InstallerFileSearchTest, DiscPlacesComeInTheirOrder) {
    const struct {
        const char* what;
        const char* language;  // LANGUAGE
        const char* lang;      // LANG
        const char* locCode;   // null: undefined
        const char* patchLocale;
        std::vector<std::string> expected;
    } cases[] = {
        {"German, localized, patch locale", "de_DE", nullptr, "deDE", "Patch\\deDE", {
             "Patch\\deDE\\InstallCD\\Unpack\\Page.xml",
             "deDE\\InstallCD\\ALL\\deDE\\Unpack\\Page.xml",
             "InstallCD\\ALL\\deDE\\Unpack\\German\\Page.xml",
             "InstallCD\\ALL\\deDE\\Unpack\\Page.xml",
             "InstallCD\\ALL\\Global\\Unpack\\German\\Page.xml",
             "InstallCD\\ALL\\Global\\Unpack\\Page.xml",
             "InstallCD\\ALL\\Page.xml"}},
        {"no locale code: the base folder itself", nullptr, nullptr, nullptr, nullptr, {
             "enUS\\InstallCD\\ALL\\Unpack\\Page.xml",
             "InstallCD\\ALL\\Unpack\\English\\Page.xml",
             "InstallCD\\ALL\\Unpack\\Page.xml",
             "InstallCD\\ALL\\Global\\Unpack\\English\\Page.xml",
             "InstallCD\\ALL\\Global\\Unpack\\Page.xml",
             "InstallCD\\ALL\\Page.xml"}},
        {"Portuguese of Portugal, British English after it (the localisation keeps its old spelling)", "pt_PT:en_GB", "C", nullptr, nullptr, {
             "ptPT\\InstallCD\\ALL\\Unpack\\Page.xml",
             "InstallCD\\ALL\\Unpack\\Portugese\\Page.xml",
             "InstallCD\\ALL\\Unpack\\Page.xml",
             "InstallCD\\ALL\\Global\\Unpack\\Portugese\\Page.xml",
             "InstallCD\\ALL\\Global\\Unpack\\Page.xml",
             "InstallCD\\ALL\\Page.xml"}},
        {"French with an English install locale, nothing else set", "fr", nullptr, "enUS", nullptr, {
             "frFR\\InstallCD\\ALL\\enUS\\Unpack\\Page.xml",
             "InstallCD\\ALL\\enUS\\Unpack\\French\\Page.xml",
             "InstallCD\\ALL\\enUS\\Unpack\\Page.xml",
             "InstallCD\\ALL\\Global\\Unpack\\French\\Page.xml",
             "InstallCD\\ALL\\Global\\Unpack\\Page.xml",
             "InstallCD\\ALL\\Page.xml"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedLanguage language(c.language, c.lang);
        Clear();
        if (c.locCode != nullptr)
            InstallerProductDefs::Instance().SetBaseValue("LocCode", c.locCode);
        if (c.patchLocale != nullptr)
            InstallerProductDefs::Instance().SetBaseValue("patchLocale", c.patchLocale);
        EXPECT_EQ(GetDiscFolderCandidates("Page.xml", "InstallCD\\ALL"), c.expected);
    }
}

TEST_F(InstallerFileSearchTest, TheArchiveGivesTheFirstPlaceItHolds) {
    ScopedLanguage language(nullptr, "en_US.UTF-8");
    const struct {
        const char* what;
        const char* productCode;  // null: undefined
        bool patchLocale;
        std::vector<std::string> entries;
        const char* expected;
    } cases[] = {
        {"common files before the product's", "GAME", false,
         {"InstallCD\\GAME\\Page.xml", "InstallCD\\ALL\\Page.xml"}, "InstallCD\\ALL\\Page.xml"},
        {"the product's folder", "GAME", false, {"InstallCD\\GAME\\Unpack\\Page.xml"}, "InstallCD\\GAME\\Unpack\\Page.xml"},
        {"no product code: the disc's top", nullptr, false, {"InstallCD\\Page.xml"}, "InstallCD\\Page.xml"},
        {"the patch locale wins", "GAME", true,
         {"InstallCD\\ALL\\Page.xml", "enGB\\InstallCD\\Unpack\\Page.xml"}, "enGB\\InstallCD\\Unpack\\Page.xml"},
        {"only the global language place", "GAME", false,
         {"InstallCD\\ALL\\Global\\Unpack\\English\\Page.xml"}, "InstallCD\\ALL\\Global\\Unpack\\English\\Page.xml"},
        {"the language place before the plain one", "GAME", false,
         {"InstallCD\\ALL\\Page.xml", "InstallCD\\ALL\\Unpack\\English\\Page.xml"},
         "InstallCD\\ALL\\Unpack\\English\\Page.xml"},
        {"letter case aside", "GAME", false, {"installcd\\all\\page.XML"}, "InstallCD\\ALL\\Page.xml"},
        {"nowhere", "GAME", false, {"InstallCD\\Other\\Page.xml", "Page.xml"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Clear();
        if (c.productCode != nullptr)
            Symbols::Instance().SetBaseValue("ProductCode", c.productCode);
        if (c.patchLocale)
            InstallerProductDefs::Instance().SetBaseValue("patchLocale", "enGB");
        EXPECT_EQ(Located(c.entries, "Page.xml"), c.expected);
    }
    EXPECT_EQ(LocateInstallDiscFile(0, 0, "Page.xml"), "");  // a loose file: no archive to search
}

TEST_F(InstallerFileSearchTest, LooseFilesComeFromTheApplicationThenTheTemporaryFolder) {
    ScopedLanguage language("de_DE", nullptr);
    const InstallerStatus ok;
    const InstallerStatus failed(kInstallerError, "extraction failed");
    const struct {
        const char* what;
        std::vector<std::string> files;  // below the scratch folder
        bool previousFailed;
        std::string expected;  // below the scratch folder; "=" the name itself
    } cases[] = {
        {"the application's language folder first", {"app/German/Notes.txt", "app/Notes.txt", "temp/Notes.txt"}, false,
         Path("app/German/Notes.txt")},
        {"the application folder", {"app/Notes.txt", "temp/German/Notes.txt"}, false, Path("app/Notes.txt")},
        {"the temporary language folder", {"temp/German/Notes.txt", "temp/Notes.txt"}, false,
         Path("temp/German/Notes.txt")},
        {"the temporary folder", {"temp/Notes.txt", "app/English/Notes.txt"}, false, Path("temp/Notes.txt")},
        {"nowhere: the name", {}, false, "="},
        {"the application even after a failure", {"app/German/Notes.txt"}, true, Path("app/German/Notes.txt")},
        {"a failure keeps the temporary folder out", {"temp/Notes.txt"}, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(Path("app"));
        fs::remove_all(Path("temp"));
        fs::create_directories(Path("app"));
        fs::create_directories(Path("temp"));
        for (const std::string& file : c.files) {
            fs::create_directories(fs::path(Path(file)).parent_path());
            Testing::WriteWhole(Path(file), file);
        }
        const std::string found = LocateInstallerDataFile("Notes.txt", c.previousFailed ? failed : ok);
        EXPECT_EQ(found, c.expected == "=" ? "Notes.txt" : c.expected);
    }
    // A name with folders is looked up below each place, separators as given when not found.
    EXPECT_EQ(LocateInstallerDataFile("Logs\\Head.html", ok), "Logs\\Head.html");
    fs::create_directories(Path("temp/Logs"));
    Testing::WriteWhole(Path("temp/Logs/Head.html"), "<html>");
    EXPECT_EQ(LocateInstallerDataFile("Logs\\Head.html", ok), Path("temp/Logs/Head.html"));

    // The engine's form: a file that must exist and is missing is an error naming it.
    std::string path;
    InstallerStatus status;
    LocateInstallerDataFile(&path, "Missing.html", &status, true);
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_NE(status.message.find("Missing.html"), std::string::npos) << status.message;
    InstallerStatus found;
    LocateInstallerDataFile(&path, "Logs\\Head.html", &found, true);
    EXPECT_EQ(found.code, kInstallerSuccess);
    EXPECT_EQ(path, Path("temp/Logs/Head.html"));
}

TEST_F(InstallerFileSearchTest, AFileFoundInOtherLetterCaseIsNamedInTheWarning) {
    Testing::WriteWhole(Path("app/ReadMe.txt"), "x");
    const InstallerStatus warning = CheckFileNameCase("readme.TXT", Path("app/readme.TXT"));
    EXPECT_EQ(warning.code, kInstallerWarning);
    EXPECT_EQ(warning.message,
              "A problem with filename case has been detected. The data references a file named \"readme.TXT\", but "
              "the actual filename is \"ReadMe.txt\".");
    fs::create_directories(Path("app/Sub"));
    Testing::WriteWhole(Path("app/Sub/Page.xml"), "x");
    EXPECT_EQ(CheckFileNameCase("Sub\\Page.xml", Path("app/Sub/Page.xml")).code, kInstallerSuccess);
    EXPECT_EQ(CheckFileNameCase("sub\\Page.xml", Path("app/Sub/Page.xml")).message.find("\"Sub\\Page.xml\"") !=
                  std::string::npos,
              true);
    // A real path shorter than the name, or none at all: nothing to say.
    EXPECT_EQ(CheckFileNameCase(std::string(600, 'a') + "/../../ReadMe.txt", "/x").code, kInstallerSuccess);
    EXPECT_EQ(CheckFileNameCase("ReadMe.txt", "relative/ReadMe.txt").code, kInstallerSuccess);
    // The search still hands out the file it found.
    EXPECT_EQ(LocateInstallerDataFile("readme.TXT", InstallerStatus()), Path("app/readme.TXT"));
}

}  // namespace
