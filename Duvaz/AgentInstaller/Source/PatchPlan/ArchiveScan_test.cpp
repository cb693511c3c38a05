/*
 * Runs CollectArchiveFiles over a small install written to disk and compares the patch map it
 * leaves, mostly as text. The fixture lays out the archives and seeds the map with one listed
 * entry, while a patcher subclass supplies the archive names, the patch sets and the languages to
 * scan. A test changes one of these inputs, scans, and checks which archive each entry was
 * resolved from. The data level is remembered between scans, so the test that changes it has to
 * make ProductFacts forget it before and after.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Operations/ProductFacts.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PlanTestSupport.h"

namespace {

using namespace PatchPlanTesting;

// Archive names with '*' for the language; the patch-set list is a field.
class ScanPatcher : public TestPatcher {
public:
    // GetPatchSetArchives hands out a pointer into this vector, so it must not be resized while a
    // scan runs.
    std::vector<PatchSetArchiveInfo> patchSets;

    std::string ExpandArchiveName(const char* pattern, const char* language, const char*) override {
        return ReplaceAll(pattern, "*", language);
    }
    const PatchSetArchiveInfo* GetPatchSetArchives(int32_t) override { return patchSets.data(); }
    int32_t GetPatchSetArchiveCount(int32_t) override { return static_cast<int32_t>(patchSets.size()); }
    InstallerStatus GetPatchLanguages(PatchLanguageList& languages, const std::string&, const PatchMap&) override {
        languages = Languages(scanLanguages);
        return InstallerStatus();
    }
    std::vector<std::string> scanLanguages = {"enUS"};
};

// Writes one line per entry in map order, with "-" for a null archive name and a flag word only
// when the flag is set. Comparing the whole text also catches entries that should not be there.
std::string DumpMap(const PatchMap& map) {
    std::ostringstream out;
    for (const auto& [key, e] : map) {
        out << key << " " << e.language.data() << " archive=" << (e.archiveName ? e.archiveName : "-")
            << " size=" << e.sourceSize << (e.fromArchiveScan ? " scan" : "") << (e.isDelete ? " delete" : "")
            << (e.resolved ? " resolved" : "") << "\n";
    }
    return out.str();
}

class ArchiveScanTest : public PlanTest {
protected:
    void SetUp() override {
        PlanTest::SetUp();
        std::filesystem::create_directories(game_ + "Data");
        Put("Data/common.KVR", {{"x", "1"}});  // data level 2
        // The rows cover different cases: "missing-*" is never written but is optional, so the
        // scan goes on without it. "level3-*" is required, but only for data levels 3 to 4, so
        // this level 2 install may lack it.
        scan_.languageArchives = {
            {"Data\\*.KVR", true, 1, 4, true, false, false},
            {"Data\\base.KVR", false, 1, 4, false, false, false},
            {"Data\\missing-*.KVR", false, 1, 4, true, false, false},
            {"Data\\level3-*.KVR", true, 3, 4, true, false, false},
        };
        scan_.patchSets = {{"Data\\patch-*.KVR", "Data\\patch-*-%d.KVR", 1, 4, true, false, false}};
        // Parts newer than 2 are wanted, so of the parts 2, 3 and 5 written below the scan takes 5
        // and 3.
        info_.patchIndex = 2;
        Put("Data/enUS.KVR", {{"new\\a.txt", "0123456789"}});
        Put("Data/base.KVR", {{"new\\b.txt", "bb"}});
        Put("Data/patch-enUS.KVR", {{"base-only.txt", "b"}});
        Put("Data/patch-enUS-2.KVR", {{"two.txt", "2"}});
        // both.txt is 3 bytes here and 10 in part 5, so the size in the dump tells which part won.
        // marked.txt has content here and a delete marker in part 5.
        Put("Data/patch-enUS-3.KVR", {{"both.txt", "333"}, {"marked.txt", "55555"}, {"three.txt", "3"}});
        TestFile marker{"marked.txt", ""};
        marker.deleted = true;
        Put("Data/patch-enUS-5.KVR", {{"both.txt", "5555555555"}, marker, {"Listed.TXT", "l"}});
        // This entry is in the map before the scan. "Listed.TXT" in part 5 differs from it only in
        // case and must neither replace it nor add a second entry.
        PatchListEntry listed;
        listed.listedPath = "new/a.txt";
        listed.targetPath = "listed.txt";
        // Size 5 holds the four letters and the terminating null.
        std::snprintf(listed.language.data(), 5, "enUS");
        map_.insert({"listed.txt", listed});
    }
    // A failed ASSERT_TRUE returns from this helper only; the calling test is marked as failed but
    // runs on.
    void Put(const std::string& name, const std::vector<TestFile>& files) {
        Zentrova::Kevra::Testing::Layout layout;
        layout.listfile = true;
        ASSERT_TRUE(WriteFile(game_ + name, Zentrova::Kevra::Testing::BuildArchive(files, layout))) << name;
    }

    ScanPatcher scan_;
    PatchCommandInfo info_;
    PatchMap map_;
};

// The rows show that an empty language takes both kinds of archive tried, "base" takes those with
// neither flag, "vtor" takes serviceOnly ones that are not per language, and another code takes
// per-language ones. The match is case-sensitive: "BASE" counts as an ordinary code and so takes a
// per-language archive.
TEST_F(ArchiveScanTest, TheLanguageFilter) {
    const struct {
        bool perLanguage;
        bool serviceOnly;
        const char* language;
        bool taken;
    } cases[] = {
        {false, false, "", true},     {true, true, "", true},       {false, false, "base", true},
        {true, false, "base", false}, {false, true, "base", false}, {false, true, "vtor", true},
        {false, false, "vtor", false}, {true, true, "vtor", false},  {true, false, "enUS", true},
        {false, false, "enUS", false}, {true, false, "BASE", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PatcherSpecific::ArchiveMatchesLanguage(c.perLanguage, c.serviceOnly, c.language), c.taken)
            << c.perLanguage << c.serviceOnly << " " << c.language;
    }
}

// Part 5 is taken first, the gap at 4 does not end the search, part 3 adds what is still new, and
// part 2 ends it, so two.txt is absent. marked.txt stays a delete entry because the newer marker
// is met before the older content.
TEST_F(ArchiveScanTest, NewestPartsFirstDownToTheFirstOlderOne) {
    EXPECT_EQ(scan_.CollectArchiveFiles(game_, map_, info_).code, kInstallerSuccess);
    EXPECT_EQ(DumpMap(map_),
              "both.txt enUS archive=Data\\patch-enUS-5.KVR size=10 scan resolved\n"
              "listed.txt enUS archive=Data\\enUS.KVR size=10 resolved\n"
              "marked.txt enUS archive=- size=0 delete resolved\n"
              "three.txt enUS archive=Data\\patch-enUS-3.KVR size=1 scan resolved\n");
    EXPECT_EQ(SFileFindOpenArchiveByName((game_ + "Data/enUS.KVR").c_str()), 0u);  // closed again
}

// With index 0 no part counts as old, so the unnumbered patch archive and part 2, both left out at
// index 2, now add their files.
TEST_F(ArchiveScanTest, PatchIndexZeroTakesTheBaseArchiveAndEveryPart) {
    info_.patchIndex = 0;
    EXPECT_EQ(scan_.CollectArchiveFiles(game_, map_, info_).code, kInstallerSuccess);
    const std::string dump = DumpMap(map_);
    EXPECT_NE(dump.find("base-only.txt enUS archive=Data\\patch-enUS.KVR"), std::string::npos) << dump;
    EXPECT_NE(dump.find("two.txt enUS archive=Data\\patch-enUS-2.KVR"), std::string::npos) << dump;
}

// A size of 1 shows that no part added anything. The seeded entry stays unresolved even though
// Data\enUS.KVR holds its file.
TEST_F(ArchiveScanTest, AUniversalPatchScansNoPatchSet) {
    info_.isUniversal = true;
    EXPECT_EQ(scan_.CollectArchiveFiles(game_, map_, info_).code, kInstallerSuccess);
    ASSERT_EQ(map_.size(), 1u);
    EXPECT_FALSE(map_.begin()->second.resolved);  // resolution of revert entries only
}

// The message carries the bare file name without its folder, and the map still has just the seeded
// entry, so the failed scan added nothing from the patch parts.
TEST_F(ArchiveScanTest, AMissingRequiredArchiveNamesItsFileOnly) {
    std::filesystem::remove(game_ + "Data/enUS.KVR");
    const InstallerStatus status = scan_.CollectArchiveFiles(game_, map_, info_);
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_EQ(status.errorId, 108);
    EXPECT_NE(status.message.find("enUS.KVR"), std::string::npos) << status.message;
    EXPECT_EQ(status.message.find("Data"), std::string::npos) << status.message;
    EXPECT_EQ(map_.size(), 1u);
}

TEST_F(ArchiveScanTest, TheDataLevelIsTheEnginesOwnAnswerKeptForTheFolder) {
    // The level-3 archive holds the file a listed entry names; level 2 leaves it out.
    Put("Data/level3-enUS.KVR", {{"deep\\d.txt", "ddd"}});
    // Each call scans with a map of its own, so an entry resolved by one call cannot affect the
    // next.
    const auto scanned = [this] {
        PatchMap map;
        PatchListEntry entry;
        entry.listedPath = "deep/d.txt";
        entry.targetPath = "d.txt";
        std::snprintf(entry.language.data(), 5, "enUS");
        map.insert({"d.txt", entry});
        EXPECT_EQ(scan_.CollectArchiveFiles(game_, map, info_).code, kInstallerSuccess);
        return DumpMap(map).find("d.txt enUS archive=Data\\level3-enUS.KVR") != std::string::npos;
    };
    ProductFacts::ForgetProductFacts();
    EXPECT_FALSE(scanned()) << "level 2 has no level-3 archive";
    // The level is found once a folder and engine life: a common-2 archive made since changes nothing.
    Put("Data/common-2.KVR", {{"y", "2"}});
    EXPECT_FALSE(scanned());
    EXPECT_EQ(ProductFacts::FindCommonDataArchive(game_), 2);
    ProductFacts::ForgetProductFacts();
    // With common-2.KVR present the level is now 3, which falls in the 3 to 4 range of "level3-*",
    // so d.txt is found there.
    EXPECT_TRUE(scanned()) << "the next engine life finds level 3";
    ProductFacts::ForgetProductFacts();
}

// For "base" only Data\base.KVR is searched. The per-language patch set adds nothing, and the enUS
// entry stays unresolved although its archive is on disk.
TEST_F(ArchiveScanTest, BaseScansOnlySharedArchives) {
    scan_.scanLanguages = {"base"};
    PatchListEntry entry;
    entry.listedPath = "new/b.txt";
    std::snprintf(entry.language.data(), 5, "base");
    map_.insert({"b.txt", entry});
    EXPECT_EQ(scan_.CollectArchiveFiles(game_, map_, info_).code, kInstallerSuccess);
    EXPECT_EQ(DumpMap(map_),
              "b.txt base archive=Data\\base.KVR size=2 resolved\n"
              "listed.txt enUS archive=- size=0\n");
}

}  // namespace
