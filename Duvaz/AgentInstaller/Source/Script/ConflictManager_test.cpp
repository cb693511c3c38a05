#include "Duvaz/AgentInstaller/Source/Script/ConflictManager.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Targets/ArchiveTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/ConflictManagerTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallJournal.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "System/File/File.h"
#include "System/Kevra/ArchiveTables.h"
#include "System/Kevra/WriteCache.h"
#include "System/Streaming/StreamingSessionSupport.h"
#include "System/Streaming/StreamingTestSupport.h"

namespace {

namespace fs = std::filesystem;
using Testing = Zentrova::Streaming::Testing::ScratchTest;
using CM = ConflictManager;

class ConflictManagerTest : public Testing {
protected:
    void SetUp() override {
        Testing::SetUp();
        InstallerTesting::BeginConflictManagerRun(Path("game"), Path("journals"));
    }
    void TearDown() override {
        InstallerTesting::EndConflictManagerRun();
        Testing::TearDown();
    }
    static CM& cm() { return CM::Instance(); }
    std::string Key(const std::string& relative) const { return ConvertToInstallerPath(Path(relative)); }
    CM::ObjectRecord* Rec(uint32_t pass, const std::string& relative) { return cm().FindOrAddObject(pass, Key(relative)); }
    void File(const std::string& relative, const std::string& data = "x") {
        fs::create_directories(fs::path(Path(relative)).parent_path());
        Zentrova::Streaming::Testing::WriteWhole(Path(relative), data);
    }
    void Folder(const std::string& relative) { fs::create_directories(Path(relative)); }
    std::string Read(const std::string& relative) { return Zentrova::Streaming::Testing::ReadWhole(Path(relative)); }
    // Every entry below the scratch folder, relative, sorted.
    std::vector<std::string> Tree() {
        std::vector<std::string> names;
        for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it)
            if (fs::relative(it->path(), root_).string().rfind("journals", 0) != 0)
                names.push_back(fs::relative(it->path(), root_).string() + (it->is_directory() && !it->is_symlink() ? "/" : ""));
        std::sort(names.begin(), names.end());
        return names;
    }
    // The clock stands still but for the retries' sleeps; the seams, for more changes.
    static ConflictManagerSeams& UseFakeClock(uint64_t& now) {
        auto& seams = GetConflictManagerSeams();
        seams.clockMs = [&now] { return now; };
        seams.sleepMs = [&now](uint32_t ms) { now += ms; };
        return seams;
    }
    static bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
};

// ---- the model ----

TEST_F(ConflictManagerTest, KeysIgnoreCaseAndKeepTheirFirstSpelling) {
    File("Data/Game.bin");
    CM::ObjectRecord* first = Rec(1, "Data/Game.bin");
    CM::ObjectRecord* second = cm().FindOrAddObject(1, ConvertToInstallerPath(Path("DATA/game.BIN")));
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->key, Key("Data/Game.bin"));
    EXPECT_EQ(cm().GetWorkingPath(1, Path("data/GAME.bin")), Key("Data/Game.bin"));
}

// What the records find standing, with each folder listed once: a name in another letter case, a
// link (dangling too), a folder; nothing below a missing folder or a file; and a temporary name
// steers clear of what the listing holds in any case.
TEST_F(ConflictManagerTest, RecordsFindWhatStandsThroughTheirFoldersListings) {
    File("Data/Game.BIN");
    Folder("Data/Maps");
    File("Data/Notes.txt");
    File("Data/NEW.DAT.TEMP");
    fs::create_symlink(Path("gone"), Path("Data/Dangling"));
    const struct {
        const char* path;
        CM::ChangeState state;
    } cases[] = {
        {"Data/game.bin", CM::fileIsHere},      {"Data/MAPS", CM::folderIsHere},
        {"Data/Dangling", CM::fileIsHere},      {"Data/new.dat", CM::nothingIsHere},
        {"Missing/deep/file", CM::nothingIsHere}, {"Data/Notes.txt/inner", CM::nothingIsHere},
        {"Data/Maps/level.map", CM::nothingIsHere},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Rec(1, c.path)->passes[0].state, c.state);
    }
    // Made after the folder was listed: this run's records were read from the listing.
    File("Data/Late.bin");
    EXPECT_EQ(Rec(1, "Data/late.bin")->passes[0].state, CM::nothingIsHere);
    ASSERT_LE(cm().AddFile(1, Path("Data/new.dat"), UninstallInfo::Normal(), ConflictResolution::Replace(), false).code,
              kInstallerWarning);
    const std::string temporary = Rec(1, "Data/new.dat")->passes[1].name;
    EXPECT_FALSE(Zentrova::String::EqualNoCase(temporary.c_str(), "new.dat.temp")) << temporary;
    EXPECT_NE(temporary.find(".temp"), std::string::npos) << temporary;
}

TEST_F(ConflictManagerTest, PassesExtendFromWhatThePreviousPassLeft) {
    EXPECT_EQ(cm().GetLastPass(), 0u);
    File("f");
    CM::ObjectRecord* record = Rec(2, "f");
    ASSERT_EQ(record->passes.size(), 3u);
    for (const auto& entry : record->passes) {
        EXPECT_EQ(entry.state, CM::fileIsHere);
        EXPECT_EQ(entry.name, "f");
    }
    EXPECT_EQ(cm().GetLastPass(), 2u);
    CM::ObjectRecord* gone = Rec(1, "g");
    gone->passes[1].state = CM::fileWillBeRemoved;
    cm().ExtendPasses(gone, 3);
    EXPECT_EQ(gone->passes[2].state, CM::nothingIsHere);
    EXPECT_EQ(gone->passes[2].uninstall, &UninstallInfo::Normal());
    EXPECT_EQ(cm().GetLastPass(), 3u);
    // Reading in pass 0 is the path itself and makes nothing known.
    size_t known = cm().RecordCount();
    EXPECT_EQ(cm().GetWorkingPathForReading(0, "/nowhere/at/all"), "/nowhere/at/all");
    EXPECT_EQ(cm().RecordCount(), known);
}

TEST_F(ConflictManagerTest, TemporaryNameAvoidsAnExistingTempFile) {
    File("F.temp");
    CM::ObjectRecord* record = Rec(1, "F");
    cm().ChooseTemporaryName(record, ".temp");
    const std::string name = record->passes[1].name;
    ASSERT_EQ(name.size(), std::string("F.12345678.temp").size()) << name;
    EXPECT_EQ(name.substr(0, 2), "F.");
    EXPECT_EQ(name.substr(10), ".temp");
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 2), 10u);
    // The newest entry's own choice does not count as taken.
    fs::remove(Path("F.temp"));
    cm().ChooseTemporaryName(record, ".temp");
    EXPECT_EQ(record->passes[1].name, "F.temp");
    cm().ChooseTemporaryName(record, ".temp");
    EXPECT_EQ(record->passes[1].name, "F.temp");
}

