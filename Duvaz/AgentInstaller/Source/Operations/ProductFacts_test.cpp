// The installed locale, data level, language and region of game folders on temporary trees.
#include "Duvaz/AgentInstaller/Source/Operations/ProductFacts.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "Duvaz/AgentInstaller/Source/Targets/ArchiveTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "System/Streaming/StreamingTestSupport.h"

namespace {

using Zentrova::Streaming::Testing::WriteWhole;

// Found facts stay in memory across tests, because they are kept per folder until
// ForgetProductFacts runs. The fixture forgets them on both sides of each test, so an answer found
// in one test cannot serve a later one that uses the same scratch path.
class ProductFactsTest : public Zentrova::Streaming::Testing::ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        ProductFacts::ForgetProductFacts();
    }
    void TearDown() override {
        ProductFacts::ForgetProductFacts();
        ScratchTest::TearDown();
    }
    // Writes each file below the folder (created as needed).
    std::string Game(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
        // Made even for an empty file list, so the "nothing at all" case searches a real, empty
        // folder. A second call with the same name adds to the folder and clears nothing.
        std::filesystem::create_directories(Path(name));
        for (const auto& [relative, content] : files) {
            // Parents are created per file, so an entry such as "Conf/Config2.conf/x" turns
            // "Config2.conf" into a folder, which is how the cases put a folder where a file is
            // expected.
            std::filesystem::create_directories(std::filesystem::path(Path(name + "/" + relative)).parent_path());
            WriteWhole(Path(name + "/" + relative), content);
        }
        return Path(name);
    }
    // The installer form with its closing backslash is what FindCommonDataArchive takes;
    // GetInstalledLocale is called with native paths as well.
    std::string Installer(const std::string& folder) { return ConvertToInstallerPath(folder) + "\\"; }
};

TEST_F(ProductFactsTest, InstalledLocaleCases) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        const char* locale;
    };
    // In the first case both archives exist, so "deDE" can only come from the configuration file.
    // In the second, "frFR" has no archive and there is no Config file, so the answer falls to
    // "enUS". With the ruRU and deDE archives and no configuration, "deDE" is expected, so it is
    // tried before "ruRU". "xxYY" has an archive but gives "", since Other.conf is not read and
    // "xxYY" is no fallback.
    const Case cases[] = {
        {"config names an installed locale",
         {{"Conf/Config.conf", "SET realm \"x\"\nSET locale \"deDE\"\n"}, {"Data/deDE/locale-deDE.KVR", "k"},
          {"Data/enUS/locale-enUS.KVR", "k"}},
         "deDE"},
        {"runonce names a locale that is not installed: config, then the fallbacks",
         {{"Conf/RunOnce-Installer.conf", "SET locale \"frFR\""}, {"Data/enUS/locale-enUS.KVR", "k"}},
         "enUS"},
        {"runonce wins over config",
         {{"Conf/RunOnce-Installer.conf", "SET locale \"koKR\""}, {"Conf/Config.conf", "SET locale \"deDE\""},
          {"Data/koKR/locale-koKR.KVR", "k"}, {"Data/deDE/locale-deDE.KVR", "k"}},
         "koKR"},
        {"capitals match and stay as written",
         {{"Conf/config.CONF", "set LOCALE \"ESMX\""}, {"Data/ESMX/locale-ESMX.KVR", "k"}},
         "ESMX"},
        {"the first match anywhere counts",
         {{"Conf/Config.conf", "junk SET locale \"ptBR\" SET locale \"itIT\""}, {"Data/ptBR/locale-ptBR.KVR", "k"},
          {"Data/itIT/locale-itIT.KVR", "k"}},
         "ptBR"},
        {"no configuration: the first fallback whose archive exists",
         {{"Data/ruRU/locale-ruRU.KVR", "k"}, {"Data/deDE/locale-deDE.KVR", "k"}},
         "deDE"},
        {"an empty file and a folder named like a config are skipped",
         {{"Conf/Config.conf", ""}, {"Conf/Config2.conf/x", "SET locale \"zhCN\""}, {"Data/zhCN/locale-zhCN.KVR", "k"},
          {"Data/itIT/locale-itIT.KVR", "k"}},
         "zhCN"},
        {"other names in Conf are not read",
         {{"Conf/Other.conf", "SET locale \"xxYY\""}, {"Data/xxYY/locale-xxYY.KVR", "k"}},
         ""},
        {"a locale of the wrong shape does not match",
         {{"Conf/Config.conf", "SET locale \"enU\""}}, ""},
        {"nothing at all", {}, ""},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder per case (game0, game1 and so on) keeps a locale remembered for one case
        // from answering the next.
        const std::string folder = Game("game" + std::to_string(index++), c.files);
        EXPECT_EQ(ProductFacts::GetInstalledLocale(folder), c.locale);
    }
}

