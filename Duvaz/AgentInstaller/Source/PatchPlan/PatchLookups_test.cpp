#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/PatchPlan/PlanTestSupport.h"

namespace {

using namespace PatchPlanTesting;

PatchListEntry Entry(const std::string& listed, const char* language) {
    PatchListEntry entry;
    entry.listedPath = listed;
    entry.targetPath = listed;
    std::snprintf(entry.language.data(), entry.language.size(), "%s", language);
    return entry;
}

TEST(PatchLookupsTest, FindPatchEntryMatchesTheFirstFourLettersWithoutCase) {
    PatchMap map;
    map.insert({"Data/a.txt", Entry("base entry", "base")});
    map.insert({"Data/a.txt", Entry("enUS entry", "enUS")});
    map.insert({"Data/other.txt", Entry("other", "deDE")});
    const struct {
        const char* path;
        const char* language;
        const char* found;  // null: none
    } cases[] = {
        {"Data/a.txt", "ENUS", "enUS entry"},  {"DATA\\A.TXT", "enUSxyz", "enUS entry"},
        {"Data/a.txt", "base", "base entry"}, {"Data/a.txt", "deDE", nullptr},
        {"Data/b.txt", "base", nullptr},      {"data/OTHER.txt", "dede", "other"},
    };
    for (const auto& c : cases) {
        const PatchListEntry* entry = FindPatchEntry(map, c.path, c.language);
        if (c.found == nullptr) {
            EXPECT_EQ(entry, nullptr) << c.path << " " << c.language;
        } else {
            ASSERT_NE(entry, nullptr) << c.path << " " << c.language;
            EXPECT_EQ(entry->listedPath, c.found);
        }
    }
}

TEST(PatchLookupsTest, AHardDiskRecordOfBaseServesEveryLanguage) {
    HardDiskFileRecords records;
    HardDiskFileRecord base;
    base.path = "Data/base.txt";
    std::snprintf(base.language.data(), 5, "base");
    HardDiskFileRecord english;
    english.path = "Data/en.txt";
    std::snprintf(english.language.data(), 5, "enUS");
    records.insert(base);
    records.insert(english);
    const struct {
        const char* path;
        const char* language;
        bool found;
    } cases[] = {{"Data/base.txt", "deDE", true}, {"DATA/BASE.TXT", "enUS", true}, {"Data/en.txt", "enUS", true},
                 {"Data/en.txt", "ENUS", true},   {"Data/en.txt", "deDE", false},  {"Data\\en.txt", "enUS", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(FindHardDiskFileRecord(records, c.path, c.language) != nullptr, c.found) << c.path << " " << c.language;
    }
}

class ResolveSourcesTest : public PlanTest {};

TEST_F(ResolveSourcesTest, EntriesTakeTheNamedArchiveThatHoldsThem) {
    const uint64_t scan = OpenArchive("scan.KVR", {{"new\\a.txt", "0123456789"}, {"Data\\b.txt", "bb"}});
    patcher_.AttachArchiveName(scan, "scan archive");
    OpenArchive("plain.KVR", {{"plain\\c.txt", "c"}});
    const uint64_t common = OpenArchive("game/Data/common.KVR", {{"x.txt", "xxxx"}});
    patcher_.AttachArchiveName(common, "common archive");

    PatchMap map;
    const auto add = [&map](const std::string& key, PatchListEntry entry) { map.insert({key, std::move(entry)}); };
    PatchListEntry e = Entry("new/a.txt", "base");
    e.sourceSize = 3;
    add("k1", e);
    e.sourceSize = 50;
    add("k2", e);
    e = Entry("new/a.txt", "base");
    e.isRevert = true;
    add("k3", e);
    e = Entry("new/a.txt", "base");
    e.resolved = true;
    add("k4", e);
    e = Entry("new/a.txt", "base");
    e.isHardDiskFile = true;
    add("k5", e);
    add("k6", Entry("plain/c.txt", "base"));
    e = Entry("x.txt", "base");
    e.container = "Data\\common.KVR\\";
    e.targetPath = "Data/b.txt";
    add("k7", e);
    e.targetPath = "Data/common.KVR/x.txt";
    add("k8", e);
    add("k9", Entry("new/a.txt", "enUS"));
    add("kA", Entry("missing.txt", "base"));

    EXPECT_EQ(patcher_.ResolveSourcesInOpenArchives("base", game_, map, true).code, kInstallerSuccess);
    const auto at = [&map](const char* key) -> const PatchListEntry& { return map.find(key)->second; };
    const auto name = [](const PatchListEntry& entry) { return std::string(entry.archiveName ? entry.archiveName : "-"); };
    EXPECT_TRUE(at("k1").resolved);
    EXPECT_EQ(at("k1").sourceSize, 10u);
    EXPECT_EQ(name(at("k1")), "scan archive");
    EXPECT_EQ(at("k2").sourceSize, 50u);  // the list's larger size stays
    EXPECT_FALSE(at("k3").resolved);      // a revert entry is for the other selector
    EXPECT_EQ(name(at("k4")), "-");       // already resolved: untouched
    EXPECT_FALSE(at("k5").resolved);
    EXPECT_FALSE(at("k6").resolved);  // its archive carries no name
    EXPECT_FALSE(at("k6").foundAtTargetPath);
    EXPECT_TRUE(at("k7").foundAtTargetPath);
    EXPECT_EQ(name(at("k7")), "scan archive");
    EXPECT_EQ(at("k7").sourceSize, 2u);
    EXPECT_FALSE(at("k8").foundAtTargetPath);
    EXPECT_EQ(name(at("k8")), "common archive");
    EXPECT_EQ(at("k8").sourceSize, 4u);
    EXPECT_FALSE(at("k9").resolved);  // another language
    EXPECT_FALSE(at("kA").resolved);

    EXPECT_EQ(patcher_.ResolveSourcesInOpenArchives("BASE", game_, map, false).code, kInstallerSuccess);
    EXPECT_FALSE(at("k3").resolved);  // the language is compared exactly
    EXPECT_EQ(patcher_.ResolveSourcesInOpenArchives("", game_, map, false).code, kInstallerSuccess);
    EXPECT_TRUE(at("k3").resolved);
    EXPECT_FALSE(at("k9").resolved);  // not a revert entry
}

TEST_F(ResolveSourcesTest, AFoundTargetPathInAnArchiveWithoutANameOnlyMarksTheEntry) {
    OpenArchive("plain.KVR", {{"Data\\b.txt", "bb"}});
    PatchMap map;
    PatchListEntry entry = Entry("nowhere.txt", "base");
    entry.container = "Data\\x.KVR\\";
    entry.targetPath = "Data/b.txt";
    map.insert({"k", entry});
    patcher_.ResolveSourcesInOpenArchives("", game_, map, true);
    EXPECT_TRUE(map.begin()->second.foundAtTargetPath);
    EXPECT_FALSE(map.begin()->second.resolved);
    EXPECT_EQ(map.begin()->second.sourceSize, 0u);
}

TEST_F(ResolveSourcesTest, ArchiveNamesAreNumberedFromOne) {
    const uint64_t a = OpenArchive("a.KVR", {{"x", "1"}});
    const uint64_t b = OpenArchive("b.KVR", {{"y", "1"}});
    patcher_.AttachArchiveName(a, "first");
    patcher_.AttachArchiveName(b, "second");
    EXPECT_EQ(SFileGetArchiveUserValue(a), 1u);
    EXPECT_EQ(SFileGetArchiveUserValue(b), 2u);
    patcher_.AttachArchiveName(b, "first");
    EXPECT_EQ(SFileGetArchiveUserValue(b), 1u);
    EXPECT_STREQ(patcher_.ArchiveNameOfUserValue(2), "second");
    EXPECT_EQ(patcher_.ArchiveNameOfUserValue(0), nullptr);
    EXPECT_EQ(patcher_.ArchiveNameOfUserValue(3), nullptr);
}

class BackupListingTest : public PlanTest {
protected:
    std::string WriteBackup(const std::string& name, const std::vector<TestFile>& files) {
        const std::string path = Path(name);
        Zentrova::Kevra::Testing::Layout layout;
        layout.listfile = true;
        EXPECT_TRUE(WriteFile(path, Zentrova::Kevra::Testing::BuildArchive(files, layout)));
        return path;
    }
};

TEST_F(BackupListingTest, ListedNamesMarkTheirHardDiskRecords) {
    const std::string backup = WriteBackup("backup.KVR", {{"Data\\a.txt", "abc"}, {"Data\\b.txt", "bbbbb"}});
    HardDiskFileRecords records;
    HardDiskFileRecord known;
    known.path = "data/A.txt";
    std::snprintf(known.language.data(), 5, "base");
    records.insert(known);
    bool hasListing = false;
    EXPECT_EQ(patcher_.MergeBackupArchiveListing(backup.c_str(), "enUSx", hasListing, records).code, kInstallerSuccess);
    EXPECT_TRUE(hasListing);
    ASSERT_EQ(patcher_.languageFileLists["enUSx"].size(), 2u);
    EXPECT_EQ(patcher_.languageFileLists["enUSx"]["Data/b.txt"], 5u);
    ASSERT_EQ(records.size(), 2u);
    const HardDiskFileRecord* a = FindHardDiskFileRecord(records, "Data/a.txt", "enUS");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->path, "data/A.txt");
    EXPECT_TRUE(a->inBackup);
    EXPECT_EQ(a->backupSize, 3u);
    const HardDiskFileRecord* b = FindHardDiskFileRecord(records, "Data/b.txt", "enUS");
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->language.data(), "enUS");
    EXPECT_TRUE(b->inBackup);
    EXPECT_EQ(b->backupSize, 5u);