TEST_F(ConflictManagerTest, WorkingPathsOverThreePasses) {
    const UninstallInfo& normal = UninstallInfo::Normal();
    ASSERT_EQ(cm().AddFile(1, Path("D/a"), normal, ConflictResolution::Replace(), false).code, kInstallerSuccess);
    EXPECT_EQ(cm().GetWorkingPath(1, Path("D/a")), Key("D.temp/a.temp"));
    EXPECT_EQ(cm().GetWorkingPathForReading(1, Path("D/a")), Key("D/a"));
    EXPECT_EQ(cm().GetWorkingPathForReading(2, Path("D/a")), Key("D.temp/a.temp"));
    ASSERT_EQ(cm().AddFile(3, Path("D/a"), normal, ConflictResolution::Replace(), false).code, kInstallerSuccess);
    EXPECT_EQ(cm().GetWorkingPath(2, Path("D/a")), Key("D.temp/a.temp"));
    // Pass 3 replaces the file that pass 1 made, under a name of its own, since earlier passes hold
    // "a.temp"; the folder keeps the name pass 1 gave it.
    EXPECT_EQ(Rec(3, "D/a")->passes[3].state, CM::fileWillBeReplacedByFile);
    const std::string third = cm().GetWorkingPath(3, Path("D/a"));
    EXPECT_EQ(third.substr(0, Key("D.temp/a.").size()), Key("D.temp/a."));
    EXPECT_EQ(third.size(), Key("D.temp/a.12345678.temp").size()) << third;
    EXPECT_EQ(cm().GetResultingObjectType(3, Path("D")), CM::kFolder);
    EXPECT_EQ(cm().GetPreviousObjectType(1, Path("D/a")), CM::kNothing);
    EXPECT_TRUE(cm().IsChangedInLaterPass(1, Path("D/a")));
    EXPECT_FALSE(cm().IsChangedInLaterPass(3, Path("D/a")));
}

TEST_F(ConflictManagerTest, FoldedPathsAreOneRecord) {
    const UninstallInfo& normal = UninstallInfo::Normal();
    ASSERT_EQ(cm().AddFile(1, Path("a/../b"), normal, ConflictResolution::Replace(), false).code, kInstallerSuccess);
    ASSERT_EQ(cm().AddFile(1, Path("./b"), normal, ConflictResolution::Replace(), false).code, kInstallerSuccess);
    EXPECT_NE(cm().Find(Key("b")), nullptr);
    EXPECT_EQ(cm().Find(Key("a")), nullptr);
    EXPECT_EQ(cm().Find(Key("a/../b")), nullptr);
    size_t known = cm().RecordCount();
    InstallerStatus above = cm().AddFile(1, "/../../etc/x", normal, ConflictResolution::Replace(), false);
    EXPECT_EQ(above.code, kInstallerError);
    EXPECT_TRUE(Contains(above.message, "leads above its root.")) << above.message;
    EXPECT_TRUE(Contains(above.message, "(ConflictManager::CheckPath)")) << above.message;
    EXPECT_EQ(cm().RecordCount(), known);
}

TEST_F(ConflictManagerTest, RecordersNeedAPassAndAnAbsolutePath) {
    InstallerStatus status = cm().AddFile(0, Path("x"), UninstallInfo::Normal(), ConflictResolution::Replace(), false);
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_EQ(status.message, "File operations must be wrapped inside a <pass> block. (ConflictManager::AddFile)");
    EXPECT_EQ(cm().RecordCount(), 0u);
    EXPECT_TRUE(Contains(cm().DeleteFolder(0, Path("x")).message, "(ConflictManager::DeleteFolder)"));
    InstallerStatus relative = cm().DeleteFile(1, "relative/name");
    EXPECT_EQ(relative.code, kInstallerError);
    EXPECT_TRUE(Contains(relative.message, "(IsAbsolutePath/path is not absolute)")) << relative.message;
    EXPECT_EQ(IsAbsolutePath(Key("x")).code, kInstallerSuccess);
}

// ---- the transitions ----

enum Column { kAddFile, kFolderOnPath, kDeleteFile, kDeleteFolder, kBelowReplacedFolder };
struct Cell {
    int state;
    Column column;
    int after;  // -1: unchanged
    int32_t code;
    const char* text;
};

const Cell kCells[] = {
    {0, kAddFile, 2, 0, ""}, {0, kFolderOnPath, 7, 0, ""},
    {0, kDeleteFile, -1, 2, "(ConflictManager::DeleteFile/missing)"},
    {0, kDeleteFolder, -1, 2, "(ConflictManager::DeleteFolder/missing)"}, {0, kBelowReplacedFolder, -1, 0, ""},
    {1, kAddFile, 3, 0, ""}, {1, kFolderOnPath, 4, 0, ""}, {1, kDeleteFile, -1, 0, ""},
    {1, kDeleteFolder, -1, 2, "(ConflictManager::DeleteFolder/missing)"}, {1, kBelowReplacedFolder, -1, 0, ""},
    {2, kAddFile, -1, 0, ""}, {2, kFolderOnPath, -1, 3, "(ConflictManager::CreateFoldersForPath/overlapping)"},
    {2, kDeleteFile, -1, 3, "is being created and deleted in the same pass."},
    {2, kDeleteFolder, -1, 3, "(ConflictManager::DeleteFolder/file)"},
    {2, kBelowReplacedFolder, -1, 3, "(ConflictManager::ResolveConflictsAgainstFolderContents)"},
    {3, kAddFile, -1, 0, ""}, {3, kFolderOnPath, -1, 3, "(ConflictManager::CreateFoldersForPath/overlapping)"},
    {3, kDeleteFile, -1, 3, "(ConflictManager::DeleteFile)"},
    {3, kDeleteFolder, -1, 3, "(ConflictManager::DeleteFolder/file)"},
    {3, kBelowReplacedFolder, -1, 3, "File \""},
    {4, kAddFile, -1, 3, "(ConflictManager::AddFile)"}, {4, kFolderOnPath, -1, 0, ""},
    {4, kDeleteFile, -1, 3, "(ConflictManager::DeleteFile/folder)"},
    {4, kDeleteFolder, -1, 3, "Folder \""}, {4, kBelowReplacedFolder, -1, 3, "Folder \""},
    {5, kAddFile, 3, 0, ""}, {5, kFolderOnPath, -1, 3, "(ConflictManager::CreateFoldersForPath)"},
    {5, kDeleteFile, 1, 0, ""}, {5, kDeleteFolder, -1, 3, "(ConflictManager::DeleteFolder/file)"},
    {5, kBelowReplacedFolder, 1, 0, ""},
    {6, kAddFile, 8, 0, ""}, {6, kFolderOnPath, 9, 0, ""},
    {6, kDeleteFile, -1, 2, "(ConflictManager::DeleteFile/missing)"}, {6, kDeleteFolder, -1, 0, ""},
    {6, kBelowReplacedFolder, -1, 0, ""},
    {7, kAddFile, -1, 3, "(ConflictManager::AddFile)"}, {7, kFolderOnPath, -1, 0, ""},
    {7, kDeleteFile, -1, 3, "(ConflictManager::DeleteFile/folder)"},
    {7, kDeleteFolder, -1, 3, "(ConflictManager::DeleteFolder)"},
    {7, kBelowReplacedFolder, -1, 3, "Folder \""},
    {8, kAddFile, -1, 0, ""}, {8, kFolderOnPath, -1, 3, "(ConflictManager::CreateFoldersForPath/overlapping)"},
    {8, kDeleteFile, -1, 3, "(ConflictManager::DeleteFile)"},
    {8, kDeleteFolder, -1, 3, "(ConflictManager::DeleteFolder/file)"},
    {8, kBelowReplacedFolder, -1, 3, "File \""},
    {9, kAddFile, -1, 3, "(ConflictManager::AddFile)"}, {9, kFolderOnPath, -1, 0, ""},
    {9, kDeleteFile, -1, 3, "(ConflictManager::DeleteFile/folder)"}, {9, kDeleteFolder, 6, 0, ""},
    {9, kBelowReplacedFolder, 6, 0, ""},
};