// Asks two folders in turn, changes the first on disk, and then forgets, to tell remembered
// answers from fresh ones.
TEST_F(ProductFactsTest, EachFolderAnswersForItselfUntilTheEngineShutsDown) {
    const std::string first = Game("first", {{"Data/deDE/locale-deDE.KVR", "k"}, {"Data/common.KVR", "k"}});
    const std::string second = Game("second", {{"Data/frFR/locale-frFR.KVR", "k"}, {"Data/art.KVR", "k"}});
    EXPECT_EQ(ProductFacts::GetInstalledLocale(first), "deDE");
    EXPECT_EQ(ProductFacts::GetInstalledLocale(second), "frFR");
    // The first folder has only common.KVR, which is level 2; the second has art.KVR, which alone
    // is level 4.
    EXPECT_EQ(ProductFacts::FindCommonDataArchive(Installer(first)), 2);
    EXPECT_EQ(ProductFacts::FindCommonDataArchive(Installer(second)), 4);

    // Remembered: a changed folder answers as before, in either spelling of its path.
    std::filesystem::remove_all(Path("first/Data"));
    // The new tree has neither a deDE archive nor common.KVR, so the "deDE" and 2 expected next
    // can come only from memory.
    Game("first", {{"Data/koKR/locale-koKR.KVR", "k"}});
    // The trailing slash here and the installer spelling on the next line must reach the same
    // remembered entry, so the folder has to be brought to one form before it is looked up.
    EXPECT_EQ(ProductFacts::GetInstalledLocale(first + "/"), "deDE");
    EXPECT_EQ(ProductFacts::GetInstalledLocale(Installer(first)), "deDE");
    EXPECT_EQ(ProductFacts::FindCommonDataArchive(Installer(first)), 2);

    // An empty answer is not kept: the folder is searched again.
    const std::string later = Game("later", {});
    // If this empty answer were remembered, the enGB archive added next would stay unseen until
    // the engine shut down.
    EXPECT_EQ(ProductFacts::GetInstalledLocale(later), "");
    Game("later", {{"Data/enGB/locale-enGB.KVR", "k"}});
    EXPECT_EQ(ProductFacts::GetInstalledLocale(later), "enGB");

    ProductFacts::ForgetProductFacts();
    // With the memory gone the disk decides again: the koKR archive is found, and the level is 1
    // because no common archive is left.
    EXPECT_EQ(ProductFacts::GetInstalledLocale(first), "koKR");
    EXPECT_EQ(ProductFacts::FindCommonDataArchive(Installer(first)), 1);
}

TEST_F(ProductFactsTest, CommonDataLevels) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> files;
        int32_t level;
    };
    // The numbered archives count only as an unbroken chain: common.KVR gives 2, adding common-2
    // gives 3, and adding common-3 gives 4, while common-3 without common-2 stays at 2. art.KVR
    // alone gives 4. A folder named common.KVR does not count as the archive, so that case is 1.
    const Case cases[] = {
        {{}, 1},
        {{{"Data/common.KVR", "k"}}, 2},
        {{{"Data/common.KVR", "k"}, {"Data/common-2.KVR", "k"}}, 3},
        {{{"Data/common.KVR", "k"}, {"Data/common-2.KVR", "k"}, {"Data/common-3.KVR", "k"}}, 4},
        {{{"Data/common.KVR", "k"}, {"Data/common-3.KVR", "k"}}, 2},
        {{{"Data/art.KVR", "k"}}, 4},
        {{{"Data/common.KVR/inner", "k"}}, 1},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(index);
        const std::string folder = Installer(Game("level" + std::to_string(index++), c.files));
        EXPECT_EQ(ProductFacts::FindCommonDataArchive(folder), c.level);
        // Level 1 is also the answer when no archive is found, so the two functions must agree on
        // everything above it.
        EXPECT_EQ(ProductFacts::HasCommonDataArchives(folder), c.level > 1);
    }
    EXPECT_EQ(ProductFacts::ConstantDataLevel(), 1);
}

