/*
 * Runs the whole patch preparation against a small game folder and patch archives built on the
 * spot. The fixture lays out the game and source folders, sets the test key as the library's and
 * clears the installer arguments; each test then adds or changes archives, calls Prepare and
 * checks the status, the error id and the plan file. Whole plans are compared with golden files,
 * while the failure tests look at whether a plan file exists or was altered. Much of the state is
 * shared by the process, so setup and teardown both reset it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PlanTestSupport.h"

namespace {

using namespace PatchPlanTesting;

// The installed game is the fixture's; patch archives "Data\<language>-patch-<index>.KVR".
class DriverPatcher : public PlanPatcher {
public:
    // Has to be set before Prepare runs, because FindInstalledProduct hands it out as the game's
    // folder. The fixture's Prepare helper does so.
    std::string installFolder;

    InstallerStatus FindInstalledProduct(std::string& folder, std::string& uninstallFolder, bool) override {
        folder = installFolder;
        uninstallFolder = "";
        return InstallerStatus();
    }
    const char* GetPatchArchiveName(bool, int32_t index, const char* language, const char*, int32_t) override {
        // The result is a plain pointer, so the formatted text is interned; a pointer into the
        // temporary string would dangle on return. Language "enUS" with index 2 gives
        // "Data\enUS-patch-2.KVR".
        return InternString(FormatText("Data\\%s-patch-%d.KVR", language, index).c_str());
    }
};

// A product that keeps a backup archive of its loose files per language and rebuilds it.
class BackupDriverPatcher : public DriverPatcher {
public:
    // Only enUS has a backup, so of the two installed languages "base" is passed over when the
    // backup listings are merged.
    bool HasBackupArchive(const char* language) override { return std::string(language) == "enUS"; }
    // Leaves the build number out, so the old archive is found under the fixed name
    // "Data\backup-enUS.KVR". The new name below includes it: enUS with build 300 gives
    // "Data\backup-enUS-300.KVR", which keeps old and new apart.
    std::string GetBackupArchiveName(const char* language, const char*, int32_t) override {
        return FormatText("Data\\backup-%s.KVR", language);
    }
    std::string GetNewBackupArchiveName(const char* language, const char* build, int32_t) override {
        return FormatText("Data\\backup-%s-%s.KVR", language, build);
    }
    std::string GetOSXBaseArchive(const char*) override { return "Data\\base.KVR"; }
};

// Shared ground for the tests: a game folder with a few loose files, a source folder for the
// archives, and helpers that build, sign and register a patch.
class PatchPlanDriverTest : public PlanTest {
protected:
    void SetUp() override {
        PlanTest::SetUp();
        // Archives signed with SigningKey::Test() verify from here on, and those signed with
        // another key do not.
        SigningKey::Test().SetAsLibraryKey();
        InstallerArgs::Clear();
        std::filesystem::create_directories(Path("src"));
        // The slash at the end is needed, as Prepare appends archive names directly to this
        // folder.
        SetInstallerSourceFolder(Path("src") + "/");
        // Old.txt is the file that delete.lst names. The list's other entry, missing.txt, is left
        // out of the game on purpose, so the delete section meets both cases.
        WriteText(game_ + "Old.txt", "old");
        WriteText(game_ + "Readme.txt", "readme");
        WriteText(game_ + "cache.Temporary", "tmp");
        WriteText(Path("src/part1-7-8.KVR"), "partial");
    }
    void TearDown() override {
        // Arguments, installer state, source folder and signature key outlive the fixture, so they
        // are put back here before the base class takes down its own part.
        InstallerArgs::Clear();
        InstallerState::Instance().Reset();
        SetInstallerSourceFolder("");
        SFileSetDefaultSignatureKey(nullptr, 0, nullptr, 0);
        PlanTest::TearDown();
    }
    static void WriteText(const std::string& path, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // Tests change entries by position: 0 is patch.cmd, 1 patch.lst, 2 revert.lst and 3
    // hdfiles.lst. Keep that order and add new files at the end. The ampersand in the version has
    // to be escaped for the plan to be well formed, and the size 5000000000 is above 4294967295,
    // so it does not fit in 32 bits.
    std::vector<TestFile> Files() const {
        return {{"patch.cmd", "PatchIndex 2\r\nPatchVersion Patch 1.2 & more\r\nSetLauncher \"$(InstallPath)\\Launcher.app\"\r\n"},
                {"patch.lst",
                 "Data\\a.txt;new\\a.txt;base\r\nD:Data\\gone.txt;base\r\nReadme.txt;new\\Readme.txt;enUS\r\n"},
                {"revert.lst", ""},
                {"hdfiles.lst", "Readme.txt;enUS\r\n"},
                {"delete.lst", "Old.txt\r\nmissing.txt\r\n"},
                {"preallocate.lst", "Data\\big.dat;base;5000000000;1\r\n"},
                {"new\\a.txt", "aaaa"},
                {"new\\Readme.txt", "new readme"}};
    }
    // Signs the files with the key, writes the archive to the source folder and registers its
    // name. Two calls queue two archives in that order. A failed write returns from this helper
    // only, with the name not registered.
    void PutPatch(const std::string& name, const std::vector<TestFile>& files, const SigningKey& key) {
        ASSERT_TRUE(WriteFile(Path("src/" + name), Sign(BuildPatchArchive(files), key)));
        InstallerArgs::Set(name.c_str(), 20);
    }
    InstallerStatus Prepare(DriverPatcher& patcher) {
        patcher.installFolder = ConvertToInstallerPath(game_);
        patcher.installedLanguages = {"base", "enUS"};
        // An empty archive object is enough, since the driver does not use this parameter.
        KVRArchive tome;
        return patcher.Prepare(tome);
    }
    std::string PlanPath() const { return Path("temp/InstallerFileList.xml"); }
    std::string PlanText() const {
        ExpectWellFormed(PlanPath());
        // The test key is made anew in each process, so the key text in the plan differs from run
        // to run and has to be masked before a golden comparison.
        return MaskPublicKey(Normalized(ReadBytes(PlanPath())));
    }
};

TEST_F(PatchPlanDriverTest, AWholePlanInItsOrder) {
    PutPatch("patch-7-8.KVR", Files(), SigningKey::Test());
    DriverPatcher patcher;
    const InstallerStatus status = Prepare(patcher);
    EXPECT_EQ(status.code, kInstallerSuccess) << status.message;
    ExpectGolden("whole-plan.txt", PlanText());
    EXPECT_EQ(InstallerState::Instance().userPath, ConvertToInstallerPath(game_));
    EXPECT_EQ(GetInstallerFindInstallPath(), ConvertToInstallerPath(game_));

    // A second plan of the same process is the same as the first.
    const std::string first = PlanText();
    DriverPatcher again;
    EXPECT_EQ(Prepare(again).code, kInstallerSuccess);
    EXPECT_EQ(PlanText(), first);
}

// Backup listings, loose files from the backup archive, the disk and the base archive, a migration,
// notes from the installer's own archive, delete markers and the rebuild of the backup archive.
TEST_F(PatchPlanDriverTest, AWholePlanOfAProductWithBackupArchives) {
    Zentrova::Kevra::Testing::Layout layout;
    // Set for the backup archive only; base.KVR below is built with the default layout.
    layout.listfile = true;
    std::filesystem::create_directories(game_ + "Data");
    ASSERT_TRUE(WriteFile(game_ + "Data/backup-enUS.KVR",
                          Zentrova::Kevra::Testing::BuildArchive({{"Readme.txt", "old readme"}, {"Kept.txt", "kept"}},
                                                                 layout)));
    ASSERT_TRUE(WriteFile(game_ + "Data/base.KVR", BuildPatchArchive({{"Versions\\Base200\\Old.dat", "old"}})));
    WriteText(game_ + "Old.dat", "old");
    std::vector<TestFile> files = Files();
    // Source build 200 matches the folder Versions\Base200 inside base.KVR, while the patch list
    // names the same file under Base100. Old.dat is thus known by three paths: the list's, the
    // base archive's and the loose one on disk.
    files[0].data = "PatchIndex 2\r\nPatchVersion Patch 3\r\nSourceBaseBuildNumber 200\r\n"
                    "DestBaseBuildNumber 300\r\nMigrationPatch 2\r\n";
    files[1].data =
        "Data\\a.txt;new\\a.txt;base\r\nD:Data\\gone.txt;enUS\r\nReadme.txt;new\\Readme.txt;enUS\r\n"
        "Loose.txt;new\\Loose.txt;base\r\nVersions\\Base100\\Old.dat;new\\Old.dat;base;Old.dat\r\n";
    files[2].data = "Versions\\Base100\\Old.dat;base\r\n";
    // Added at the end, so the positions used to change the first entries still hold.
    files.push_back({"new\\Loose.txt", "loose patch"});
    files.push_back({"new\\Old.dat", "old patch"});
    files[3].data = "Readme.txt;enUS\r\nLoose.txt;base\r\nOld.dat;base\r\n";
    files.push_back({"migrate.lst", "Data\\enUS\\locale.KVR;enUS;5000000000;kvrcopy;0\r\n"});
    files.push_back({"reuse.lst", "Data\\enUS\\locale.KVRE;enUS\r\n"});
    PutPatch("patch-7-8.KVR", files, SigningKey::Test());
    OpenArchive("tome.KVR", {{"Patch.html", "<html>notes</html>"}});
    BackupDriverPatcher patcher;
    const InstallerStatus status = Prepare(patcher);
    EXPECT_EQ(status.code, kInstallerSuccess) << status.message;
    ExpectGolden("whole-plan-backup.txt", PlanText());
}

// The first two cases stop when the archive is opened and verified, with error 108. The other two
// are properly signed, so they get past that and are refused for what they contain, with 111.
TEST_F(PatchPlanDriverTest, HostilePatchesWriteNoPlan) {
    std::vector<TestFile> traversal = Files();
    traversal[1].data = "..\\..\\x;new\\a.txt;base\r\n";
    std::vector<TestFile> shell = Files();
    shell[0].data = "SetLauncher /bin/sh\r\n";
    const struct {
        const char* what;
        std::vector<TestFile> files;
        const SigningKey* key;  // null: unsigned
        int errorId;
    } cases[] = {
        {"unsigned", Files(), nullptr, 108},
        {"signed by another key", Files(), &SigningKey::Other(), 108},
        {"a list path out of the install", traversal, &SigningKey::Test(), 111},
        {"a launcher out of the install", shell, &SigningKey::Test(), 111},
    };
    for (const auto& c : cases) {
        // Names under argument 20 add up, so without this each case would also carry the archives
        // of those before it. The old plan is removed for a like reason: the check at the end must
        // speak for this case alone.
        InstallerArgs::Clear();
        std::filesystem::remove(PlanPath());
        if (c.key == nullptr) {
            ASSERT_TRUE(WriteFile(Path("src/patch.KVR"), BuildPatchArchive(c.files)));
            InstallerArgs::Set("patch.KVR", 20);
        } else {
            PutPatch("patch.KVR", c.files, *c.key);
        }
        DriverPatcher patcher;
        const InstallerStatus status = Prepare(patcher);
        EXPECT_EQ(status.code, kInstallerError) << c.what;
        EXPECT_EQ(status.errorId, c.errorId) << c.what << ": " << status.message;
        EXPECT_FALSE(std::filesystem::exists(PlanPath())) << c.what;
    }
}

TEST_F(PatchPlanDriverTest, NoPatchArchiveIsAnError) {
    // A missing archive is skipped, not refused, so the error comes from the empty archive list
    // afterwards, and its message names the first argument.
    InstallerArgs::Set("absent.KVR", 20);
    DriverPatcher patcher;
    const InstallerStatus status = Prepare(patcher);
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_EQ(status.errorId, 108);
    EXPECT_NE(status.message.find("absent.KVR"), std::string::npos) << status.message;
    EXPECT_FALSE(std::filesystem::exists(PlanPath()));
}

TEST_F(PatchPlanDriverTest, ALinkedTemporaryFolderStopsThePlanAfterTheOpenArchives) {
    std::filesystem::create_directories(Path("outside"));
    ::chmod(Path("outside").c_str(), 0700);
    // If the plan were written through the link, it would land on this file. Finding the text
    // unchanged at the end shows that nothing was.
    WriteText(Path("outside/InstallerFileList.xml"), "sentinel");
    ASSERT_EQ(::symlink(Path("outside").c_str(), Path("linked").c_str()), 0);
    SetInstallerTempDataFolder(Path("linked"));
    PutPatch("patch-7-8.KVR", Files(), SigningKey::Test());
    DriverPatcher patcher;
    const InstallerStatus status = Prepare(patcher);
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_EQ(status.errorId, 108);
    EXPECT_EQ(ReadBytes(Path("outside/InstallerFileList.xml")), "sentinel");
}

TEST_F(PatchPlanDriverTest, TheInternalArchiveLosesTheSourceFolderStart) {
    // Only the folder part is put in capitals, so the prefix is removed only if case is ignored.
    // No archive argument is set, which makes Prepare fall back to the InternalArchive symbol.
    std::string upper = Path("src") + "/";
    for (char& c : upper) {
        // The cast to unsigned char matters, because toupper is undefined for negative values
        // other than EOF.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    std::filesystem::create_directories(Path("src/inner"));
    ASSERT_TRUE(WriteFile(Path("src/inner/patch-7-8.KVR"), Sign(BuildPatchArchive(Files()), SigningKey::Test())));
    Symbols::Instance().SetBaseValue("InternalArchive", upper + "inner/patch-7-8.KVR");
    DriverPatcher patcher;
    EXPECT_EQ(Prepare(patcher).code, kInstallerSuccess);
    // An assertion, not an expectation, because the next line indexes the first element.
    ASSERT_EQ(InstallerArgs::GetRepeatedValues().size(), 1u);
    EXPECT_EQ(InstallerArgs::GetRepeatedValues()[0], "inner\\patch-7-8.KVR");
}

// The archive holds both command files, so the version text in the plan's log line tells which one
// was read.
TEST_F(PatchPlanDriverTest, TheProductsLocalizedCommandFileWins) {
    std::vector<TestFile> files = Files();
    files.push_back({"deDE\\patch.cmd", "PatchVersion localized\r\n"});
    PutPatch("patch-7-8.KVR", files, SigningKey::Test());
    InstallerProductDefs::Instance().SetBaseValue("patchLocale", "deDE");
    DriverPatcher patcher;
    const InstallerStatus status = Prepare(patcher);
    // Cleared before the checks, so the locale does not reach later tests whatever the outcome.
    InstallerProductDefs::Instance().Clear();
    EXPECT_EQ(status.code, kInstallerSuccess) << status.message;
    EXPECT_NE(PlanText().find("  <log message=\"localized\" />\r\n"), std::string::npos);
}

TEST_F(PatchPlanDriverTest, TwoPatchArchivesAndAListFailureInTheSecond) {
    PutPatch("patch-7-8.KVR", Files(), SigningKey::Test());
    std::vector<TestFile> second = Files();
    second[0].data = "PatchVersion second\r\n";
    // The command files of both archives are read without trouble; the failure comes later, when
    // the lists of the second are read. That is still before the plan is begun, hence no plan
    // file.
    second.erase(second.begin() + 1);  // no patch.lst
    PutPatch("second.KVR", second, SigningKey::Test());
    DriverPatcher patcher;
    const InstallerStatus status = Prepare(patcher);
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_EQ(status.errorId, 108);
    EXPECT_NE(status.message.find("patch.lst"), std::string::npos) << status.message;
    EXPECT_FALSE(std::filesystem::exists(PlanPath()));
}

TEST_F(PatchPlanDriverTest, StreamingThatCannotStartIsAnErrorAndTheWorkingFolderStays) {
    PutPatch("patch-7-8.KVR", Files(), SigningKey::Test());
    // Argument 21 is the manifest override. The patcher's manifestFile takes this path even though
    // streaming then fails to start, which is checked below.
    InstallerArgs::Set(Path("missing.mfil").c_str(), 21);
    char before[4096];
    ASSERT_NE(::getcwd(before, sizeof before), nullptr);
    DriverPatcher patcher;
    const InstallerStatus status = Prepare(patcher);
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_EQ(status.errorId, 110);
    EXPECT_EQ(patcher.manifestFile, Path("missing.mfil"));
    EXPECT_TRUE(std::filesystem::exists(PlanPath()));  // the plan stays as written
    char after[4096];
    ASSERT_NE(::getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(after, before);
}

}  // namespace