TEST_F(ConflictManagerTest, EveryCellOfTheTransitionsTable) {
    int index = 0;
    for (const Cell& cell : kCells) {
        SCOPED_TRACE("state " + std::to_string(cell.state) + " column " + std::to_string(cell.column));
        cm().Clear();
        const std::string parent = "cell" + std::to_string(index++);
        const std::string object = parent + "/X";
        Folder(parent);
        // What stood there at the start matches the state's "before" kind.
        if (cell.state == 1 || cell.state == 3 || cell.state == 4 || cell.state == 5) File(object);
        if (cell.state == 6 || cell.state == 8 || cell.state == 9) Folder(object);
        CM::ObjectRecord* record = Rec(1, object);
        record->passes[1].state = static_cast<CM::ChangeState>(cell.state);
        InstallerStatus status;
        const UninstallInfo& normal = UninstallInfo::Normal();
        switch (cell.column) {
            case kAddFile: status = cm().AddFile(1, Path(object), normal, ConflictResolution::Replace(), false); break;
            case kFolderOnPath: status = cm().CreateFoldersForPath(1, Key(object), normal, nullptr); break;
            case kDeleteFile: status = cm().DeleteFile(1, Path(object)); break;
            case kDeleteFolder: status = cm().DeleteFolder(1, Path(object)); break;
            case kBelowReplacedFolder: status = cm().DeleteFolder(1, Path(parent)); break;
        }
        EXPECT_EQ(status.code, cell.code) << status.message;
        EXPECT_TRUE(Contains(status.message, cell.text)) << status.message;
        EXPECT_EQ(record->passes[1].state, cell.after < 0 ? cell.state : cell.after);
        if (cell.column == kAddFile) {
            EXPECT_EQ(record->passes[1].name, "X.temp");
        }
    }
}

TEST_F(ConflictManagerTest, ReadOnlyFolderDeleteCarriesItsOwnId) {
    Folder("ro");
    CM::ObjectRecord* record = Rec(1, "ro");
    record->readOnly = true;
    InstallerStatus status = cm().DeleteFolder(1, Path("ro"));
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_EQ(status.errorId, 103);
    EXPECT_TRUE(Contains(status.message, "(ConflictManager::DeleteFolder)"));
}

TEST_F(ConflictManagerTest, LongWorkingPathIsRefused) {
    std::string name(1100 - Path("").size(), 'n');
    InstallerStatus status = cm().AddFile(1, Path(name), UninstallInfo::Normal(), ConflictResolution::Replace(), false);
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_EQ(status.message, FormatLocalizedString("{PathTooLong}"));
}

TEST_F(ConflictManagerTest, AddingAStandingFolderResolvesItsContents) {
    File("Keep/inner.txt");
    InstallerStatus replace =
        cm().AddFolder(1, Path("Keep"), UninstallInfo::Normal(), ConflictResolution::Replace(), false, false);
    EXPECT_EQ(replace.code, kInstallerWarning);
    EXPECT_TRUE(Contains(replace.message, "{FolderContentsWillBeErased}") ||
                Contains(replace.message, FormatLocalizedString(" {FolderContentsWillBeErased}")));
    EXPECT_EQ(Rec(1, "Keep/inner.txt")->passes[1].state, CM::fileWillBeRemoved);
    EXPECT_TRUE(Rec(1, "Keep")->claimedExisting);
    EXPECT_FALSE(Rec(1, "Keep")->grantEveryone);
    cm().Clear();
    ConflictResolution overlay;
    overlay.kind = ConflictResolution::kOverlayFolders;
    EXPECT_EQ(cm().AddFolder(1, Path("Keep"), UninstallInfo::Normal(), overlay, false, true).code, kInstallerSuccess);
    EXPECT_EQ(Rec(1, "Keep/inner.txt")->passes[1].state, CM::fileIsHere);
}

TEST_F(ConflictManagerTest, RecursiveUninstallReachesOnlyTheNamedFolder) {
    ASSERT_EQ(cm().AddFolder(1, Path("A/B/C"), UninstallInfo::Recursive(), ConflictResolution::Replace(), false, true).code,
              kInstallerSuccess);
    EXPECT_EQ(Rec(1, "A/B/C")->passes[1].uninstall, &UninstallInfo::Recursive());
    EXPECT_EQ(Rec(1, "A/B")->passes[1].uninstall->type, UninstallInfo::kNormal);
    EXPECT_EQ(Rec(1, "A")->passes[1].state, CM::folderWillBeCreated);
}

TEST_F(ConflictManagerTest, DepthBudgetOfFifteenLevels) {
    std::string deep = "T";
    for (int i = 0; i < 14; ++i) deep += "/l" + std::to_string(i);
    File(deep + "/leaf");
    EXPECT_EQ(cm().DeleteFolder(1, Path("T")).code, kInstallerSuccess);
    EXPECT_EQ(Rec(1, deep + "/leaf")->passes[1].state, CM::fileWillBeRemoved);
    cm().Clear();
    Folder(deep + "/l14");  // sixteen levels of folders
    InstallerStatus status = cm().DeleteFolder(1, Path("T"));
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_TRUE(Contains(status.message, "(ConflictManager::FindObjectsRecursive/too deep)")) << status.message;
}

TEST_F(ConflictManagerTest, EmptinessCountsWhatStandsAtTheEnd) {
    File("E/a");
    File("E/b");
    bool empty = true;
    EXPECT_EQ(cm().IsFolderEmpty(1, Path("E"), &empty).code, kInstallerSuccess);
    EXPECT_FALSE(empty);
    EXPECT_EQ(cm().DeleteFile(1, Path("E/a")).code, kInstallerSuccess);
    EXPECT_EQ(cm().DeleteFile(1, Path("E/b")).code, kInstallerSuccess);
    EXPECT_EQ(cm().IsFolderEmpty(1, Path("E"), &empty).code, kInstallerSuccess);
    EXPECT_TRUE(empty);
}

