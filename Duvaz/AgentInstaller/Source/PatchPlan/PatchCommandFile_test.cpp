/*
 * Turns command text into signed archives, runs a patcher's command reader over them and compares
 * the returned status with what the run left behind. Results land in three places: the patcher,
 * the PatchCommandInfo and process-wide installer state such as the conditions and the launcher
 * flag. The fixture resets that shared state, installs the signing key before an archive is opened
 * and keeps opened archives alive until tear-down. Version checks also need bundles with an
 * Info.plist under the scratch game folder, written before the read. The last test leaves the
 * command reader aside and exercises opening and reading archives directly.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/Conditions.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/LocalizationTable.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PatchArchive.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PatchPlanTestSupport.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PatcherSpecific.h"
#include "Duvaz/Version/VersionTestSupport.h"
#include "System/File/FileTestSupport.h"
#include "System/Streaming/FileLayer.h"

namespace {

using namespace PatchPlanTesting;

// Gives an empty string, not an error, when the fixture can't be opened, so a wrong name shows up
// later as a failed version check. Binary mode keeps the bytes of a binary plist unchanged.
std::string ReadFixture(const std::string& name) {
    std::ifstream in(std::string(VERSION_TESTDATA) + "/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Owns the archives and the install folder for one test. Tests go through Read, which packs the
// text, signs it, opens it and passes it to the patcher they supply, so one patcher can be taken
// through several files.
class PatchCommandFileTest : public Zentrova::File::Testing::ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        // The key has to be in place before Archive runs, because opening a patch archive fails
        // unless its signature matches the key the library holds.
        SigningKey::Test().SetAsLibraryKey();
        InstallerLocalization::Instance().Clear();
        Conditions::ClearAll();
        // Starts as true so that a DontRestartLauncher line has a visible effect; the flag lives
        // in a singleton and would otherwise carry over from an earlier test.
        InstallerState::Instance().restartLauncher = true;
        std::filesystem::create_directories(Path("game"));
        // Installer form with a trailing backslash. Expected messages and joined paths depend on
        // that exact ending.
        installFolder_ = ConvertToInstallerPath(Path("game")) + "\\";
    }
    void TearDown() override {
        // Archives are released first, while the signing key is still set, and the base class
        // tears down last.
        archives_.clear();
        SFileSetDefaultSignatureKey(nullptr, 0, nullptr, 0);
        Conditions::ClearAll();
        ScratchTest::TearDown();
    }

    // Signs with the test key, writes the file and opens it through the verifying call. The
    // returned reference stays good as the vector grows, since the vector holds pointers and the
    // archive itself doesn't move; it ends with TearDown.
    const PatchArchive& Archive(const std::string& name, const std::vector<TestFile>& files) {
        const std::string path = Path(name);
        EXPECT_TRUE(WriteFile(path, Sign(BuildPatchArchive(files), SigningKey::Test())));
        std::unique_ptr<PatchArchive> archive;
        const InstallerStatus status = OpenVerifiedPatchArchive(path, &archive);
        EXPECT_EQ(status.code, kInstallerSuccess) << status.message;
        archives_.push_back(std::move(archive));
        return *archives_.back();
    }
    InstallerStatus Read(TestPatcher& patcher, PatchCommandInfo& info, const std::string& text) {
        // The count of archives already held makes the file name, so the first read uses
        // patch0.KVR and the next patch1.KVR, and no archive still open is overwritten.
        const PatchArchive& archive = Archive("patch" + std::to_string(archives_.size()) + ".KVR", {{"patch.cmd", text}});
        return patcher.ReadPatchCommandFile(installFolder_, archive, info, "patch.cmd");
    }
    // Lays out a minimal macOS bundle under the game folder, where only Info.plist exists. The
    // directories must come first because a stream doesn't create them. The temporary stream
    // closes at the end of its statement, so the plist is complete before a check reads it.
    void Bundle(const std::string& relative, const std::string& plist) {
        const std::string path = Path("game/" + relative + "/Contents/Info.plist");
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << plist;
    }

    std::string installFolder_;
    std::vector<std::unique_ptr<PatchArchive>> archives_;
};

TEST_F(PatchCommandFileTest, EachKeySetsItsField) {
    struct Case {
        std::string text;
        // The checks are generic lambdas, so a case can leave unnamed whichever of the two
        // arguments it doesn't look at.
        std::function<void(const TestPatcher&, const PatchCommandInfo&)> check;
    };
    const std::vector<Case> cases = {
        {"PatchIndex 3\n", [](auto&, auto& i) { EXPECT_EQ(i.patchIndex, 2); }},
        {"RoAPatchIndex 9\r\n", [](auto&, auto& i) { EXPECT_EQ(i.patchIndex, 8); }},
        {"Universal\nPatchIndex 4\n",
         [](auto& p, auto& i) {
             EXPECT_EQ(i.patchIndex, 3);
             EXPECT_TRUE(i.isUniversal);
             // Universal does two things: it sets the flag and also puts its own name in as the
             // source version.
             EXPECT_EQ(p.sourceVersion, "Universal");
         }},
        {"SetLauncher \"$(InstallPath)\\Morvane III Launcher.app\" -x\n",
         [](auto&, auto& i) { EXPECT_EQ(i.launcherPath, "Morvane III Launcher.app"); }},
        {"SetLauncher Launcher.app more\n", [](auto&, auto& i) { EXPECT_EQ(i.launcherPath, "Launcher.app"); }},
        {"PatchVersion 1.2 \n", [](auto&, auto& i) { EXPECT_EQ(i.patchVersion, "1.2 "); }},
        {"TargetVersion 1.1.0.7  \n", [](auto& p, auto&) { EXPECT_EQ(p.targetVersion, "1.1.0.7  "); }},
        {"SourceVersion 1.0\n", [](auto& p, auto&) { EXPECT_EQ(p.sourceVersion, "1.0"); }},
        {"Test\n", [](auto&, auto& i) { EXPECT_EQ(i.startMenuShortcutName, ""); }},
        {"ComponentPatch tools\n",
         [](auto& p, auto& i) {
             EXPECT_EQ(i.component, "tools");
             EXPECT_TRUE(p.isToolsPatch);
         }},
        {"ComponentPatch Tools\n", [](auto& p, auto&) { EXPECT_FALSE(p.isToolsPatch); }},
        {"ClosedBetaHack\n", [](auto& p, auto&) { EXPECT_TRUE(p.isToolsPatch); }},
        {"ToolsPatch\n", [](auto& p, auto&) { EXPECT_TRUE(p.isToolsPatch); }},
        {"IgnoreBackupKvr\n", [](auto& p, auto&) { EXPECT_TRUE(p.ignoreBackupKvr); }},
        {"FixFonts\n", [](auto& p, auto&) { EXPECT_TRUE(p.fixFonts); }},
        {"AllowPatchSplitting\n", [](auto& p, auto&) { EXPECT_TRUE(p.allowPatchSplitting); }},
        {"StandalonePatch\n", [](auto& p, auto&) { EXPECT_TRUE(p.isStandalonePatch); }},
        {"Component vtor-bin\nSourceBaseBuildNumber 5\nDestBaseBuildNumber 6\n",
         [](auto&, auto& i) {
             // The build numbers count only under a fitting Component line: vtor-bin drops them,
             // whereas vtor-basex in the next case keeps both.
             EXPECT_EQ(i.sourceBaseBuildNumber, "");
             EXPECT_EQ(i.destBaseBuildNumber, "");
         }},
        {"Component vtor-basex\nSourceBaseBuildNumber 5\nDestBaseBuildNumber 6\n",
         [](auto&, auto& i) {
             EXPECT_EQ(i.sourceBaseBuildNumber, "5");
             EXPECT_EQ(i.destBaseBuildNumber, "6");
         }},
        {"PatchType RetailToPTR\n", [](auto&, auto& i) { EXPECT_EQ(i.patchType, 1); }},
        {"PatchType PTRToPTR\n", [](auto&, auto& i) { EXPECT_EQ(i.patchType, 2); }},
        {"PatchType ptrtoptr\n", [](auto&, auto& i) { EXPECT_EQ(i.patchType, 0); }},
        {"Language enUSx\n", [](auto&, auto& i) { EXPECT_EQ(i.language, "enUS"); }},
        {"ManifestFile HTTP://cdn.example/m.xml\n",
         [](auto& p, auto&) { EXPECT_EQ(p.manifestFile, "HTTP://cdn.example/m.xml"); }},
        {"Repairlist x\nStandaloneBundle\npatchindex 1\n# PatchIndex 1\n\n", [](auto&, auto& i) {
             EXPECT_EQ(i.patchIndex, 0);
         }},
    };
    for (const Case& c : cases) {
        // A new patcher and info for each row, since fields add up over several files and a
        // leftover value could hide a key that does nothing.
        TestPatcher patcher;
        PatchCommandInfo info;
        const InstallerStatus status = Read(patcher, info, c.text);
        EXPECT_EQ(status.code, kInstallerSuccess) << c.text << status.message;
        c.check(patcher, info);
    }
}

TEST_F(PatchCommandFileTest, ManifestPathJoinsTheInstallFolderAndMigrationIsLogged) {
    TestPatcher patcher;
    PatchCommandInfo info;
    EXPECT_EQ(Read(patcher, info, "ManifestFile \\Data\\manifest.xml\nMigrationPatch\n").code, kInstallerSuccess);
    EXPECT_EQ(patcher.manifestFile, installFolder_ + "\\Data\\manifest.xml");
    // With no number after it, MigrationPatch means mode 1. The UpgradeInstall condition stays off
    // for that mode and comes on with mode 2 further down.
    EXPECT_EQ(patcher.migrationMode, 1);
    EXPECT_FALSE(Conditions::IsTrue("UpgradeInstall"));
    EXPECT_EQ(Read(patcher, info, "MigrationPatch 0\n").code, kInstallerSuccess);
    EXPECT_EQ(patcher.migrationMode, 0);
    EXPECT_EQ(Read(patcher, info, "MigrationPatch 2\n").code, kInstallerSuccess);
    EXPECT_EQ(patcher.migrationMode, 2);
    EXPECT_TRUE(Conditions::IsTrue("UpgradeInstall"));
    EXPECT_EQ(Read(patcher, info, "DontRestartLauncher\n").code, kInstallerSuccess);
    EXPECT_FALSE(InstallerState::Instance().restartLauncher);
}

TEST_F(PatchCommandFileTest, PatchIndexOutsideThePatchersRangeStopsTheFile) {
    const struct {
        const char* value;
        int32_t max;
        int shown;
    } cases[] = {{"1", 9, 1}, {"10", 9, 10}, {"x", 9, 0}, {"2", 0, 2}, {"-3", 9, -3}};
    for (const auto& c : cases) {
        TestPatcher patcher;
        patcher.maxPatchIndex = c.max;
        PatchCommandInfo info;
        const InstallerStatus status =
            Read(patcher, info, std::string("PatchIndex ") + c.value + "\nTargetVersion 2\nUniversal\n");
        EXPECT_EQ(status.code, kInstallerError);
        EXPECT_EQ(status.errorId, 111);
        // The message shows the number as written in the file, not the stored value that is one
        // lower.
        EXPECT_EQ(status.message, "Invalid PatchIndex \"" + std::to_string(c.shown) + "\". <ContactTechSupport>");
        EXPECT_EQ(patcher.targetVersion, "");  // nothing after the line is read
        EXPECT_NE(patcher.sourceVersion, "Universal");
    }
}

// Reads two files with the same patcher and info. The tools flag is cleared when the second file
// is read, while the target version and patch index from the first one remain, so callers can
// spread settings over several files.
TEST_F(PatchCommandFileTest, TheToolsFlagBelongsToOneFileAndTheRestAddsUp) {
    TestPatcher patcher;
    PatchCommandInfo info;
    EXPECT_EQ(Read(patcher, info, "ToolsPatch\nTargetVersion 3\nPatchIndex 2\n").code, kInstallerSuccess);
    EXPECT_TRUE(patcher.isToolsPatch);
    EXPECT_EQ(Read(patcher, info, "PatchVersion 7\n").code, kInstallerSuccess);
    EXPECT_FALSE(patcher.isToolsPatch);
    EXPECT_EQ(patcher.targetVersion, "3");
    EXPECT_EQ(info.patchIndex, 1);
    EXPECT_EQ(info.patchVersion, "7");
}

TEST_F(PatchCommandFileTest, ALanguageOfOtherThanFourLettersFails) {
    TestPatcher patcher;
    PatchCommandInfo info;
    const InstallerStatus status = Read(patcher, info, "Language enU\nTargetVersion 2\n");
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_EQ(status.message, "Locale code not recognized: \"enU\". <ContactTechSupport> (SetLanguage)");
    // The field is filled before the length is checked, so a failed read still leaves the short
    // code in info. The TargetVersion line after it isn't reached.
    EXPECT_EQ(info.language, "enU");
    EXPECT_EQ(patcher.targetVersion, "");
}

TEST_F(PatchCommandFileTest, VersionLinesReadInfoPlistsInBothForms) {
    Bundle("Morvane III.app", Version::Testing::XmlPlist(Version::Testing::PlistKey("ZentrovaFileVersion", "1.2.3.4")));
    Bundle("Binary.app", ReadFixture("file-and-bundle-version.bplist"));  // 123.1.0.0
    const struct {
        std::string line;
        int code;
        std::string message;
        std::string sourceVersion;
    } cases[] = {
        {"FileVersionEqualTo \"$(InstallPath)\\Morvane III.app\" 1.2.3.4 0xFFFFFFFF.0xFFFFFFFF.0xFFFFFFFF.0xFFFFFFFF",
         kInstallerSuccess, "", "1.2.3.4"},
        {"FileVersionEqualTo \"Morvane III.app\" 1.3.0.0 -1.-1.-1.-1", kInstallerError,
         "<Morvane III.appExpectedVersion1.3.0.0ExactlyButYouHaveOlder1.2.3.4>", "1.2.3.4"},
        {"FileVersionEqualTo \"Morvane III.app\" 1.2.0.0 -1.-1.0.0", kInstallerSuccess, "", "1.2.0.0"},
        {"FileVersionNotEqualTo \"Morvane III.app\" 1.2.3.4 -1.-1.-1.-1", kInstallerError,
         "<Morvane III.appNotExpectingVersion1.2.3.4>", "1.2.3.4"},
        {"FileVersionGreaterThanEqual \"Morvane III.app\" 1.2.3.4 -1.-1.-1.-1", kInstallerSuccess, "", "1.2.3.4"},
        {"FileVersionGreaterThanEqual \"Morvane III.app\" 1.2.3.5 -1.-1.-1.-1", kInstallerError,
         "<Morvane III.appExpectedVersion1.2.3.5OrNewerButYouHave1.2.3.4>", "1.2.3.4"},
        {"FileVersionGreaterThanEqual \"Morvane III.app\" 4294967295.0.0.0 -1.-1.-1.-1", kInstallerSuccess, "",
         "1.2.3.4"},
        {"ProductVersionEqualTo Binary.app 123.1.0.0 -1.-1.-1.-1", kInstallerSuccess, "", "123.1.0.0"},
        {"ProductVersionNotEqualTo Binary.app 123.1.0.0 -1.-1.-1.-1", kInstallerError,
         "<Binary.appNotExpectingVersion123.1.0.0>", "123.1.0.0"},
        {"FileVersionEqualTo Missing.app 1.0.0.0 -1.-1.-1.-1", kInstallerWarning, "", "kept"},
        {"FileVersionEqualTo Binary.app 1.0.0.0 -1.-1.-1", kInstallerError,
         "Unrecognized version parameters: \"Binary.app 1.0.0.0 -1.-1.-1\". <ContactTechSupport>", "kept"},
    };
    for (const auto& c : cases) {
        TestPatcher patcher;
        // A marker to tell untouched from overwritten. It survives when the bundle is missing or
        // the mask has three parts instead of four; a check that fails on the version itself still
        // stores what it read.
        patcher.sourceVersion = "kept";
        PatchCommandInfo info;
        const InstallerStatus status = Read(patcher, info, c.line + "\n");
        EXPECT_EQ(status.code, c.code) << c.line << ": " << status.message;
        if (!c.message.empty()) {
            EXPECT_EQ(status.message, c.message) << c.line;
        }
        // A bundle that can't be read gives a warning, not an error. Its message holds the native
        // path inside the scratch folder, so it is put together here and the table leaves it
        // blank.
        if (c.code == kInstallerWarning) {
            EXPECT_EQ(status.errorId, 100);
            EXPECT_EQ(status.message, "<ErrorReading" + Path("game/Missing.app") + "> <ContactTechSupport> (CompareVersion)");
        }
        EXPECT_EQ(patcher.sourceVersion, c.sourceVersion) << c.line;
    }
}

TEST_F(PatchCommandFileTest, WhileStreamingOnlyTheAtLeastCheckRuns) {
    Zentrova::Streaming::SetStreamingEnabled(true);
    TestPatcher patcher;
    EXPECT_TRUE(patcher.UsesStreaming());
    PatchCommandInfo info;
    // The bundle named here doesn't exist, so an equality check that really ran would return a
    // warning. Success therefore shows that the line was skipped.
    for (const char* key : {"FileVersionEqualTo", "FileVersionNotEqualTo", "ProductVersionEqualTo",
                            "ProductVersionNotEqualTo", "FileVersionLessThan", "ProductVersionLessThan"}) {
        EXPECT_EQ(Read(patcher, info, std::string(key) + " Missing.app 1.0.0.0 -1.-1.-1.-1\n").code,
                  kInstallerSuccess)
            << key;
    }
    EXPECT_EQ(Read(patcher, info, "FileVersionGreaterThanEqual Missing.app 1.0.0.0 -1.-1.-1.-1\n").code,
              kInstallerWarning);
    // The switch is process-wide and the fixture doesn't reset it, so leaving it on would make
    // later version tests skip their checks.
    Zentrova::Streaming::SetStreamingEnabled(false);
}

TEST_F(PatchCommandFileTest, TheMigrationGuardOnlyTurnsMigrationOff) {
    Bundle("Game.app", Version::Testing::XmlPlist(Version::Testing::PlistKey("ZentrovaFileVersion", "2.0.0.0")));
    const struct {
        std::string text;
        int32_t mode;
    } cases[] = {
        {"FileVersionLessThan Game.app 2.0.0.0 -1.-1.-1.-1\nMigrationPatch\n", 1},  // before: no effect
        {"MigrationPatch\nFileVersionLessThan Game.app 2.0.0.0 -1.-1.-1.-1\n", 0},
        {"MigrationPatch\nProductVersionLessThan Missing.app 2.0.0.0 -1.-1.-1.-1\n", 0},
        {"MigrationPatch\nFileVersionLessThan Game.app 3.0.0.0 -1.-1.-1.-1\n", 1},
        {"StandalonePatch\nMigrationPatch 2\nFileVersionLessThan Game.app 1.0.0.0 -1.-1.-1.-1\n", 2},
    };
    for (const auto& c : cases) {
        TestPatcher patcher;
        PatchCommandInfo info;
        EXPECT_EQ(Read(patcher, info, c.text).code, kInstallerSuccess) << c.text;
        EXPECT_EQ(patcher.migrationMode, c.mode) << c.text;
    }
}

// Looks the name up among the patcher's blueprints and reads the version from the component file
// each one points to. Only the last number of a dotted version counts: the record "17 build"
// equals 1.0.17 as well as 17. {Platform} stands for Mac here, and a line without a component name
// passes unchecked.
TEST_F(PatchCommandFileTest, ComponentVersionsComeFromTheProductsOwnCatalog) {
    Version::Testing::Scratch scratch;
    scratch.Write("M3.app/Contents/Resources/ZentrovaComponent.xml",
                  Version::Testing::ComponentXml({{"M3", "Mac", "17 build"}, {"M3", "data", "4"}}));
    TestPatcher patcher;
    patcher.blueprints.emplace_back(Version::FourCharCode::FromString("M3"), Version::FourCharCode::FromString("Mac"),
                                    std::make_unique<Version::AbsolutePathLocator>(scratch.Path("M3.app"),
                                                                                   Version::kSourceApplicationBundle));
    // Points at a bundle that was never written, to separate a known component with no record,
    // which is an error, from an unknown one, which counts as version 0.
    patcher.blueprints.emplace_back(Version::FourCharCode::FromString("M3"), Version::FourCharCode::FromString("gone"),
                                    std::make_unique<Version::AbsolutePathLocator>(scratch.Path("none.app"),
                                                                                   Version::kSourceApplicationBundle));
    const struct {
        std::string line;
        int code;
    } cases[] = {
        {"ComponentVersionEqualTo \"M3.{Platform}\" 1.0.17", kInstallerSuccess},
        {"ComponentVersionLessThan M3.Mac 18", kInstallerSuccess},
        {"ComponentVersionNotEqualTo M3.Mac 17", kInstallerError},
        {"ComponentVersionLessThan XX.Unknown 1", kInstallerSuccess},  // no blueprint: 0.0.0.0
        {"ComponentVersionEqualTo XX.Unknown 0", kInstallerSuccess},
        {"ComponentVersionEqualTo M3.gone 1", kInstallerError},  // a blueprint without a record
        {"ComponentVersionEqualTo", kInstallerSuccess},
        {"ComponentVersionEqualTo \"\"", kInstallerSuccess},
    };
    for (const auto& c : cases) {
        PatchCommandInfo info;
        const InstallerStatus status = Read(patcher, info, c.line + "\n");
        EXPECT_EQ(status.code, c.code) << c.line << ": " << status.message;
    }
    PatchCommandInfo info;
    // The two messages name the install folder differently: a read error shows the native path, a
    // version mismatch the installer form with its trailing backslash.
    EXPECT_EQ(Read(patcher, info, "ComponentVersionEqualTo M3.gone 1\n").message,
              "<ErrorReading" + ConvertToNativePath(installFolder_) + "> <ContactTechSupport> (CompareVersion)");
    EXPECT_EQ(Read(patcher, info, "ComponentVersionNotEqualTo M3.Mac 17\n").message,
              "<" + installFolder_ + "NotExpectingVersion17.0.0.0>");
}

// Refuses parent steps, absolute paths and drive letters, also behind $(InstallPath) or inside
// quotes. Two dots count only as a whole path segment, so Data\m..xml is accepted.
TEST_F(PatchCommandFileTest, LauncherAndManifestPathsStayInsideTheInstall) {
    const struct {
        std::string text;
        bool refused;
    } cases[] = {
        {"SetLauncher ../evil.app\n", true},
        {"SetLauncher \"/usr/bin/evil\"\n", true},
        {"SetLauncher \"$(InstallPath)\\..\\evil.app\"\n", true},
        {"SetLauncher C:\\evil.exe\n", true},
        {"SetLauncher \"Launcher.app\"\n", false},
        {"ManifestFile Data\\..\\..\\m.xml\n", true},
        {"ManifestFile Data\\m..xml\n", false},
    };
    for (const auto& c : cases) {
        TestPatcher patcher;
        PatchCommandInfo info;
        const InstallerStatus status = Read(patcher, info, c.text + "TargetVersion 9\n");
        EXPECT_EQ(status.code, c.refused ? kInstallerError : kInstallerSuccess) << c.text;
        if (c.refused) {
            // Searching backwards from position 0 can match only at the start, so this tests the
            // prefix without fixing how the refused path is printed.
            EXPECT_EQ(status.message.rfind("Refused path \"", 0), 0u) << status.message;
            EXPECT_NE(status.message.find(" in patch.cmd line 1. <ContactTechSupport>"), std::string::npos)
                << status.message;
            EXPECT_EQ(info.launcherPath, "");
            EXPECT_EQ(patcher.manifestFile, "");
            EXPECT_EQ(patcher.targetVersion, "");
        }
    }
}

TEST_F(PatchCommandFileTest, HostileBytesAreReadSafely) {
    TestPatcher patcher;
    PatchCommandInfo info;
    std::string text = "TargetVersion 1\0hidden\nPatch";
    // The explicit length of 9 keeps the leading zero byte; built from the literal alone, the
    // string would be empty.
    text += std::string("\0Index 3\n", 9);
    text += "SourceVersion " + std::string(16 << 20, 'v') + "\n";
    text += std::string(1000, '\0');
    EXPECT_EQ(Read(patcher, info, text).code, kInstallerSuccess);
    EXPECT_EQ(patcher.targetVersion, "1");
    EXPECT_EQ(info.patchIndex, 0);
    // The 16 MB value, 16,777,216 characters, must come through whole, so line length has no lower
    // cap.
    EXPECT_EQ(patcher.sourceVersion.size(), size_t(16) << 20);
    EXPECT_EQ(Read(patcher, info, "").code, kInstallerSuccess);
}

TEST_F(PatchCommandFileTest, OnlyArchivesSignedWithTheKeySettingAreRead) {
    const Bytes archive = BuildPatchArchive({{"patch.cmd", "TargetVersion 2\n"}});
    Bytes altered = Sign(archive, SigningKey::Test());
    // One flipped bit is enough for the signature to stop matching the content.
    altered[40] ^= 1;
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"unsigned.KVR", archive},
        {"altered.KVR", altered},
        {"other.KVR", Sign(archive, SigningKey::Other())},
        {"missing.KVR", {}},
    };
    for (const auto& c : cases) {
        // The row with no bytes stands for a file that doesn't exist, so nothing is written for
        // it. It gets the same error and message as a bad signature.
        if (!c.bytes.empty()) {
            ASSERT_TRUE(WriteFile(Path(c.name), c.bytes));
        }
        std::unique_ptr<PatchArchive> opened;
        const InstallerStatus status = OpenVerifiedPatchArchive(Path(c.name), &opened);
        EXPECT_EQ(status.code, kInstallerError) << c.name;
        EXPECT_EQ(status.errorId, 108);
        EXPECT_EQ(status.message, "<File" + Path(c.name) + "IsCorrupt> <TryDownloadingAgain>");
        EXPECT_EQ(opened, nullptr);
        // The library must no longer list the archive after a refusal; a handle left behind would
        // keep the rejected file open.
        EXPECT_EQ(SFileFindOpenArchiveByName(Path(c.name).c_str()), 0u) << c.name << " stays open";
    }
    ASSERT_TRUE(WriteFile(Path("good.KVR"), Sign(archive, SigningKey::Test())));
    std::unique_ptr<PatchArchive> opened;
    // The path goes in as an installer path this time, while the refused cases used native ones;
    // both forms are accepted.
    EXPECT_EQ(OpenVerifiedPatchArchive(ConvertToInstallerPath(Path("good.KVR")), &opened).code, kInstallerSuccess);
    ASSERT_NE(opened, nullptr);
    std::string bytes;
    EXPECT_EQ(ReadPatchArchiveFile(*opened, "patch.cmd", &bytes).code, kInstallerSuccess);
    EXPECT_EQ(bytes, "TargetVersion 2\n");
    // A name that isn't in a properly opened archive gives error 108 again, the id used for an
    // archive that fails to open, so the id alone doesn't tell the two apart.
    const InstallerStatus missing = ReadPatchArchiveFile(*opened, "patch.lst", &bytes);
    EXPECT_EQ(missing.code, kInstallerError);
    EXPECT_EQ(missing.errorId, 108);
}

}  // namespace
