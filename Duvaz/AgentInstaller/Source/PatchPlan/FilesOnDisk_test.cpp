/*
 * Runs the section writer over small hand-made patch maps and compares the plan text with golden
 * files. FilesPatcher answers the questions about archives and languages with fixed values. A test
 * adds entries and records, then calls Write, which runs the section and appends a listing of what
 * is left in the map, the rebuild queues and the copy sets, so one golden file covers the plan and
 * the side effects. The folder rewriting has a table test of its own.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/PatchPlan/PlanTestSupport.h"

namespace {

using namespace PatchPlanTesting;

// enUS keeps a backup archive; the base archive is "Data\base&.KVR".
class FilesPatcher : public PlanPatcher {
public:
    bool streaming = false;
    std::vector<std::string> installed = {"enUS", "deDE"};

    // deDE is installed but has no backup archive, which leads part 2 into the branch that strikes
    // a path from all copy sets.
    bool HasBackupArchive(const char* language) override { return std::string(language) == "enUS"; }
    std::string GetBackupArchiveName(const char* language, const char*, int32_t) override {
        return std::string(language) == "enUS" ? "Data\\backup-enUS.KVR" : "";
    }
    std::string GetOSXBaseArchive(const char*) override { return "Data\\base&.KVR"; }
    bool IsLanguageInstalled(const char*, const char* language) override {
        return std::find(installed.begin(), installed.end(), language) != installed.end();
    }
    bool UsesStreaming() override { return streaming; }
};

class FilesOnDiskTest : public PlanTest {
protected:
    void SetUp() override {
        PlanTest::SetUp();
        info_.sourceBaseBuildNumber = "200";
        files_.installedPath = "/games/uninstall/";
    }
    // Adds a hard-disk entry and returns a reference to it, so a test can set the one flag it is
    // about. An empty target means that old and new path are the same. The size is the length of
    // the key: 15 for Data/readme.txt.
    PatchListEntry& Add(const std::string& key, const char* language, const std::string& target = "") {
        PatchListEntry entry;
        // Five bytes hold a four-letter code and its terminating null.
        std::snprintf(entry.language.data(), 5, "%s", language);
        entry.isHardDiskFile = true;
        entry.targetPath = target.empty() ? key : target;
        entry.sourceName = "new/" + key;
        entry.sourceSize = static_cast<uint32_t>(key.size());
        // This insert yields an iterator and no success flag, so the map accepts several entries
        // under one key.
        return map_.insert({key, entry})->second;
    }
    void Record(const std::string& path, const char* language, bool inBackup, uint32_t size) {
        HardDiskFileRecord record;
        record.path = path;
        std::snprintf(record.language.data(), 5, "%s", language);
        record.inBackup = inBackup;
        record.backupSize = size;
        records_.insert(record);
    }
    // Source and target folder are both game_. When a failure is expected the returned text is
    // empty, and the test looks at status_ instead.
    std::string Write(const std::vector<std::string>& languages, int expected = kInstallerSuccess) {
        Begin();
        std::vector<RepackPlanItem> items;
        const InstallerStatus status =
            files_.WriteFilesOnDiskSection(plan_, game_, Languages(languages), game_, flags_, map_, records_, items,
                                           sets_, backup_, base_, disk_, info_);
        EXPECT_EQ(status.code, expected) << status.message;
        status_ = status;
        EXPECT_TRUE(items.empty());
        if (expected != kInstallerSuccess) {
            return "";
        }
        std::string text = Finish(0);
        std::ostringstream out;
        out << "-- left in the map\n";
        for (const auto& [key, entry] : map_) {
            out << key << " " << entry.language.data() << "\n";
        }
        // The first pair spells out its type so that the list's element type can be deduced; the
        // pointers avoid copying the queues.
        for (const auto& [name, queue] : {std::pair<const char*, const BackupRebuildLines*>{"backup", &backup_},
                                          {"base", &base_},
                                          {"disk", &disk_}}) {
            out << "-- " << name << " rebuild lines\n";
            for (const BackupRebuildLine& line : *queue) {
                out << line.language << " | " << line.sourceName << " | " << line.line << "\n";
            }
        }
        for (size_t i = 0; i < sets_.size(); ++i) {
            for (const auto& [path, line] : sets_[i]) {
                out << "-- kvr copy set " << i << ": " << path << " | " << line.line << "\n";
            }
        }
        return text + Normalized(out.str());
    }

    FilesPatcher files_;
    PatchCommandInfo info_;
    PatchMap map_;
    HardDiskFileRecords records_;
    LanguageFlags flags_{};
    KvrCopySets sets_;
    BackupRebuildLines backup_;
    BackupRebuildLines base_;
    BackupRebuildLines disk_;
    InstallerStatus status_;
};

// readme.txt has a backup record and gets the size 50, the larger of 40 and 50. listed.txt has a
// record but no patch, so it stays a kvrcopy line of 9 bytes. french.txt belongs to neither
// language passed in. The names with & and < need escaping.
TEST_F(FilesOnDiskTest, BackupDiskCopyAndBaseParts) {
    flags_[0] = true;
    files_.languageFileLists["enUS"] = {{"Data/readme.txt", 40}, {"Data/listed.txt", 9}};
    Record("Data/readme.txt", "base", true, 40);
    Record("Data/listed.txt", "enUS", true, 9);
    Add("Data/readme.txt", "base").sourceSize = 50;
    Add("Data/only&disk.txt", "enUS");
    Add("Data/nobackup.txt", "enUS").noBackup = true;
    Add("Conf/RunOnce.conf", "base").isRunOnce = true;
    Add("Uninstall.exe", "base").isUninstallerFile = true;
    Add("Data/a<b>.txt", "deDE");
    Add("Data/french.txt", "frFR");
    Add("Data/revert.txt", "base", "Versions\\Base100\\Data\\revert.txt").isRevert = true;
    Add("Data/folder", "enUS", "Data/Versions/Base1/folder").isRevert = true;
    Add("Data/link", "enUS").isRevert = true;
    // A real folder and a link to a folder stand at the targets of two reverts, where part 4 asks
    // whether a folder exists.
    std::filesystem::create_directories(game_ + "Data/folder");
    std::filesystem::create_directories(Path("outside"));
    ASSERT_EQ(::symlink(Path("outside").c_str(), (game_ + "Data/link").c_str()), 0);
    ExpectGolden("files-on-disk.txt", Write({"enUS", "deDE"}));
}

// Part 2 is skipped, so a.txt and b.txt reach the copy part. in-archive.txt names an archive and
// c.txt a language that isn't listed, so neither is copied.
TEST_F(FilesOnDiskTest, AUniversalPatchCopiesTheHardDiskFiles) {
    info_.isUniversal = true;
    Add("Data/a.txt", "base");
    Add("Data/b.txt", "enUS");
    Add("Data/in-archive.txt", "enUS").archiveName = "Data\\x.KVR";
    Add("Data/c.txt", "frFR");
    ExpectGolden("files-on-disk-universal.txt", Write({"enUS"}));
}

// With no language the loops over languages do nothing. With an empty map parts 3 and 4 write
// nothing, while part 2 still writes a comment line per language.
TEST_F(FilesOnDiskTest, NoLanguagesAndNoHardDiskFiles) {
    Add("Data/a.txt", "base");
    ExpectGolden("files-on-disk-no-languages.txt", Write({}));
    map_.clear();
    ExpectGolden("files-on-disk-no-files.txt", Write({"enUS", "deDE"}));
}

// No base archive is laid in the game folder, so part 4 returns an error before its first line.
// The message must name the archive with a plain & and without the folder.
TEST_F(FilesOnDiskTest, AStreamedInstallWithoutItsBaseArchiveStops) {
    files_.streaming = true;
    Add("Data/revert.txt", "base").isRevert = true;
    Write({"enUS"}, kInstallerError);
    EXPECT_EQ(status_.errorId, 108);
    EXPECT_NE(status_.message.find("Data\\base&.KVR"), std::string::npos) << status_.message;
    EXPECT_EQ(status_.message.find(game_), std::string::npos) << status_.message;
}

// The table includes mixed separators, an empty number, a missing separator after the number, and
// lower-case names, which don't match.
TEST(BaseVersionFolderTest, OnlyTheFolderNameIsReplaced) {
    const struct {
        const char* name;
        const char* build;
        const char* rewritten;
    } cases[] = {
        {"Versions\\Base100\\Data\\a.dat", "200", "Versions\\Base200\\Data\\a.dat"},
        {"Data\\Versions\\Base100\\a.dat", "200", "Data\\Versions\\Base200\\a.dat"},
        {"Versions/Base100/Data/a.dat", "200", "Versions/Base200/Data/a.dat"},
        {"Versions\\Base100/a.dat", "7", "Versions\\Base7/a.dat"},
        {"Versions\\Base\\a.dat", "", "Versions\\Base\\a.dat"},
        {"Versions\\Base100", "200", "Versions\\Base100"},
        {"versions\\base100\\a.dat", "200", "versions\\base100\\a.dat"},
        {"Data\\a.dat", "200", "Data\\a.dat"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RewriteBaseVersionFolder(c.name, c.build), c.rewritten) << c.name;
    }
}

}  // namespace