TEST_F(ConflictManagerTest, NothingIsListedOrDeletedThroughALink) {
    File("outside/precious.txt", "mine");
    File("game/Data/old.bin");
    ASSERT_EQ(::symlink(Path("outside").c_str(), Path("game/Data/Link").c_str()), 0);
    ASSERT_EQ(::symlink(Path("nowhere").c_str(), Path("game/Data/Dangling").c_str()), 0);
    const UninstallInfo& normal = UninstallInfo::Normal();
    EXPECT_LE(cm().AddFolder(1, Path("game/Data"), normal, ConflictResolution::Replace(), false, true).code, kInstallerWarning);
    EXPECT_EQ(cm().Find(Key("game/Data/Link/precious.txt")), nullptr);
    EXPECT_EQ(cm().Find(Key("game/Data/Link"))->passes[1].state, CM::folderWillBeRemoved);
    std::vector<InstallerStatus> results;
    ASSERT_TRUE(cm().CreateAllObjects(results));
    ASSERT_TRUE(cm().ResolveConflicts(results)) << JoinStatusTexts(results);
    EXPECT_EQ(Read("outside/precious.txt"), "mine");
    EXPECT_FALSE(fs::exists(fs::symlink_status(Path("game/Data/Link"))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(Path("game/Data/Dangling"))));
    EXPECT_FALSE(fs::exists(Path("game/Data/old.bin")));
}

TEST_F(ConflictManagerTest, FilesPlannedThroughALinkLandInItsTarget) {
    Folder("outside");
    Folder("game");
    ASSERT_EQ(::symlink(Path("outside").c_str(), Path("game/Link").c_str()), 0);
    ASSERT_EQ(cm().AddFile(1, Path("game/Link/new.txt"), UninstallInfo::Normal(), ConflictResolution::Replace(), false).code,
              kInstallerSuccess);
    std::vector<InstallerStatus> results;
    ASSERT_TRUE(cm().CreateAllObjects(results));
    Zentrova::Streaming::Testing::WriteWhole(ConvertToNativePath(cm().GetWorkingPath(1, Path("game/Link/new.txt"))), "new");
    ASSERT_TRUE(cm().ResolveConflicts(results));
    EXPECT_EQ(Read("outside/new.txt"), "new");
}

// ---- carrying out ----

class CarryingOutTest : public ConflictManagerTest {
protected:
    // Pass 1: a new tree, a replaced file, a deleted file and a deleted folder; pass 2: a replaced
    // file that pass 1 made and a new one beside it.
    void Plan() {
        File("game/keep.txt", "keep");
        File("game/old.txt", "old");
        File("game/gone.txt", "gone");
        File("game/Gone/inner.txt", "inner");
        const UninstallInfo& normal = UninstallInfo::Normal();
        const ConflictResolution& replace = ConflictResolution::Replace();
        ASSERT_LE(cm().AddFolderOptional(1, Path("game/New"), normal, replace, false, true).code, kInstallerWarning);
        ASSERT_EQ(cm().AddFileOptional(1, Path("game/New/Sub/a.txt"), normal, replace, false).code, kInstallerSuccess);
        ASSERT_EQ(cm().AddFileOptional(1, Path("game/old.txt"), normal, replace, false).code, kInstallerSuccess);
        ASSERT_EQ(cm().DeleteFile(1, Path("game/gone.txt")).code, kInstallerSuccess);
        ASSERT_EQ(cm().DeleteFolder(1, Path("game/Gone")).code, kInstallerSuccess);
        ASSERT_EQ(cm().AddFileOptional(2, Path("game/New/Sub/a.txt"), normal, replace, false).code, kInstallerSuccess);
        ASSERT_EQ(cm().AddFileOptional(2, Path("game/b.txt"), normal, replace, false).code, kInstallerSuccess);
    }
    void Execute() {
        Write(1, "game/New/Sub/a.txt", "a1");
        Write(1, "game/old.txt", "new");
        // Pass 2 reads what pass 1 left and writes its own copy.
        std::string earlier = Zentrova::Streaming::Testing::ReadWhole(
            ConvertToNativePath(cm().GetWorkingPathForReading(2, Path("game/New/Sub/a.txt"))));
        Write(2, "game/New/Sub/a.txt", earlier + "+2");
        Write(2, "game/b.txt", "b");
    }
    void Write(uint32_t pass, const std::string& relative, const std::string& data) {
        Zentrova::Streaming::Testing::WriteWhole(ConvertToNativePath(cm().GetWorkingPath(pass, Path(relative))), data);
    }
    std::vector<std::string> Before() {
        return {"game/", "game/Gone/", "game/Gone/inner.txt", "game/gone.txt", "game/keep.txt", "game/old.txt"};
    }
    std::vector<std::string> After() {
        return {"game/", "game/New/", "game/New/Sub/", "game/New/Sub/a.txt", "game/b.txt", "game/keep.txt", "game/old.txt"};
    }
    // Runs the whole plan in a child that is killed by SIGKILL at the seam's k-th move (past the
    // last move: at the first delete, once the moves are all made; -1: during the execute step).
    void RunKilledChild(int killAt) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int moves = 0;
            GetConflictManagerSeams().move = [&moves, killAt](const char* from, const char* to) {
                if (moves++ == killAt) ::raise(SIGKILL);
                return Zentrova::File::Move(from, to);
            };
            GetConflictManagerSeams().deleteFile = [](const char*) -> bool { ::raise(SIGKILL); return false; };
            Plan();
            std::vector<InstallerStatus> results;
            cm().CreateAllObjects(results);
            Execute();
            if (killAt < 0) ::raise(SIGKILL);
            cm().ResolveConflicts(results);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
};

