/*
 * Runs the two plan sections, patch archives and backup rebuild, with archive names taken from
 * tables, and checks the text they write. PassPatcher stands in for the name lookups, while the
 * fixtures hold the patch map, the command info and the queued lines that a test fills first. A
 * run goes through Begin, the section and Finish; the text is then compared with a golden file or
 * searched. The patch section removes what it writes from the map, so the tests also look at what
 * is left there and refill it before a further run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Duvaz/AgentInstaller/Source/PatchPlan/PlanTestSupport.h"

namespace {

using namespace PatchPlanTesting;

// Patch archive and backup names from tables; '*' in an archive name is the language, '$' the build.
class PassPatcher : public PlanPatcher {
public:
    // Keyed by language and archive index. A pair that is not in the table gives an empty name, so
    // leaving out index 2 means that a split has no next archive.
    std::map<std::pair<std::string, int32_t>, std::string> patchArchives;
    std::vector<std::string> withoutBackup;
    // When false, the new backup name is empty, which ends the rebuild section before it writes
    // any archive.
    bool namesRebuiltArchive = true;

    const char* GetPatchArchiveName(bool, int32_t index, const char* language, const char*, int32_t) override {
        const auto found = patchArchives.find({language, index});
        return found == patchArchives.end() ? "" : InternString(found->second.c_str());
    }
    // With build 12345 the view pattern for number 2 becomes
    // Versions\Base12345\Patch-2.GV2Archive.
    std::string ExpandArchiveName(const char* pattern, const char* language, const char* build) override {
        std::string text = pattern;
        text = ReplaceAll(text, "*", language);
        return ReplaceAll(text, "$", build);
    }
    bool HasBackupArchive(const char* language) override {
        return std::find(withoutBackup.begin(), withoutBackup.end(), language) == withoutBackup.end();
    }
    // The ampersand is there so that the container value has something to escape.
    std::string GetNewBackupArchiveName(const char* language, const char* build, int32_t) override {
        return namesRebuiltArchive ? FormatText("Data\\backup-%s-%s&new.KVR", language, build) : "";
    }
    std::string GetBackupArchiveName(const char* language, const char*, int32_t) override {
        return PatcherSpecific::FormatText("Data\\backup-%s.KVR", language);
    }
    std::string GetOSXBaseArchive(const char*) override { return "Data\\base.KVR"; }
};

// snprintf cuts the code to the array and terminates it. Without an archive name the entry becomes
// a copy patch, unless a test marks it as a delete marker, scanned entry or hard disk file.
PatchListEntry Entry(const char* language, const char* archive = nullptr) {
    PatchListEntry entry;
    std::snprintf(entry.language.data(), entry.language.size(), "%s", language);
    entry.archiveName = archive;
    return entry;
}

class PatchArchivePassesTest : public PlanTest {
protected:
    void SetUp() override {
        PlanTest::SetUp();
        InstallerLocalization& table = InstallerLocalization::Instance();
        // The progress lines are built from these texts, so the golden files depend on them.
        table.SetBaseValue("Installing%sInto%s", "Installing %s into %s");
        table.SetBaseValue("Migrating%sInto%s", "Migrating %s into %s");
        table.SetBaseValue("UnknownExtension", "files");
        table.SetBaseValue("MeaningOfExtensionDDS", "textures");
        // An index above 0 is needed for the view archives, and it is also the first index looked
        // up in patchArchives.
        info_.patchIndex = 1;
        info_.destBaseBuildNumber = "12345";
    }
    // insert keeps the first entry if a key is added twice.
    void Add(const std::string& key, PatchListEntry entry) { map_.insert({key, std::move(entry)}); }
    // Works on map_ itself, so afterwards the map holds just what the section did not write. The
    // status is kept for tests that look at the message.
    std::string Write(PassPatcher& patcher, const std::vector<std::string>& languages, int expected = kInstallerSuccess) {
        Begin();
        const InstallerStatus status = patcher.WritePatchArchiveSections(plan_, Languages(languages), info_, map_);
        EXPECT_EQ(status.code, expected) << status.message;
        status_ = status;
        return Finish(0);
    }

    PassPatcher passes_;
    PatchCommandInfo info_;
    PatchMap map_;
    InstallerStatus status_;
};

TEST_F(PatchArchivePassesTest, DeleteMarkersMigrationCopyPatchesAndPatchGroups) {
    passes_.patchArchives = {{{"base", 1}, "Data\\patch-base-1.KVR"}, {{"enUS", 1}, "Data\\patch-enUS&1.KVR"}};
    PatchListEntry e = Entry("base");
    e.isDelete = true;
    e.resolved = true;
    Add("Data/old&.txt", e);
    // Two of the three scanned files share common.KVR, so two archive elements are expected, not
    // three. The .blp beside the .dds files also changes the kind of file for the progress lines.
    for (const auto& [key, archive] : std::vector<std::pair<std::string, const char*>>{
             {"Art/a.dds", "Data\\common.KVR"}, {"Art/c.blp", "Data\\art.KVR"}, {"Art/b.dds", "Data\\common.KVR"}}) {
        e = Entry("base", archive);
        e.fromArchiveScan = true;
        e.sourceSize = 7;
        Add(key, e);
    }
    e = Entry("base");
    e.sourceName = "new/x.xml";
    e.sourceSize = 10;
    Add("Interface/x.xml", e);
    // B.KVR is added before A.KVR, but the set of containing archives is sorted, so the group of
    // A.KVR is written first.
    e = Entry("base", "Data\\B.KVR");
    e.sourceName = "new/p1.txt";
    e.listedPath = "p1.txt";
    e.sourceSize = 11;
    Add("Data/p1.txt", e);
    e = Entry("base", "Data\\A.KVR");
    e.sourceName = "new/p2.txt";
    e.listedPath = "listed/p2.txt";
    e.targetPath = "target/p2.txt";
    e.foundAtTargetPath = true;
    // Holds the characters that must be escaped in the view attribute. Being non-empty, it also
    // brings in the four view archives.
    e.container = "Data\\A\"<&>.KVR\\";
    e.sourceSize = 12;
    Add("Data/p2.txt", e);
    // The same entry with the flag off: input0 now comes from listedPath, while p2.txt used
    // targetPath.
    e.foundAtTargetPath = false;
    e.sourceName = "new/p3.dds";
    Add("Data/p3.dds", e);
    e = Entry("base");
    e.isHardDiskFile = true;
    Add("hd.exe", e);
    e = Entry("enUS");
    e.sourceName = "new/enUS.txt";
    e.sourceSize = 3;
    Add("Locale/enUS.txt", e);
    // deDE is not among the languages asked for, so this entry must stay in the map, as must the
    // hard disk file.
    Add("Locale/deDE.txt", Entry("deDE"));
    ExpectGolden("passes.txt", Write(passes_, {"base", "enUS"}));
    ASSERT_EQ(map_.size(), 2u);
    EXPECT_EQ(map_.count("hd.exe"), 1u);
    EXPECT_EQ(map_.count("Locale/deDE.txt"), 1u);
    EXPECT_EQ(passes_.patchSplitCounter, 0);  // no split pass: the rule is not asked
}

TEST_F(PatchArchivePassesTest, NothingPendingGivesTheHeaderOnly) {
    passes_.patchArchives = {{{"base", 1}, "Data\\patch.KVR"}};
    const std::string header = Write(passes_, {"base"});
    ExpectGolden("passes-empty.txt", header);
    // A hard disk file is not pending work for the archives, so the output must equal that of an
    // empty map.
    PatchListEntry e = Entry("base");
    e.isHardDiskFile = true;
    Add("hd.exe", e);
    EXPECT_FALSE(HasPendingPatchesForLanguage(map_, "base"));
    EXPECT_EQ(Write(passes_, {"base"}), header);
}

// Ten migrated and 150 copy-patched entries: the first 100 the rule is asked about go to the next
// pass, so a fresh plan writes the same thing however many plans came before.
TEST_F(PatchArchivePassesTest, ASplitLeavesTheFirstHundredForTheNextArchive) {
    // Called for each plan, because a run empties the map. The three-digit numbers make the order
    // of the keys follow the order of the numbers.
    const auto fill = [this] {
        map_.clear();
        for (int i = 0; i < 10; ++i) {
            PatchListEntry e = Entry("base", "Data\\common.KVR");
            e.fromArchiveScan = true;
            Add(PatcherSpecific::FormatText("Art/m%03d.dds", i), e);
        }
        for (int i = 0; i < 150; ++i) {
            PatchListEntry e = Entry("base");
            e.sourceName = PatcherSpecific::FormatText("new/c%03d.txt", i);
            Add(PatcherSpecific::FormatText("Data/c%03d.txt", i), e);
        }
    };
    std::string first;
    for (int plan = 0; plan < 2; ++plan) {
        // A new patcher starts its split counter at 0, which is what makes the two plans
        // comparable.
        PassPatcher patcher;
        patcher.allowPatchSplitting = true;
        patcher.patchArchives = {{{"base", 1}, "Data\\one.KVR"}, {{"base", 2}, "Data\\two.KVR"}};
        fill();
        const std::string text = Write(patcher, {"base"});
        // 10 migrated plus 150 copied entries, asked once each in the first pass. The second pass
        // does not ask.
        EXPECT_EQ(patcher.patchSplitCounter, 160);
        EXPECT_TRUE(map_.empty());
        const size_t two = text.find("container=\"Data\\two.KVR\"");
        ASSERT_NE(two, std::string::npos);
        // Counts the matches that begin at or after from and before to, so the start of the second
        // container splits the text in two.
        const auto count = [&text](const std::string& what, size_t from, size_t to) {
            size_t n = 0;
            for (size_t at = text.find(what, from); at != std::string::npos && at < to; at = text.find(what, at + 1)) {
                ++n;
            }
            return n;
        };
        // Questions 0 to 9 go to the migrated entries and 10 to 99 to the first 90 copies, all
        // refused. Questions 100 to 159 accept the last 60 copies.
        EXPECT_EQ(count("type=\"copypatch\"", 0, two), 60u);
        EXPECT_EQ(count("type=\"kvrcopy\"", 0, two), 0u);
        // The migration group the rule refused wholly keeps its archive element.
        EXPECT_NE(text.find("     <archive origin=\"target\" channel=\"0\" path=\"Data\\common.KVR\">\r\n"
                            "     </archive>\r\n"),
                  std::string::npos);
        EXPECT_EQ(count("type=\"copypatch\"", two, text.size()), 90u);
        EXPECT_EQ(count("type=\"kvrcopy\"", two, text.size()), 10u);
        if (plan == 0) {
            first = text;
        } else {
            EXPECT_EQ(text, first);
        }
    }
}

TEST_F(PatchArchivePassesTest, WhatASplitLeavesWithNoNextArchiveIsAnError) {
    passes_.allowPatchSplitting = true;
    passes_.patchArchives = {{{"base", 1}, "Data\\one.KVR"}};
    // Of the 120 copies the first 100 are refused and 20 are written. Index 2 has no name, so the
    // error has to report those 100.
    for (int i = 0; i < 120; ++i) {
        PatchListEntry e = Entry("base");
        e.sourceName = PatcherSpecific::FormatText("new/c%03d.txt", i);
        Add(PatcherSpecific::FormatText("Data/c%03d.txt", i), e);
    }
    Write(passes_, {"base"}, kInstallerError);
    EXPECT_EQ(status_.errorId, 111);
    EXPECT_NE(status_.message.find("100 patch entries of base have no patch archive."), std::string::npos)
        << status_.message;
}

TEST_F(PatchArchivePassesTest, LanguageHelpers) {
    const PatchLanguageList list = Languages({"base", "enUS"});
    // Only four characters count, so the extra letter does no harm; the next line shows that case
    // does matter.
    EXPECT_TRUE(IsListedLanguage("enUSx", list));
    EXPECT_FALSE(IsListedLanguage("ENUS", list));
    EXPECT_FALSE(IsListedLanguage("deDE", list));
    EXPECT_FALSE(IsListedLanguage("base", Languages({})));
    EXPECT_TRUE(IsExistingFolder(game_.c_str()));
    EXPECT_FALSE(IsExistingFolder(Path("nowhere").c_str()));
}

class BackupRebuildTest : public PatchArchivePassesTest {
protected:
    // The install folder ends with a slash because the archive paths are appended directly, and
    // its ampersand has to come out escaped.
    std::string Rebuild(PassPatcher& patcher, const std::vector<std::string>& languages) {
        Begin();
        EXPECT_EQ(patcher
                      .WriteBackupRebuildSection(plan_, Languages(languages), "/games/A&B/", info_, flags_, sets_,
                                                 backup_, base_, disk_)
                      .code,
                  kInstallerSuccess);
        return Finish(0);
    }
    static BackupRebuildLine Line(const char* language, const char* source) {
        return {language, source, PatcherSpecific::FormatText("      <repack type=\"kvrcopy\" input0=\"%s\" size=\"1?\" />", source)};
    }

    // Slots follow the order of the languages passed to Rebuild. They start out false, so a test
    // must set the flag before lines from the old backup appear.
    LanguageFlags flags_{};
    KvrCopySets sets_;
    BackupRebuildLines backup_;
    BackupRebuildLines base_;
    BackupRebuildLines disk_;
};

TEST_F(BackupRebuildTest, QueuedLinesGoIntoEachLanguagesArchive) {
    // frFR gets no archive but still holds slot 1, which is why deDE uses slot 2 below.
    passes_.withoutBackup = {"frFR"};
    flags_[0] = true;  // enUS has a listing; deDE (slot 2) has none
    sets_[0]["Data/k.dds"] = Line("enUS", "Data/k.dds");
    sets_[2]["Data/never.dds"] = Line("deDE", "Data/never.dds");
    // a.dds and b.dds go into the enUS archive. c.txt is not written, since deDE has no listing.
    backup_ = {Line("base", "a.dds"), Line("enUS", "b.dds"), Line("deDE", "c.txt")};
    // Queued for deDE alone, yet enUS gets the base archive element as well, with no lines in it.
    base_ = {Line("deDE", "d.txt")};
    // e.txt is marked base and goes into both archives, f.txt into that of enUS only.
    disk_ = {Line("base", "e.txt"), Line("enUS", "f.txt")};
    ExpectGolden("backup-rebuild.txt", Rebuild(passes_, {"enUS", "frFR", "deDE"}));
}

// Three ways to the bare header: no name for the new archive, backups ignored by the flag, and no
// queued lines. Each step undoes the one before, so that a single cause is at work.
TEST_F(BackupRebuildTest, OnlyTheHeaderWithoutARebuiltArchive) {
    backup_ = {Line("base", "a.dds")};
    flags_[0] = true;
    passes_.namesRebuiltArchive = false;
    const std::string header = Rebuild(passes_, {"enUS"});
    ExpectGolden("backup-rebuild-none.txt", header);
    passes_.namesRebuiltArchive = true;
    passes_.ignoreBackupKvr = true;
    EXPECT_EQ(Rebuild(passes_, {"enUS"}), header);
    passes_.ignoreBackupKvr = false;
    backup_.clear();
    EXPECT_EQ(Rebuild(passes_, {"enUS"}), header);  // nothing queued: not even the comment
}

}  // namespace
