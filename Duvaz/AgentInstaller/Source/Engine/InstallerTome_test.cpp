// The tome and the install's locale: the tome symbols, the tome among the product's candidates (an
// enciphered copy, a pattern on a mounted disc, none at all, a damaged one), the named tomes of
// installer arguments 27 and 20, the locale code list and the locale choice, and the extraction of
// the install disc's locale folders.
#include "Duvaz/AgentInstaller/Source/Engine/InstallerTome.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Targets/ArchiveTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerFileTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Engine/InstallerLanguageTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerPlatform.h"
#include "Shared/Shared/SRegCompat/SRegCompat.h"
#include "System/File/File.h"
#include "System/Streaming/StreamingTestSupport.h"

namespace {

namespace fs = std::filesystem;
namespace Testing = Zentrova::Streaming::Testing;
using InstallerTesting::ScopedLanguage;

// Shared by the enciphering of the test tome and the installer state's decryptionKey; the tome
// opens because both sides use the same 32 characters.
const std::string kKey = "0123456789abcdef0123456789ABCDEF";

// FakeDiscs is a plain function with no state of its own, so the one pretended disc is described
// by these two globals. The root must end in a backslash, since file names are appended directly.
std::string g_fakeDiscName;
std::string g_fakeDiscRoot;
// Answers as a volume search would: the root comes back when the name matches and the file exists
// below it, otherwise "". A test therefore has to write the file before it asks for the disc.
std::string FakeDiscs(const std::string& name, const std::string& file) {
    if (name != g_fakeDiscName)
        return std::string();
    return Zentrova::File::IsFile(ConvertToNativePath(g_fakeDiscRoot + file).c_str()) ? g_fakeDiscRoot : std::string();
}

// Gives each test a scratch folder with "src" as the installer's source folder and a table that
// already knows the bootstrap places. The installer's arguments, definitions and state are
// process-wide singletons, so they are wiped both before and after each test.
class InstallerTomeTest : public Testing::ScratchTest {
protected:
    void SetUp() override {
        Testing::ScratchTest::SetUp();
        Clear();
        fs::create_directories(Path("src"));
        // The trailing backslash is part of the value, because "{BootstrapPath}" is followed
        // directly by a file name.
        source_ = ConvertToInstallerPath(Path("src")) + "\\";
        SetTomeBootstrapSymbols(table_, Path("src/Installer.app"), source_);
    }
    void TearDown() override {
        Clear();
        // Drops FakeDiscs again; otherwise later tests would go on searching the pretended disc.
        InstallerPlatform::SetVolumeFinderForTesting(nullptr);
        Testing::ScratchTest::TearDown();
    }
    // Static and callable in the middle of a test, so loops over cases can start each one from the
    // same empty state. A singleton newly used by the code under test needs its reset added here.
    static void Clear() {
        InstallerArgs::Clear();
        InstallerProductDefs::Instance().Clear();
        InstallerProductData::Instance().Clear();
        Symbols::Instance().Clear();
        InstallerState::Instance().decryptionKey.clear();
        InstallerState::Instance().optionList.clear();
        InstallerState::Instance().localeCodes.clear();
        InstallerState::Instance().localeChosen = false;
        ResetInstallerTempDataFolder();
    }
    // A tome holding "which" = which, and Localization.xml where given.
    void WriteTome(const std::string& relative, const std::string& which, const char* localization = nullptr) {
        fs::create_directories(fs::path(Path(relative)).parent_path());
        InstallerTesting::ArchiveFiles files = {{"which", which}};
        // The argument is the full path inside the archive, not just a flag, so a test decides in
        // which folder "Localization.xml" lies.
        if (localization != nullptr)
            files.emplace_back(localization, "<x/>");
        InstallerTesting::WriteArchive(Path(relative), files);
    }
    // Identifies which archive was opened by its "which" entry. The "<unreadable>" text makes a
    // failed read show up as a mismatch rather than as an empty string.
    static std::string Which(const KVRArchive& archive) {
        Zentrova::Util::Buffer<0, unsigned char> which;
        if (KVRFile::ReadEntireFile("which", archive.GetHandle(), &which).code != kInstallerSuccess)
            return "<unreadable>";
        return std::string(reinterpret_cast<const char*>(which.data), which.size);
    }