TEST_F(CarryingOutTest, TwoPassesEndInTheExpectedTree) {
    Plan();
    std::vector<InstallerStatus> results;
    ASSERT_TRUE(cm().CreateAllObjects(results)) << JoinStatusTexts(results);
    EXPECT_TRUE(fs::is_regular_file(Path("game/New.temp/Sub.temp/a.txt.temp")));
    Execute();
    ASSERT_TRUE(cm().ResolveConflicts(results)) << JoinStatusTexts(results);
    EXPECT_TRUE(results.empty()) << JoinStatusTexts(results);
    std::vector<std::string> expected = {"game/",        "game/New/",    "game/New/Sub/", "game/New/Sub/a.txt",
                                         "game/b.txt", "game/keep.txt", "game/old.txt"};
    EXPECT_EQ(Tree(), expected);
    EXPECT_EQ(Read("game/New/Sub/a.txt"), "a1+2");
    EXPECT_EQ(Read("game/old.txt"), "new");
    EXPECT_EQ(Read("game/keep.txt"), "keep");
    EXPECT_EQ(cm().GetWorkingPath(2, Path("game/New/Sub/a.txt")), Key("game/New/Sub/a.txt"));
    struct stat st;
    ASSERT_EQ(::stat(Path("game/New").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    cm().LogChangeList();
    const std::string log = InstallLog::Instance().EntryText();
    const std::string expectedLog =
        FormatLocalizedString("{InstalledFolder%s}", Path("game/New").c_str()) + "\r\n" +
        FormatLocalizedString("{InstalledFolder%s}", Path("game/New/Sub").c_str()) + "\r\n" +
        FormatLocalizedString("{InstalledFile%s}", Path("game/b.txt").c_str()) + "\r\n" +
        FormatLocalizedString("{InstalledFile%s}", Path("game/New/Sub/a.txt").c_str()) + "\r\n" +
        FormatLocalizedString("{InstalledFile%s}", Path("game/old.txt").c_str()) + "\r\n" +
        FormatLocalizedString("{DeletedFile%s}", Path("game/gone.txt").c_str()) + "\r\n" +
        FormatLocalizedString("{DeletedFile%s}", Path("game/Gone/inner.txt").c_str()) + "\r\n" +
        FormatLocalizedString("{DeletedFolder%s}", Path("game/Gone").c_str()) + "\r\n";
    EXPECT_EQ(log, EscapeHtml(const_cast<std::string&>(expectedLog))) << log;
}

TEST_F(CarryingOutTest, BackOutAfterExecutePutsEveryByteBack) {
    Plan();
    std::vector<InstallerStatus> results;
    ASSERT_TRUE(cm().CreateAllObjects(results));
    Execute();
    // The execute step failed: the engine backs out.
    cm().UncreateAllObjects(results);
    EXPECT_TRUE(results.empty()) << JoinStatusTexts(results);
    EXPECT_EQ(Tree(), Before());
    EXPECT_EQ(Read("game/old.txt"), "old");
}

TEST_F(CarryingOutTest, AFailedMoveIsUndoneAndBackOutRestoresTheTree) {
    Plan();
    std::vector<InstallerStatus> results;
    ASSERT_TRUE(cm().CreateAllObjects(results));
    Execute();
    InstallerTesting::FailTheNthMove(4);
    EXPECT_FALSE(cm().ResolveConflicts(results));
    ASSERT_EQ(CollectFailedStatuses(results).size(), 1u) << JoinStatusTexts(results);
    EXPECT_TRUE(Contains(results[0].message, "(ConflictManager::ResolveConflicts/")) << results[0].message;
    RestoreConflictManagerSeams();
    results.clear();
    cm().UncreateAllObjects(results);
    EXPECT_TRUE(results.empty()) << JoinStatusTexts(results);
    EXPECT_EQ(Tree(), Before());
    EXPECT_EQ(Read("game/old.txt"), "old");
    EXPECT_EQ(Read("game/gone.txt"), "gone");
}

TEST_F(CarryingOutTest, ReplacedFileGoesAsideUnderATrashName) {
    File("r/F", "old");
    File("r/F.Trash", "someone's");
    ASSERT_EQ(cm().AddFile(1, Path("r/F"), UninstallInfo::Normal(), ConflictResolution::Replace(), false).code,
              kInstallerSuccess);
    std::vector<InstallerStatus> results;
    ASSERT_TRUE(cm().CreateAllObjects(results));
    Write(1, "r/F", "new");
    ASSERT_TRUE(cm().ResolveConflicts(results));
    EXPECT_EQ(Read("r/F"), "new");
    EXPECT_EQ(Read("r/F.Trash"), "someone's");
    std::vector<std::string> expected = {"r/", "r/F", "r/F.Trash"};
    EXPECT_EQ(Tree(), expected);
    // The model names the old object by its trash name in pass 0.
    const std::string trash = cm().Find(Key("r/F"))->passes[0].name;
    EXPECT_EQ(trash.size(), std::string("F.12345678.Trash").size()) << trash;
}

TEST_F(CarryingOutTest, AFolderThatAppearedMeanwhileIsMergedInto) {
    Folder("m");
    ASSERT_LE(cm().AddFile(1, Path("m/D/new.txt"), UninstallInfo::Normal(), ConflictResolution::Replace(), false).code,
              kInstallerWarning);
    std::vector<InstallerStatus> results;
    ASSERT_TRUE(cm().CreateAllObjects(results));
    Write(1, "m/D/new.txt", "n");
    File("m/D/theirs.txt", "t");
    bool resolved = cm().ResolveConflicts(results);
    ASSERT_TRUE(resolved) << JoinStatusTexts(results) << InstallLog::Instance().EntryText();
    std::vector<std::string> expected = {"m/", "m/D/", "m/D/new.txt", "m/D/theirs.txt"};
    EXPECT_EQ(Tree(), expected);
}

TEST_F(CarryingOutTest, DeclinedElevationForAFolderCancelsTheRun) {
    Folder("locked");
    ASSERT_EQ(::chmod(Path("locked").c_str(), 0555), 0);
    ASSERT_LE(cm().AddFolder(1, Path("locked/New"), UninstallInfo::Normal(), ConflictResolution::Replace(), false, true).code,
              kInstallerWarning);
    // Root may write anywhere; make creation fail through a file standing at the temporary name.
    ::chmod(Path("locked").c_str(), 0755);
    File("locked/New.temp/blocker");
    Rec(1, "locked/New")->passes[1].name = "New.temp/blocker";
    // The elevation helper's outcome; 3 starts an elevated agent that makes the folder.
    const std::pair<int32_t, int32_t> cases[] = {{1, kInstallerCancel}, {2, kInstallerError}, {3, -1}};
    for (auto [code, expected] : cases) {
        SCOPED_TRACE(code);
        InstallerEngine::ResetBackout();
        InstallerTesting::ScriptedAdminAgent agent(code, 200);
        Rec(1, "locked/New")->passes[1].created = false;
        std::vector<InstallerStatus> results;
        bool done = cm().CreateObjects(1, results);
        if (expected < 0) {
            EXPECT_TRUE(done);
            EXPECT_TRUE(Rec(1, "locked/New")->passes[1].created);
            EXPECT_EQ(agent.Commands(), std::vector<std::string>{"create_folder"});
            continue;
        }
        EXPECT_TRUE(agent.Commands().empty());
        EXPECT_FALSE(done);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].code, expected);
        EXPECT_EQ(InstallerEngine::IsBackingOut(), code == 1);
        EXPECT_EQ(InstallerProgressStatus::GetErrorCode(), code == 1 ? 2160 : 2601);
        if (code == 1) {
            EXPECT_EQ(results[0].message, "Elevation canceled");
        }
    }
}