    // A backup that cannot be opened keeps the older listing, which is merged again.
    const InstallerStatus missing = patcher_.ListBackupArchive(Path("missing.KVR").c_str(), "enUSx");
    EXPECT_EQ(missing.code, kInstallerError);
    EXPECT_NE(missing.message.find("KVRArchive::Open"), std::string::npos) << missing.message;
    EXPECT_EQ(patcher_.languageFileLists["enUSx"].size(), 2u);
    hasListing = false;
    EXPECT_EQ(patcher_.MergeBackupArchiveListing(Path("missing.KVR").c_str(), "enUSx", hasListing, records).code,
              kInstallerSuccess);
    EXPECT_TRUE(hasListing);
}

TEST_F(BackupListingTest, AnEmptyBackupLeavesTheFlagAlone) {
    const std::string backup = WriteBackup("empty.KVR", {});
    HardDiskFileRecords records;
    bool hasListing = false;
    EXPECT_EQ(patcher_.MergeBackupArchiveListing(backup.c_str(), "deDE", hasListing, records).code, kInstallerSuccess);
    EXPECT_FALSE(hasListing);
    EXPECT_EQ(patcher_.languageFileLists.count("deDE"), 1u);  // listed, with nothing in it
    EXPECT_TRUE(records.empty());
    hasListing = false;
    EXPECT_EQ(patcher_.MergeBackupArchiveListing(Path("missing.KVR").c_str(), "frFR", hasListing, records).code,
              kInstallerSuccess);
    EXPECT_FALSE(hasListing);
    EXPECT_EQ(patcher_.languageFileLists.count("frFR"), 0u);
}