TEST_F(ProductFactsTest, LanguageIsKeptPerFolder) {
    const std::string game = Installer(Game("strategy", {{"Mods/Core.GV2Mod/deDE.GV2Data", "d"}}));
    const std::string other = Installer(Game("other", {{"Mods/Core.GV2Mod/frFR.GV2Data", "d"}}));
    // The buffer is exactly four letters and the terminator. The folder has no enUS data file, so
    // this call fails, and the failure must not be remembered: the deDE call below still succeeds.
    char language[5] = "enUS";
    InstallerStatus status = ProductFacts::SetLanguage(game, language);
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_EQ(status.errorId, 108);
    EXPECT_EQ(status.message, "Locale not installed: \"enUS\". <ContactTechSupport> (SetLanguage)");
    memcpy(language, "deDE", 5);
    EXPECT_EQ(ProductFacts::SetLanguage(game, language).code, kInstallerSuccess);
    // There is no frFR data file in this folder either, yet the call succeeds: the remembered
    // "deDE" is copied over the caller's "frFR" before any file is looked for.
    memcpy(language, "frFR", 5);
    EXPECT_EQ(ProductFacts::SetLanguage(game, language).code, kInstallerSuccess);
    EXPECT_STREQ(language, "deDE") << "the first success stays for the folder";
    memcpy(language, "frFR", 5);
    EXPECT_EQ(ProductFacts::SetLanguage(other, language).code, kInstallerSuccess);
    EXPECT_STREQ(language, "frFR") << "another folder answers for itself";
}

TEST_F(ProductFactsTest, RegionCodes) {
    struct Case {
        const char* text;
        const char* region;
    };
    // A null region means the error is expected. The keys may come in either order, and lines may
    // end in LF, CRLF, a lone CR or the end of the text. Keys match by case, so "language" is not
    // found. A value that is not two characters long does not count ("USA", "e"). A later line
    // replaces an earlier one: US and then GB gives "enGB".
    const Case cases[] = {
        {"Language=en\nCountry=US\n", "enUS"},
        {"Country=US\r\nLanguage=en", "enUS"},
        {"Language=en\rCountry=US\r", "enUS"},
        {"Language=en\nCountry=USA\n", nullptr},
        {"language=en\nCountry=US\n", nullptr},
        {"Language=en\nCountry=US\nCountry=GB\n", "enGB"},
        {"Language=e\nCountry=US\n", nullptr},
        {"[Region]\nLanguage=ko\nOther=xx\nCountry=KR", "koKR"},
        {"", nullptr},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string archive = Path("region" + std::to_string(index++) + ".KVR");
        InstallerTesting::WriteArchive(archive, {{"RoA.ini", c.text}});
        // Filled beforehand, so a success that wrote nothing would show up as "xxxx" in the
        // comparison.
        char region[5] = "xxxx";
        const InstallerStatus status = ProductFacts::ReadInstalledRegionCode(ConvertToInstallerPath(archive), region);
        if (c.region != nullptr) {
            EXPECT_EQ(status.code, kInstallerSuccess) << status.message;
            EXPECT_STREQ(region, c.region);
        } else {
            EXPECT_EQ(status.code, kInstallerError);
            EXPECT_EQ(status.errorId, 108);
            EXPECT_EQ(status.message, "Could not parse region code of installed version. <ContactTechSupport>");
        }
    }
    char region[5];
    // An archive that does not open gives the same error id as one whose text cannot be parsed, so
    // callers cannot tell the two apart by id.
    const InstallerStatus missing = ProductFacts::ReadInstalledRegionCode(Path("none.KVR"), region);
    EXPECT_EQ(missing.code, kInstallerError);
    EXPECT_EQ(missing.errorId, 108);
    const std::string noIni = Path("noini.KVR");
    InstallerTesting::WriteArchive(noIni, {{"Other.ini", "Language=en\nCountry=US\n"}});
    // The archive opens but has no RoA.ini; here any code from kInstallerError upward is accepted,
    // not one exact code.
    EXPECT_GE(ProductFacts::ReadInstalledRegionCode(noIni, region).code, kInstallerError);
}

// A missing file and an unreadable one both give "", the same as an empty file would, so callers
// cannot tell these apart.
TEST_F(ProductFactsTest, LauncherDb) {
    const std::string folder = Game("launcher", {{"Launcher.db", "enGB"}});
    EXPECT_EQ(ProductFacts::ReadLauncherDb(folder), "enGB");
    EXPECT_EQ(ProductFacts::ReadLauncherDb(Path("none")), "");
    // A folder in its place opens but cannot be read: nothing, not zero bytes.
    std::filesystem::create_directories(Path("dir/Launcher.db"));
    EXPECT_EQ(ProductFacts::ReadLauncherDb(Path("dir")), "");
}

}  // namespace