TEST_F(CarryingOutTest, AKilledRunIsPutBackByTheNextOne) {
    // The plan makes six moves: the replaced file aside and in, then four into place.
    for (int killAt : {-1, 0, 1, 2, 3, 5}) {
        SCOPED_TRACE(killAt);
        std::error_code ignored;
        fs::remove_all(Path("game"), ignored);
        cm().Clear();
        RunKilledChild(killAt);
        EXPECT_TRUE(fs::exists(InstallJournal::PathFor(Path("game"))));
        // The next run's first check puts the tree back before it reads the disk.
        cm().Clear();
        EXPECT_EQ(cm().DeleteFile(1, Path("game/gone.txt")).code, kInstallerSuccess);
        EXPECT_EQ(Tree(), Before());
        EXPECT_EQ(Read("game/old.txt"), "old");
        EXPECT_EQ(Read("game/Gone/inner.txt"), "inner");
        EXPECT_FALSE(fs::exists(InstallJournal::PathFor(Path("game"))));
        // And it completes.
        cm().Clear();
        Plan();
        std::vector<InstallerStatus> results;
        ASSERT_TRUE(cm().CreateAllObjects(results));
        Execute();
        ASSERT_TRUE(cm().ResolveConflicts(results)) << JoinStatusTexts(results);
        EXPECT_EQ(Tree(), After());
        EXPECT_FALSE(fs::exists(InstallJournal::PathFor(Path("game"))));
    }
}

TEST_F(CarryingOutTest, AKillAfterTheMovesLeavesTheNewTreeAndDropsWhatWasPutAside) {
    RunKilledChild(6);
    cm().Clear();
    EXPECT_EQ(cm().DeleteFile(1, Path("game/keep.txt")).code, kInstallerSuccess);
    std::vector<std::string> expected = After();
    // The deletes of the killed run had not begun; the trash went with the recovery.
    expected.insert(expected.begin() + 1, {"game/Gone/", "game/Gone/inner.txt"});
    expected.insert(expected.end() - 2, "game/gone.txt");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Tree(), expected);
    EXPECT_EQ(Read("game/old.txt"), "new");
}

TEST_F(ConflictManagerTest, TheJournalFolderIsASettingBelowTheApplicationFolder) {
    const std::string app = GetInstallerAppFolder();
    SetInstallerAppFolder(Path("app") + "/");
    const struct {
        const char* value;
        std::string folder;
    } cases[] = {
        {"", Path("app") + "/InstallJournals"},
        {"Journals/", Path("app") + "/Journals"},
        {"/var/tmp/j", "/var/tmp/j"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        InstallerTesting::SetJournalFolder(c.value);
        EXPECT_EQ(InstallJournal::GetFolder(), c.folder);
        EXPECT_EQ(fs::path(InstallJournal::PathFor(Path("game"))).parent_path().string(), c.folder);
    }
    // The journal of a run lands in the folder the setting names.
    InstallerTesting::SetJournalFolder(Path("elsewhere"));
    cm().Clear();
    ASSERT_EQ(cm().AddFile(1, Path("game/new.txt"), UninstallInfo::Normal(), ConflictResolution::Replace(), false).code,
              kInstallerSuccess);
    std::vector<InstallerStatus> results;
    ASSERT_TRUE(cm().CreateAllObjects(results)) << JoinStatusTexts(results);
    EXPECT_EQ(fs::path(InstallJournal::PathFor(Path("game"))).parent_path(), fs::path(Path("elsewhere")));
    EXPECT_TRUE(fs::exists(InstallJournal::PathFor(Path("game"))));
    cm().UncreateAllObjects(results);
    SetInstallerAppFolder(app);
}

// The journal stays open from line to line, yet every line lands in the file the journal is now:
// one deleted meanwhile is made again, and a new folder setting takes the next line.
TEST_F(ConflictManagerTest, EveryJournalLineLandsInTheJournalFileOfTheMoment) {
    const std::string app = GetInstallerAppFolder();
    SetInstallerAppFolder(Path("app") + "/");
    auto read = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    // Every journal file a run starts names the run's process first.
    const std::string owner = "P " + std::to_string(::getpid()) + "\n";
    InstallerTesting::SetJournalFolder(Path("first"));
    InstallJournal::Reset();
    const std::string first = InstallJournal::PathFor(Path("game"));
    InstallJournal::RecordCreate("a");
    InstallJournal::RecordCreate("b");
    EXPECT_EQ(read(first), owner + "C a\nC b\n");
    fs::remove(first);
    InstallJournal::RecordCreate("c");
    EXPECT_EQ(read(first), owner + "C c\n");
    InstallerTesting::SetJournalFolder(Path("second"));
    const std::string second = InstallJournal::PathFor(Path("game"));
    InstallJournal::RecordResolved();
    EXPECT_EQ(read(first), owner + "C c\n");
    EXPECT_EQ(read(second), owner + "R\n");
    InstallJournal::Finish();
    EXPECT_FALSE(fs::exists(second));
    InstallJournal::RecordCreate("d");
    EXPECT_EQ(read(second), owner + "C d\n");
    InstallJournal::Finish();
    fs::remove(first);
    SetInstallerAppFolder(app);
}

// Every byte of a path is written as the installer's URL escape writes it and read back as it was.
TEST_F(ConflictManagerTest, JournalPathsAreEscapedAsUrlsAndReadBackWhole) {
    const std::string app = GetInstallerAppFolder();
    SetInstallerAppFolder(Path("app") + "/");
    InstallerTesting::SetJournalFolder(Path("escaped"));
    InstallJournal::Reset();
    std::string every;
    for (int byte = 1; byte < 256; ++byte) every += static_cast<char>(byte);
    const struct {
        std::string from;
        std::string to;
    } cases[] = {{"plain\\path.txt", "a b"}, {every, "%25\"<>{}"}, {"x", "\x7f\x80\xff"}};
    std::string expected = "P " + std::to_string(::getpid()) + "\n";
    for (const auto& c : cases) {
        InstallJournal::RecordMove(c.from, c.to);
        std::string from = c.from;
        std::string to = c.to;
        expected += "M " + EscapeUrl(from) + " " + EscapeUrl(to) + "\n";
    }
    InstallJournal::RecordCreate(every);
    std::string created = every;
    expected += "C " + EscapeUrl(created) + "\n";
    std::ifstream in(InstallJournal::PathFor(Path("game")), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, expected);
    const std::vector<InstallJournal::Entry> entries = InstallJournal::Parse(text);
    ASSERT_EQ(entries.size(), 5u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(entries[i + 1].first, cases[i].from) << i;
        EXPECT_EQ(entries[i + 1].second, cases[i].to) << i;
    }
    EXPECT_EQ(entries[4].first, every);
    InstallJournal::Finish();
    SetInstallerAppFolder(app);
}

// The placeholders are made empty and left as they are; what their writers put in them decides, once
// they stand in place, which are programs.
TEST_F(ConflictManagerTest, ProgramsWrittenIntoPlaceholdersAreMarkedOnceInPlace) {
    const char* names[] = {"game/run.sh", "game/data.txt", "game/empty.bin"};
    for (const char* name : names)
        ASSERT_EQ(cm().AddFile(1, Path(name), UninstallInfo::Normal(), ConflictResolution::Replace(), false).code,
                  kInstallerSuccess);
    std::vector<InstallerStatus> results;
    ASSERT_TRUE(cm().CreateAllObjects(results)) << JoinStatusTexts(results);
    auto mode = [](const std::string& path) {
        struct stat st{};
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    const auto working = [this](const char* name) { return ConvertToNativePath(cm().GetWorkingPath(1, Path(name))); };
    for (const char* name : names) {
        EXPECT_EQ(fs::file_size(working(name)), 0u) << name;
        EXPECT_EQ(mode(working(name)), 0644u) << name;
    }
    Zentrova::Streaming::Testing::WriteWhole(working("game/run.sh"), "#!/bin/sh\n");
    Zentrova::Streaming::Testing::WriteWhole(working("game/data.txt"), "data");
    ASSERT_TRUE(cm().ResolveConflicts(results)) << JoinStatusTexts(results);
    EXPECT_EQ(mode(Path("game/run.sh")), 0755u);
    EXPECT_EQ(mode(Path("game/data.txt")), 0644u);
    EXPECT_EQ(mode(Path("game/empty.bin")), 0644u);
}

TEST(InstallJournalTest, ATornLastLineIsIgnored) {
    auto entries = InstallJournal::Parse("C %5ca%20b\nM x y\nR\nC torn");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].kind, 'C');
    EXPECT_EQ(entries[0].first, "\\a b");
    EXPECT_EQ(entries[1].first, "x");
    EXPECT_EQ(entries[1].second, "y");
    EXPECT_EQ(entries[2].kind, 'R');
}