    InstallerTomeSymbolTable table_;
    std::string source_;
};

TEST_F(InstallerTomeTest, TheTomeTableNamesTheBootstrapPlacesAndMarksUnknownNames) {
    const std::string tome = Path("src/Installer.app");
    EXPECT_EQ(table_.Expand("{BootstrapInstLauncher}"), tome + "/Contents/MacOSClassic/InstallerLauncher");
    EXPECT_EQ(table_.Expand("{Bundle}standalone.KVR"), tome + "/Contents/Resources/standalone.KVR");
    EXPECT_EQ(table_.Expand("{BootstrapEXE}"), tome);
    EXPECT_EQ(table_.Expand("{BootstrapPath}x.KVR"), source_ + "x.KVR");
    // No disc symbols are set here, so "{CD2}" turns into "?" while the rest of the pattern stays
    // in place.
    EXPECT_EQ(table_.Expand("{CD2}Setup\\Tome.KVR"), "?Setup\\Tome.KVR");
    // Symbols holds the relative form: the file name of the tome path, without the scratch folder
    // in front.
    EXPECT_EQ(Symbols::Instance().Expand("{Bundle}"), "Installer.app\\Contents\\Resources\\");
}

TEST_F(InstallerTomeTest, TheTomeIsTheFirstCandidateThatOpens) {
    // An enciphered copy beside a damaged file and a missing one; a disc that is not there.
    WriteTome("plain.kvr", "enciphered");
    // The enciphered bytes come from an archive written outside "src", so the readable original is
    // not among the candidates.
    Testing::WriteWhole(Path("src/Installer Tome.kvre"),
                        InstallerTesting::Enciphered(Testing::ReadWhole(Path("plain.kvr")), kKey));
    Testing::WriteWhole(Path("src/Damaged.KVR"), "this is no archive");
    InstallerState::Instance().decryptionKey = kKey;
    // Each row gives the candidates in search order and what must remain afterwards. In the first,
    // the disc pattern is skipped, "Missing.KVR" is tried but not counted, and the enciphered copy
    // is counted and opened: count 1.
    const struct {
        const char* what;
        std::vector<BootstrapArchive> candidates;
        bool opens;
        const char* which;
        int32_t count;
        const char* lastTried;  // below the source folder; "" for none
    } cases[] = {
        {"the enciphered copy with the key",
         {{"{CD1}Setup\\Tome.KVR", 0}, {"{BootstrapPath}Missing.KVR", 0}, {"{BootstrapPath}Installer Tome.kvre", 0}},
         true, "enciphered", 1, "Installer Tome.kvre"},
        {"no candidate at all: 807", {{"{CD1}Setup\\Tome.KVR", 0}, {"{BootstrapPath}Missing.KVR", 0}}, false, "", 0,
         "Missing.KVR"},
        {"only patterns on missing discs", {{"{CD0}Tome.KVR", 0}, {"{CD1}Tome.KVR", 0}}, false, "", 0, ""},
        {"a damaged candidate: 2140", {{"{BootstrapPath}Damaged.KVR", 0}, {"{BootstrapPath}Missing.KVR", 0}}, false, "",
         1, "Missing.KVR"},
        {"after a damaged one", {{"{BootstrapPath}Damaged.KVR", 0}, {"{BootstrapPath}Installer Tome.kvre", 0}}, true,
         "enciphered", 2, "Installer Tome.kvre"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KVRArchive tome;
        std::string tried;
        // Starts at -1 to show that OpenTomeArchive sets the count to 0 itself, even when it skips
        // each pattern.
        int32_t count = -1;
        OpenTomeArchive(tome, &tried, table_, c.candidates, &count);
        EXPECT_EQ(tome.IsOpen(), c.opens);
        EXPECT_EQ(count, c.count);
        // With nothing but patterns on missing discs the path is never written, hence the empty
        // expectation. After a damaged file followed by a missing one, the missing one is the last
        // tried.
        EXPECT_EQ(tried, *c.lastTried ? source_ + c.lastTried : "");
        if (c.opens)
            EXPECT_EQ(Which(tome), c.which);
        else
            EXPECT_EQ(GetNoTomeError(count), c.count == 0 ? 807 : 2140);
    }
}

TEST_F(InstallerTomeTest, APatternOnADiscOpensFromTheMountedDisc) {
    // Declared ahead of the archive so that it is destroyed after it: the mount outlasts the tome
    // opened from it.
    std::unique_ptr<InstallerFileTesting::LoopMount> disc;
    const std::vector<BootstrapArchive> candidates = {{"{CD1}Setup\\Tome.KVR", 0x2}, {"{BootstrapPath}Missing.KVR", 0}};
    // The number in the pattern is the index here, so "{CD1}" means "GAMEDISC2", the second name.
    const std::vector<std::string> discNames = {"GAME DISC 1", "GAMEDISC2"};
    std::string root;
    if (InstallerFileTesting::IsRoot()) {
        // A labelled image (ext4: this kernel has no vfat) mounted under its label's name.
        fs::create_directories(Path("mnt"));
        disc = std::make_unique<InstallerFileTesting::LoopMount>(
            Path("disc.img"), Path("mnt/GAMEDISC2"), 4 << 20,
            std::vector<std::string>{"mkfs.ext4", "-q", "-F", "-L", "GAMEDISC2"});
        ASSERT_TRUE(disc->Mounted());
        root = Path("mnt/GAMEDISC2");
    } else {
        // Without root, a mount table of the test's own.
        root = Path("fake/GAMEDISC2");
        g_fakeDiscName = "GAMEDISC2";
        g_fakeDiscRoot = ConvertToInstallerPath(root) + "\\";
        InstallerPlatform::SetVolumeFinderForTesting(&FakeDiscs);
    }
    // WriteTome takes a path below the scratch folder, so that prefix and its slash are cut off.
    // The tome must exist before SetTomeDiscSymbols runs, because a disc without the file does not
    // get its symbol.
    WriteTome(root.substr(root_.size() + 1) + "/Setup/Tome.KVR", "disc");
    SetTomeDiscSymbols(table_, candidates, discNames);
    EXPECT_EQ(table_.Expand("{CD1}"), ConvertToInstallerPath(root) + "\\");
    // A name for disc 0 exists, but no candidate pattern mentions it, so the symbol is never set.
    EXPECT_EQ(table_.Expand("{CD0}"), "?");
    KVRArchive tome;
    std::string tried;
    int32_t count = 0;
    OpenTomeArchive(tome, &tried, table_, candidates, &count);
    ASSERT_TRUE(tome.IsOpen());
    EXPECT_EQ(Which(tome), "disc");
    EXPECT_EQ(count, 1);
    EXPECT_EQ(tried, ConvertToInstallerPath(root) + "\\Setup\\Tome.KVR");
}

// Covers the precedence of the named tomes: 27 before 20, and either before the candidates.
// "Second.KVR" is a valid candidate throughout, so a tome left closed proves that the search did
// not fall back to it.
TEST_F(InstallerTomeTest, NamedTomesOfTheInstallerArguments) {
    WriteTome("src/Bootstrap.KVR", "bootstrap", "InstallCD\\ALL\\Localization.xml");
    WriteTome("src/NoLocalization.KVR", "bare");
    WriteTome("src/First.KVR", "first");
    WriteTome("src/Second.KVR", "second");
    const std::vector<BootstrapArchive> candidates = {{"{BootstrapPath}Second.KVR", 0}};
    // Builds a new archive for each attempt, so IsOpen() cannot report a tome left over from the
    // previous one.
    const auto open = [this, &candidates](std::string* tried, int32_t* count) {
        auto tome = std::make_unique<KVRArchive>();
        OpenTomeArchive(*tome, tried, table_, candidates, count);
        return tome;
    };
    std::string tried;
    int32_t count = 0;
    InstallerArgs::Set("Bootstrap.KVR", 27);
    InstallerArgs::Set("First.KVR", 20);
    auto tome = open(&tried, &count);
    ASSERT_TRUE(tome->IsOpen());
    EXPECT_EQ(Which(*tome), "bootstrap");
    EXPECT_EQ(count, 1);
    // A bootstrap tome without "Localization.xml" is closed again: 2140.
    InstallerArgs::Set("NoLocalization.KVR", 27);
    // Argument 20 still names a tome that would open, yet it is not used. The file existed and was
    // counted, which is why the error is 2140 and not 807.
    tome = open(&tried, &count);
    EXPECT_FALSE(tome->IsOpen());
    EXPECT_EQ(GetNoTomeError(count), 2140);
    EXPECT_EQ(tried, source_ + "NoLocalization.KVR");
    // Argument 20: its first value, and the candidates are not tried.
    InstallerArgs::Clear();
    InstallerArgs::Set("First.KVR", 20);
    InstallerArgs::Set("Second.KVR", 20);
    tome = open(&tried, &count);
    ASSERT_TRUE(tome->IsOpen());
    EXPECT_EQ(Which(*tome), "first");
    InstallerArgs::Clear();
    InstallerArgs::Set("Missing.KVR", 20);
    // Nothing by that name exists, so the count is 0 even though the candidate "Second.KVR" is
    // there.
    tome = open(&tried, &count);
    EXPECT_FALSE(tome->IsOpen());
    EXPECT_EQ(GetNoTomeError(count), 807);
}

TEST_F(InstallerTomeTest, TheLocaleCodeListIsEachRunsOwn) {
    InstallerProductDefs::Instance().SetBaseValue("LocCodeList", "deDE//frFR");
    SplitLocaleCodeList();
    EXPECT_EQ(InstallerState::Instance().localeCodes, (std::vector<std::string>{"deDE", "", "frFR"}));
    // The next product's start-up in the same process: its own list, nothing of the first.
    InstallerProductDefs::Instance().Clear();
    InstallerProductDefs::Instance().SetBaseValue("LocCodeList", "enUS");
    SplitLocaleCodeList();
    EXPECT_EQ(InstallerState::Instance().localeCodes, (std::vector<std::string>{"enUS"}));
    // With "LocCodeList" gone the split must still empty the state's list, or the codes of the
    // previous run would remain.
    InstallerProductDefs::Instance().Clear();
    SplitLocaleCodeList();
    EXPECT_TRUE(InstallerState::Instance().localeCodes.empty());

    // Whole codes, letter case aside.
    const struct {
        const char* list;
        const char* code;
        bool listed;
    } cases[] = {
        {"deDE/frFR", "frfr", true}, {"deDE/frFR", "E/f", false}, {"deDE/frFR", "deD", false},
        {"deDE/frFR", "", false},    {"deDE//frFR", "", false},   {"enUS", "ENUS", true},
    };
    // "E/f" occurs in "deDE/frFR" as text across the separator, and "" equals the middle piece of
    // "deDE//frFR"; neither may count as listed.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " " + c.code);
        EXPECT_EQ(IsLocaleInList(c.list, c.code), c.listed);
    }
}

TEST_F(InstallerTomeTest, TheLocaleIsChosenFromTheListTheEarlierInstallAndTheSystem) {
    // Both variables are redirected before the first registry call, so the test writes to its
    // scratch folder and not to the user's own data.
    InstallerTesting::ScopedVariable config("XDG_CONFIG_HOME", Path("config").c_str());
    // The registry of the machine (the earlier install's path) is kept in the scratch folder's data.
    InstallerTesting::ScopedVariable data("XDG_DATA_HOME", Path("data").c_str());
    fs::create_directories(Path("earlier"));
    // The rows set the sources against each other. In the second, the German system would give the
    // listed "deDE", so "frFR" shows that the earlier install wins; the row with argument 14 uses
    // the same contrast.
    const struct {
        const char* what;
        const char* list;
        const char* earlier;    // the earlier install's Launcher.db; null: no earlier install
        const char* argument14;  // null: not given
        const char* language;    // LANGUAGE
        const char* chosen;
    } cases[] = {
        {"a single code decides alone", "koKR", "deDE", nullptr, "fr", "koKR"},
        {"the earlier install's locale when listed", "deDE/frFR", "frFR", nullptr, "de", "frFR"},
        {"an unlisted earlier locale and an unlisted system: the first", "deDE/frFR", "enUS", nullptr, "en", "deDE"},
        {"no earlier install, a Korean system not listed: the first", "deDE/enUS", nullptr, nullptr, "ko", "deDE"},
        {"the system's locale when listed", "deDE/frFR/ptPT", nullptr, nullptr, "pt_PT", "ptPT"},
        {"argument 14 stands in for the earlier install", "deDE/frFR", nullptr, "frFR", "de", "frFR"},
        {"no part of a code counts", "deDE/frFR", "E/f", nullptr, "it", "deDE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the argument 14 and the definitions of the previous row, which would otherwise
        // decide this one.
        Clear();
        ScopedLanguage language(c.language, nullptr);
        InstallerProductDefs::Instance().SetBaseValue("UseInstalledLocale", "1");
        InstallerProductDefs::Instance().SetBaseValue("LocCodeList", c.list);
        // Placed in the product data and not in the definitions, so the lookup goes through
        // FindInstalledLocale's second source for the key.
        InstallerProductData::Instance().SetBaseValue("OriginalInstallPathRegistryKey", "Zentrova\\Game\\InstallPath");
        // "earlier/Launcher.db" stays on disk between rows. Deleting the registry value is what
        // makes a row without an earlier install really have none.
        SRegCompat::DeleteValue("Zentrova\\Game", "InstallPath", SRegCompat::kLocalMachine);
        if (c.earlier != nullptr) {
            Testing::WriteWhole(Path("earlier/Launcher.db"), c.earlier);
            ASSERT_TRUE(SRegCompat::WriteString("Zentrova\\Game", "InstallPath", Path("earlier").c_str(),
                                                SRegCompat::kLocalMachine));
        }
        SRegCompat::Flush();
        if (c.argument14 != nullptr)
            InstallerArgs::Set(c.argument14, 14);
        ASSERT_TRUE(ChooseInstalledLocale());
        EXPECT_EQ(InstallerProductDefs::Instance().Expand("{LocCode}"), c.chosen);
        EXPECT_TRUE(InstallerState::Instance().localeChosen);
    }
    Clear();
    InstallerProductDefs::Instance().SetBaseValue("LocCodeList", "deDE/frFR");
    // The list alone is not enough: the function returns before it writes "LocCode" or sets the
    // flag.
    EXPECT_FALSE(ChooseInstalledLocale());  // without "UseInstalledLocale"
    EXPECT_FALSE(InstallerState::Instance().localeChosen);
}

TEST_F(InstallerTomeTest, TheSystemLocaleOfThePreferredLanguage) {
    // "de_AT" falls back to German, while "pt_PT" and "en_GB" have names of their own. "nl:ko" is
    // a preference list whose first language is not offered, so Korean is taken; "pl" matches
    // nothing and gives "enUS".
    const struct {
        const char* language;
        const char* code;
    } cases[] = {
        {"de_AT", "deDE"}, {"pt_BR", "ptBR"}, {"pt_PT", "ptPT"}, {"ru", "ruRU"}, {"it", "itIT"}, {"es_MX", "esMX"},
        {"en_GB", "enGB"}, {"zh_CN", "zhCN"}, {"pl", "enUS"},    {"C", "enUS"}, {"nl:ko", "koKR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        ScopedLanguage language(c.language, nullptr);
        EXPECT_EQ(GetPreferredSystemLocale(), c.code);
    }
}

TEST_F(InstallerTomeTest, TheTomeOrTheOptionListGivesTheLocale) {
    WriteTome("tome.kvr", "t");
    InstallerTesting::WriteArchive(Path("launcher.kvr"), {{"Launcher.db", "frFR"}});
    InstallerTesting::WriteArchive(Path("empty.kvr"), {{"Launcher.db", ""}});
    // Two entries, so that "esES" in the results shows the first one being used.
    InstallerState::Instance().optionList = {"esES", "deDE"};
    const struct {
        const char* tome;
        const char* code;
    } cases[] = {{"launcher.kvr", "frFR"}, {"empty.kvr", "esES"}, {"tome.kvr", "esES"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tome);
        // Clears the "LocCode" of the previous row; a call that set nothing would otherwise pass
        // on the old value.
        InstallerProductDefs::Instance().Clear();
        KVRArchive tome;
        // The arguments repeat those of a named tome: 1000 is kTomeOpenParameter, and 0 stands
        // where OpenNamedTome passes it.
        ASSERT_EQ(tome.Open(Path(c.tome), 1000, 0).code, kInstallerSuccess);
        SetLocaleFromTome(tome.GetHandle());
        EXPECT_EQ(InstallerProductDefs::Instance().Expand("{LocCode}"), c.code);
    }
    InstallerArgs::Set("enGB", 14);
    SetPatchLocaleDefinition();
    EXPECT_EQ(InstallerProductDefs::Instance().Expand("{patchLocale}"), "enGB");
}

TEST_F(InstallerTomeTest, TheInstallDiscsLocaleFoldersAreExtracted) {
    // Moves the cache folder into the scratch folder for the length of the test.
    InstallerTesting::ScopedVariable cache("XDG_CACHE_HOME", Path("cache").c_str());
    InstallerTesting::WriteArchive(Path("src/Data.KVR"), {
                                                             {"InstallCD\\Unpack\\plain.txt", "plain"},
                                                             {"InstallCD\\deDE\\Unpack\\de.txt", "de"},
                                                             {"InstallCD\\Global\\Unpack\\global.txt", "global"},
                                                             {"InstallCD\\GAME\\deDE\\Unpack\\game-de.txt", "game"},
                                                             {"InstallCD\\ALL\\deDE\\Unpack\\all-de.txt", "all"},
                                                             {"InstallCD\\ALL\\Global\\Unpack\\all-global.txt", "ag"},
                                                             {"InstallCD\\ALL\\frFR\\Unpack\\fr.txt", "fr"},
                                                         });
    SetInstallerSourceFolder(source_);
    InstallerProductData::Instance().SetBaseValue("MacOS_InstallerData", "Disc::Data.KVR");
    // "fr.txt" is in the archive but in no row, since no row chooses "frFR". With "GAME" the files
    // "de.txt" and "global.txt" drop out as well, because the product's folder takes the place of
    // the disc's top. The archive has no Global folder for "GAME", and success is expected all the
    // same.
    const struct {
        const char* what;
        const char* productCode;
        const char* locCode;
        InstallerDataKind archiveKind;
        std::vector<std::string> files;
    } cases[] = {
        {"no locale code: the kind's folder", nullptr, nullptr, kInstallerData, {"plain.txt"}},
        {"the locale and global folders of the disc's top and ALL", nullptr, "deDE", kInstallerData,
         {"all-de.txt", "all-global.txt", "de.txt", "global.txt"}},
        {"the product's folder and ALL", "GAME", "deDE", kInstallerData, {"all-de.txt", "all-global.txt", "game-de.txt"}},
        {"preload data: no ALL", "GAME", "deDE", kPreloadUIData, {"game-de.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Extraction adds files to this folder, so without the reset the files of earlier rows
        // would be listed too.
        ResetInstallerTempDataFolder();
        Symbols::Instance().Clear();
        InstallerProductDefs::Instance().Clear();
        if (c.productCode != nullptr)
            Symbols::Instance().SetBaseValue("ProductCode", c.productCode);
        if (c.locCode != nullptr)
            InstallerProductDefs::Instance().SetBaseValue("LocCode", c.locCode);
        EXPECT_EQ(ExtractInstallDiscFolder("Unpack", c.archiveKind, 0).code, kInstallerSuccess);
        std::vector<std::string> files;
        for (const auto& entry : fs::directory_iterator(ConvertToNativePath(GetInstallerTempDataFolder())))
            files.push_back(entry.path().filename().string());
        // directory_iterator promises no order, while the expected names are written in sorted
        // order.
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, c.files);
    }
    // Clear() does not touch the source folder, so the test has to undo its own setting.
    SetInstallerSourceFolder("");
}

}  // namespace