TEST(ProgressMessageTest, ANewMessageOnlyWhenTheExtensionChanges) {
    InstallerLocalization& table = InstallerLocalization::Instance();
    table.Clear();
    table.SetBaseValue("MeaningOfExtensionTXT", "text files");
    table.SetBaseValue("MeaningOfExtension", "plain files");
    table.SetBaseValue("UnknownExtension", "other files");
    table.SetBaseValue("Installing%sInto%s", "Installing %s into %s");
    table.SetBaseValue("Migrating%sInto%s", "Moving %s into %s");
    const struct {
        bool migrating;
        const char* extension;
        bool made;
        const char* message;  // the message after the call
    } steps[] = {
        {false, "", false, ""},
        {false, "txt", true, "Installing text files into A&amp;&lt;B&gt;.KVR"},
        {false, "TXT", false, "Installing text files into A&amp;&lt;B&gt;.KVR"},
        {false, "dds", true, "Installing other files into A&amp;&lt;B&gt;.KVR"},
        {true, "", true, "Moving plain files into A&amp;&lt;B&gt;.KVR"},
        {true, "", false, "Moving plain files into A&amp;&lt;B&gt;.KVR"},
        {true, "%s%n", true, "Moving other files into A&amp;&lt;B&gt;.KVR"},
    };
    std::string last;
    std::string message;
    for (const auto& step : steps) {
        EXPECT_EQ(MakeProgressMessage(step.migrating, step.extension, last, "/x\\y/A&<B>.KVR", message), step.made)
            << step.extension;
        EXPECT_EQ(message, step.message) << step.extension;
    }
    EXPECT_EQ(last, "%s%n");
    table.Clear();
}

}  // namespace