TEST_F(CarryingOutTest, BackOutPutsBackAnArchiveChangedInPlace) {
    Folder("game");
    const std::string archive = Path("game/data.kvr");
    InstallerTesting::WriteArchive(archive, {{"kept", "kept"}});
    const std::string before = Read("game/data.kvr");
    uint64_t handle = 0;
    ASSERT_TRUE(SFileOpenArchive(archive.c_str(), 0, Zentrova::Kevra::kOpenWritable, &handle));
    SFileHandle* file = nullptr;
    const std::string added(40000, 'a');
    ASSERT_TRUE(SFileCreateFile(handle, "added", static_cast<uint32_t>(added.size()), 0x200, &file));
    ASSERT_TRUE(SFileWriteFile(file, added.data(), static_cast<uint32_t>(added.size())));
    ASSERT_TRUE(SFileCloseFile(file));
    ASSERT_TRUE(SFileFlushAndCloseArchive(handle));  // the repack target was cut short
    const std::string journal = archive + Zentrova::Kevra::kJournalSuffix;
    ASSERT_TRUE(fs::exists(journal));
    ASSERT_NE(Read("game/data.kvr"), before);
    InstallerState::Instance().targetOutputPath = journal;
    std::vector<InstallerStatus> results;
    cm().UncreateAllObjects(results);
    EXPECT_EQ(Read("game/data.kvr"), before);
    EXPECT_FALSE(fs::exists(journal));
}

TEST_F(CarryingOutTest, BackOutDropsTheJournalOfAnArchiveThisRunCreated) {
    ASSERT_EQ(cm().AddFile(1, Path("game/new.kvr"), UninstallInfo::Normal(), ConflictResolution::Replace(), false).code,
              kInstallerSuccess);
    std::vector<InstallerStatus> results;
    ASSERT_TRUE(cm().CreateAllObjects(results));
    const std::string working = ConvertToNativePath(cm().GetWorkingPath(1, Path("game/new.kvr")));
    File("game/new.kvr.writeCacheBackup", "journal");
    InstallerState::Instance().targetOutputPath = Path("game/new.kvr") + Zentrova::Kevra::kJournalSuffix;
    cm().UncreateAllObjects(results);
    EXPECT_TRUE(results.empty()) << JoinStatusTexts(results);
    std::vector<std::string> expected = {"game/"};
    EXPECT_EQ(Tree(), expected);
    EXPECT_FALSE(fs::exists(working));
}

// ---- retried deletes and moves ----

TEST_F(ConflictManagerTest, AnUndeletableFileIsRetriedWithinItsWindow) {
    File("stuck");
    uint64_t now = 1000;
    auto& seams = GetConflictManagerSeams();
    seams.clockMs = [&now] { return now; };
    seams.sleepMs = [&now](uint32_t ms) { now += ms; };
    seams.deleteFile = [](const char*) { return false; };
    EXPECT_FALSE(DeleteWithRetry(Path("stuck").c_str()));
    const std::string log = InstallLog::Instance().EntryText();
    size_t retries = 0;
    for (size_t at = log.find("Error deleting "); at != std::string::npos; at = log.find("Error deleting ", at + 1)) ++retries;
    EXPECT_EQ(retries, 10u) << log;
    EXPECT_TRUE(Contains(log, "Error deleting " + Path("stuck") + ".  Will retry.  (1 attempt(s) in 0ms)")) << log;
    EXPECT_TRUE(Contains(log, "Failed to delete " + Path("stuck") + ".  (11 attempt(s) in 5500ms)")) << log;
    EXPECT_TRUE(fs::exists(Path("stuck")));
    // A missing path is false at once and logs nothing.
    InstallLog::Instance().Clear();
    EXPECT_FALSE(DeleteWithRetry(Path("missing").c_str()));
    EXPECT_TRUE(InstallLog::Instance().IsEmpty());
}

TEST_F(ConflictManagerTest, TheWindowGrowsWithTheBytesWrittenAndIsPerRun) {
    File("stuck");
    uint64_t now = 0;
    auto& seams = UseFakeClock(now);
    seams.deleteFile = [](const char*) { return false; };
    InstallerState::Instance().consumedDiskSpace = 5000000000000ull;  // far above the limit
    EXPECT_FALSE(DeleteWithRetry(Path("stuck").c_str()));
    EXPECT_TRUE(Contains(InstallLog::Instance().EntryText(), "(50 attempt(s) in 122500ms)"));
    cm().Clear();
    InstallLog::Instance().Clear();
    InstallerState::Instance().consumedDiskSpace = 0;
    now = 0;
    EXPECT_FALSE(DeleteWithRetry(Path("stuck").c_str()));
    EXPECT_TRUE(Contains(InstallLog::Instance().EntryText(), "(11 attempt(s) in 5500ms)"));
}

TEST_F(ConflictManagerTest, ElevatedAnswersOfDeletesAndMoves) {
    File("f");
    Folder("d");
    uint64_t now = 0;
    auto& seams = UseFakeClock(now);
    seams.deleteFile = [](const char*) { return false; };
    seams.move = [](const char*, const char*) { return false; };
    // This agent acts for a user who owns nothing here, so the permission fix needs the elevated agent.
    Duvaz::Admin::SetActingUser(65534);
    // The elevation helper's outcome: 1 a declined prompt, 2 no elevation here, 3 an elevated agent
    // that carries the commands out.
    for (int32_t code : {1, 2, 3}) {
        SCOPED_TRACE(code);
        InstallerEngine::ResetBackout();
        InstallLog::Instance().Clear();
        cm().Clear();
        now = 0;
        InstallerTesting::ScriptedAdminAgent agent(code, 200);
        bool deleted = DeleteWithRetry(Path("f").c_str());
        bool moved = MoveWithRetry(Path("d").c_str(), Path("e").c_str());
        EXPECT_EQ(deleted, false);  // 3 fixes permissions, yet the delete itself still fails here
        EXPECT_EQ(moved, code == 3);
        EXPECT_EQ(InstallerEngine::IsBackingOut(), code != 3);
        const std::string log = InstallLog::Instance().EntryText();
        EXPECT_EQ(Contains(log, "Failed to delete " + Path("f") + ".  (SecondLogin disabled)"), code == 2) << log;
        EXPECT_EQ(Contains(log, "Failed to move " + Path("d") + " to " + Path("e") + ".  (SecondLogin Disabled)"), code == 2)
            << log;
        // A declined or unavailable elevation is asked again by the next call; a running agent is reused.
        EXPECT_EQ(agent.Launches(), code == 3 ? 1 : 2);
        if (code != 3) {
            EXPECT_TRUE(agent.Commands().empty());
            continue;
        }
        // The permission fix leads into the retries, which end with the window of 5000 ms.
        EXPECT_TRUE(Contains(log, "Failed to delete " + Path("f") + ".  (11 attempt(s) in 5500ms)")) << log;
        const std::vector<std::string> commands = agent.Commands();
        ASSERT_EQ(commands.size(), 12u);
        EXPECT_EQ(std::count(commands.begin(), commands.end(), "fix_file_permissions"), 11);
        EXPECT_EQ(commands.back(), "move_path");
    }
}

TEST_F(ConflictManagerTest, AFailingElevatedAgentIsRetriedWithinTheWindow) {
    Folder("d");
    uint64_t now = 0;
    auto& seams = UseFakeClock(now);
    seams.move = [](const char*, const char*) { return false; };
    InstallerTesting::ScriptedAdminAgent agent(3, 500);
    EXPECT_FALSE(MoveWithRetry(Path("d").c_str(), Path("e").c_str()));
    EXPECT_FALSE(InstallerEngine::IsBackingOut());
    EXPECT_EQ(agent.Commands(), std::vector<std::string>(11, "move_path"));
    EXPECT_TRUE(Contains(InstallLog::Instance().EntryText(),
                         "Failed to move " + Path("d") + " to " + Path("e") + ".  (11 attempt(s) in 5500ms)"));
}

class StreamedDeleteTest : public Zentrova::Streaming::Testing::StreamingSession {};

TEST_F(StreamedDeleteTest, DeletingAStreamedFileDeletesItsLocalStorage) {
    const std::string data(3 * 65536 + 17, 's');
    ASSERT_TRUE(Start(Serve("Data/a.bin", data)));
    Zentrova::File::FileHandle* handle = OpenStreamed("Data/a.bin");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(ReadAt(handle, 0, 100), data.substr(0, 100));
    Zentrova::File::Close(handle);
    const Zentrova::File::StackRef local = Zentrova::File::LocalStackRef();
    ASSERT_NE(Zentrova::File::GetFileKind(local, Local("Data/a.bin").c_str()) +
                  Zentrova::File::GetFileKind(local, (Local("Data/a.bin") + ".meta").c_str()),
              0u);
    InstallerTesting::ScriptedAdminAgent agent(Duvaz::Admin::kResultNotDelivered, 200);
    EXPECT_TRUE(DeleteWithRetry(Local("Data/a.bin").c_str()));
    EXPECT_EQ(Zentrova::File::GetFileKind(local, Local("Data/a.bin").c_str()), 0u);
    EXPECT_EQ(Zentrova::File::GetFileKind(local, (Local("Data/a.bin") + ".meta").c_str()), 0u);
    RestoreConflictManagerSeams();
    InstallerTesting::ScriptedAdminAgent::Disconnect();
    ConflictManager::Instance().Clear();
}

// ---- the change list ----

struct ChangeCase {
    const char* name;
    bool onDisk;
    bool folderOnDisk;
    std::vector<int> states;  // pass 1 and up
    bool claimed;
    const char* group;  // "" for none
};

TEST_F(ConflictManagerTest, ChangeListCases) {
    const ChangeCase cases[] = {
        {"replaced once", true, false, {3}, false, "replacedFiles"},
        {"created then removed", false, false, {2, 1}, false, ""},
        {"replaced twice", true, false, {3, 3}, false, "replacedFiles"},
        {"folder then file", false, false, {7, 8}, false, "addedFiles"},
        {"claimed folder", false, true, {9}, true, "addedFolders"},
        {"folder left alone", false, true, {9}, false, ""},
        {"created removed created", false, false, {2, 1, 2}, false, "addedFiles"},
        {"removed", true, false, {1}, false, "removedFiles"},
        {"removed folder", false, true, {6}, false, "removedFolders"},
    };
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        cm().Clear();
        const std::string relative = std::string("c/") + c.name;
        if (c.onDisk) File(relative);
        if (c.folderOnDisk) Folder(relative);
        CM::ObjectRecord* record = Rec(static_cast<uint32_t>(c.states.size()), relative);
        for (size_t i = 0; i < c.states.size(); ++i) record->passes[i + 1].state = static_cast<CM::ChangeState>(c.states[i]);
        record->claimedExisting = c.claimed;
        CM::PathSet sets[6];
        cm().CollectChanges(sets[0], sets[1], sets[2], sets[3], sets[4], sets[5]);
        const char* names[] = {"addedFiles", "replacedFiles", "removedFiles", "addedFolders", "replacedFolders",
                               "removedFolders"};
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(sets[i].count(Key(relative)), std::string(c.group) == names[i] ? 1u : 0u) << names[i];
        }
    }
}

TEST_F(ConflictManagerTest, DumpsNameEveryPassAndChange) {
    File("d/old");
    ASSERT_EQ(cm().AddFile(1, Path("d/new"), UninstallInfo::Defer(), ConflictResolution::Replace(), false).code, kInstallerSuccess);
    ASSERT_EQ(cm().DeleteFile(1, Path("d/old")).code, kInstallerSuccess);
    testing::internal::CaptureStderr();
    cm().DumpKnownObjects();
    cm().DumpChangeList();
    const std::string dump = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Contains(dump, "\n\nConflict Manager known objects:\n\n  ==== PASS 0 ====\n")) << dump;
    EXPECT_TRUE(Contains(dump, "\n  ==== PASS 1 ====\n"));
    std::string line = Key("d/new");
    line.resize(120, ' ');
    EXPECT_TRUE(Contains(dump, line + " : .. fileWillBeCreated   deferUninstall (working path = " + Key("d/new.temp") + ")\n"))
        << dump;
    EXPECT_TRUE(Contains(dump, "Added file     : " + Key("d/new") + " \n"));
    EXPECT_TRUE(Contains(dump, "Removed file   : " + Key("d/old") + " \n"));
}

}  // namespace
