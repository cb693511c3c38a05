/*
 * Checks which archives a set lists for given manifest entries, in what order, and what Build does
 * with them on disk. The first group of tests mostly calls AddItem and Sort directly and compares
 * flattened lists, so the named files need not exist. The BuiltArchiveSet tests install a manifest
 * for the thread, write real archives where they need them and run Build. Those that look archives
 * up by path do so while the set is alive, because the lookup finds open archives only.
 */
#include "Duvaz/OnDemand/ArchiveSet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Duvaz/OnDemand/CacheResolver.h"
#include "Duvaz/OnDemand/OnDemandTestSupport.h"
#include "System/Kevra/ArchiveWrite.h"
#include "System/Kevra/SFile.h"
#include "System/Streaming/ManifestInfo.h"

namespace Duvaz {
namespace {

using Zentrova::Lock::RefPtr;

// The update pattern of the fixtures: "<game>-update[-<data set>]-<build>.KVR".
constexpr const char kUpdatePattern[] = "(?P<prefix>game-update-?(?P<dataset>[A-Za-z]*))-(?P<build>\\d+)\\.KVR$";
// The name is anchored at its end only, so a full path matches too: in Data/game-101.kvr the build
// is 101.
constexpr const char kFolderPattern[] = "(?P<game>\\w+)-(?P<build>\\d+)\\.kvr$";

// The properties of an archive that the tests compare, copied out so that whole lists can be
// checked with one EXPECT_EQ. The order within a list counts as well.
struct Listed {
    std::string name;
    int32_t priority;
    uint32_t kind;
    bool cache;
    bool operator==(const Listed&) const = default;
};
// GoogleTest finds this by argument-dependent lookup and prints readable entries when two lists
// differ.
std::ostream& operator<<(std::ostream& out, const Listed& l) {
    return out << "{" << l.name << " " << l.priority << " " << l.kind << (l.cache ? " cache}" : "}");
}

class ArchiveSetTest : public Testing::ScratchFolder {
protected:
    void SetUp() override {
        // The base class goes first because the folders below are taken from it. Build 102 is the
        // installed one unless a test lowers it, and convertOgg is on, so tests that want no extra
        // sound caches switch it off.
        ScratchFolder::SetUp();
        product_.selectedLocale = "enUS";
        product_.currentVersion = 102;
        product_.updatePattern = kUpdatePattern;
        product_.folderPattern = kFolderPattern;
        product_.convertOgg = true;
        product_.dataDir = Path("Data");
        product_.installDir = root_;
    }

    std::vector<Listed> List(const ArchiveSet& set) const {
        std::vector<Listed> out;
        const std::string data = product_.dataDir + "/";
        for (const auto& archive : set.GetArchives()) {
            std::string name = archive->GetPath();
            // Paths under the data folder are shortened to keep the expected lists independent of
            // the scratch location. A path outside it stays whole and would show up in a
            // comparison.
            if (name.compare(0, data.size(), data) == 0) {
                name.erase(0, data.size());
            }
            out.push_back({name, archive->GetPriority(), archive->GetKind(), archive->IsCreatable()});
        }
        return out;
    }

    // Runs the entries through a fresh set without Build, so nothing is opened. Each entry must be
    // accepted, which includes those the set skips on purpose, since AddItem answers true for
    // them.
    std::vector<Listed> Items(const std::vector<std::pair<std::string, uint32_t>>& items, bool folderMode = false) {
        ArchiveSet set(folderMode, false);
        for (const auto& [name, flags] : items) {
            EXPECT_TRUE(set.AddItem(product_, FullName(name).c_str(), flags)) << name;
        }
        set.Sort();
        return List(set);
    }

    std::string FullName(const std::string& name) const { return product_.dataDir + "/" + name; }

    ArchiveSetProduct product_;
};

TEST_F(ArchiveSetTest, BuildsAboveTheInstalledOneAreLeftOut) {
    product_.currentVersion = 100;
    // Build 110 is above 100 and leaves no trace. Build 90 adds the plain archive first and its
    // two caches after it; the sort then moves the caches ahead, since priority 90 and kind 2 are
    // the same for all three.
    EXPECT_EQ(Items({{"enUS/game-update-enUS-90.KVR", kItemUpdateArchive},
                     {"enUS/game-update-enUS-110.KVR", kItemUpdateArchive}}),
              (std::vector<Listed>{{"Cache/enUS/patch-enUS-90.KVR", 90, 2, true},
                                   {"Cache/enUS/soundcache-patch-enUS-90.KVR", 90, 2, true},
                                   {"enUS/game-update-enUS-90.KVR", 90, 2, false}}));
}

TEST_F(ArchiveSetTest, DataSetsGiveTheirKindsAndFolders) {
    product_.convertOgg = false;
    struct Case {
        const char* item;
        bool baseFolderGiven;
        const char* baseFolder;
        std::vector<Listed> expected;
    };
    // The expected folder comes from the data set and not from the entry's own path, because the
    // names are rebuilt. A frFR update matches neither the locale, the system nor base, so it is
    // accepted but adds nothing. The last case shows the given folder replacing "base/" in both
    // the archive and its cache.
    const std::vector<Case> cases = {
        {"frFR/game-update-frFR-101.KVR", false, "", {}},
        {"enUS/game-update-enUS-101.KVR", false, "",
         {{"Cache/enUS/patch-enUS-101.KVR", 101, 2, true}, {"enUS/game-update-enUS-101.KVR", 101, 2, false}}},
        {"OSX/game-update-OSX-101.KVR", false, "",
         {{"Cache/OSX/patch-OSX-101.KVR", 101, 1, true}, {"OSX/game-update-OSX-101.KVR", 101, 1, false}}},
        {"base/game-update-base-101.KVR", false, "",
         {{"Cache/base/patch-base-101.KVR", 101, 0, true}, {"base/game-update-base-101.KVR", 101, 0, false}}},
        {"shared/game-update-base-101.KVR", true, "shared/",
         {{"Cache/shared/patch-base-101.KVR", 101, 0, true}, {"shared/game-update-base-101.KVR", 101, 0, false}}},
    };
    for (const Case& c : cases) {
        product_.baseUpdateFilesDirGiven = c.baseFolderGiven;
        product_.baseUpdateFilesDir = c.baseFolder;
        EXPECT_EQ(Items({{c.item, kItemUpdateArchive}}), c.expected) << c.item;
    }
}

TEST_F(ArchiveSetTest, AnEmptyDataSetIsTheBaseUpdateWithItsCaches) {
    ArchiveSet set(false, false);
    ASSERT_TRUE(set.AddItem(product_, FullName("game-update-100.KVR").c_str(), kItemUpdateArchive));
    set.Sort();
    // All five share priority 100, so kind decides first: the three of kind 2 lead, with the two
    // caches before the plain archive. That puts the base archive at index 2, where its views are
    // checked next.
    EXPECT_EQ(List(set), (std::vector<Listed>{{"Cache/enUS/patch-enUS-100.KVR", 100, 2, true},
                                              {"Cache/enUS/soundcache-patch-enUS-100.KVR", 100, 2, true},
                                              {"game-update-100.KVR", 100, 2, false},
                                              {"Cache/patch-base-100.KVR", 100, 0, true},
                                              {"Cache/soundcache-patch-base-100.KVR", 100, 0, true}}));
    const auto& base = set.GetArchives()[2];
    EXPECT_EQ(base->GetViewNames(), (std::vector<std::string>{"base", "enUS"}));
}

TEST_F(ArchiveSetTest, PlainArchivesTakeKindsAndSoundCaches) {
    // With every priority at 0 the kinds give the order 2, 1, 0. The locale's sound cache is named
    // after the locale and uses up no number, so expansion1.KVR gets 1 although it is the third
    // sound entry. Among the plain archives of kind 0 the order of adding remains.
    EXPECT_EQ(Items({{"sound.KVR", kItemSoundCache},
                     {"enUS/locale-enUS.KVR", kItemLocale | kItemSoundCache},
                     {"expansion1.KVR", kItemSoundCache},
                     {"osx.KVR", kItemOsData},
                     {"misc.KVR", 0}}),
              (std::vector<Listed>{{"Cache/enUS/soundcache-enUS.kvr", 0, 2, true},
                                   {"enUS/locale-enUS.KVR", 0, 2, false},
                                   {"osx.KVR", 0, 1, false},
                                   {"Cache/soundcache-0.kvr", 0, 0, true},
                                   {"Cache/soundcache-1.kvr", 0, 0, true},
                                   {"sound.KVR", 0, 0, false},
                                   {"expansion1.KVR", 0, 0, false},
                                   {"misc.KVR", 0, 0, false}}));
    // Without conversion the sound flag has no effect and only the archive itself is listed.
    product_.convertOgg = false;
    EXPECT_EQ(Items({{"sound.KVR", kItemSoundCache}}), (std::vector<Listed>{{"sound.KVR", 0, 0, false}}));
}

TEST_F(ArchiveSetTest, ItemsOfTheOtherModeAreSkipped) {
    const std::vector<std::pair<std::string, uint32_t>> items = {{"plain.KVR", 0},
                                                                 {"folder.KVR", kItemFolderMode}};
    // The same two entries go to both modes, and each set keeps just the one whose folder flag
    // agrees with its mode.
    EXPECT_EQ(Items(items, false), (std::vector<Listed>{{"plain.KVR", 0, 0, false}}));
    EXPECT_EQ(Items(items, true), (std::vector<Listed>{{"folder.KVR", 0, 0, false}}));
}

TEST_F(ArchiveSetTest, FolderModeTakesBuildNumberedArchivesAndNoCaches) {
    // Build 103 is above the installed 102 and is dropped without an error. The sound entry gets
    // no cache even though convertOgg is on, because AddArchive refuses caches in folder mode.
    EXPECT_EQ(Items({{"game-101.kvr", kItemFolderMode | kItemUpdateArchive},
                     {"game-103.kvr", kItemFolderMode | kItemUpdateArchive},
                     {"sound.KVR", kItemFolderMode | kItemSoundCache}},
                    true),
              (std::vector<Listed>{{"game-101.kvr", 101, 0, false}, {"sound.KVR", 0, 0, false}}));
}

TEST_F(ArchiveSetTest, ANameThePatternRefusesStopsTheBuild) {
    for (bool folderMode : {false, true}) {
        ArchiveSet set(folderMode, false);
        const uint32_t flags = kItemUpdateArchive | (folderMode ? kItemFolderMode : 0);
        // The name has no digits, so neither pattern can find a build. Unlike a build that is too
        // new, this makes AddItem return false.
        EXPECT_FALSE(set.AddItem(product_, FullName("no-build-here.KVR").c_str(), flags)) << folderMode;
    }
}

TEST_F(ArchiveSetTest, AlternateDataTakesThePrimaryViewsAndSortsItsCacheLast) {
    product_.selectedLocale = "zhCN";
    product_.archiveOverrideSubpath = "override";
    product_.convertOgg = false;
    product_.currentVersion = 100;
    ArchiveSet set(false, false);
    ASSERT_TRUE(set.AddItem(product_, FullName("game-update-100.KVR").c_str(), kItemUpdateArchive));
    ASSERT_TRUE(set.UsesAlternateData());
    // What Build does after the walk, seen through its effects on a built set below.
    RefPtr<ArchiveHelper> oldest;
    Zentrova::Streaming::ManifestPtr empty(new Zentrova::Streaming::ManifestInfo());
    Zentrova::Streaming::SetThreadManifestInfo(empty.Get());
    ArchiveSet built(false, false);
    // An empty manifest lists nothing: only the alternate archive is added, and opening it fails.
    EXPECT_EQ(built.Build(&product_, &oldest), kArchiveSetOpenFailed);
    // Taken off the thread again so that later code on it does not pick up this test's manifest.
    Zentrova::Streaming::SetThreadManifestInfo(nullptr);
    ASSERT_EQ(built.GetArchives().size(), 1u);
    EXPECT_EQ(built.GetArchives()[0]->GetPriority(), 1);

    set.Sort();
    // Priority -1 puts the alternate cache behind even the base caches of kind 0, which have
    // priority 100.
    EXPECT_EQ(List(set).back(), (Listed{"Cache/zhCN/patch-alternate-100.KVR", -1, 2, true}));
    // Index 2 is the base archive again: the zhCN patch cache and sound cache come before it, the
    // latter listed although convertOgg is off.
    EXPECT_EQ(set.GetArchives()[2]->GetViewNames(),
              (std::vector<std::string>{"base", "zhCN", "zhCN-alternate/alternate"}));
}

TEST_F(ArchiveSetTest, EqualPriorityAndKindPutsTheCacheFirst) {
    product_.convertOgg = false;
    // The plain archive is added before its cache, so the cache can only come first through the
    // last test in Sort.
    const auto listed = Items({{"enUS/game-update-enUS-101.KVR", kItemUpdateArchive}});
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_TRUE(listed[0].cache);
}

TEST_F(ArchiveSetTest, WithoutAProductTheBuildFails) {
    ArchiveSet set(false, false);
    // The null check comes before the manifest is asked for, so no manifest has to be installed
    // here.
    EXPECT_EQ(set.Build(nullptr), kArchiveSetNoProduct);
}

// ---- A built set over a manifest and archives of our writer ----------------------------------------

class BuiltArchiveSet : public ArchiveSetTest {
protected:
    void SetUp() override {
        ArchiveSetTest::SetUp();
        manifest_ = new Zentrova::Streaming::ManifestInfo();
        // Build gets its manifest from the thread, so it has to be in place before a test calls
        // Build.
        Zentrova::Streaming::SetThreadManifestInfo(manifest_.Get());
    }
    void TearDown() override {
        // The thread lets go of the manifest before the fixture drops its own reference, and the
        // scratch folder is cleaned up last.
        Zentrova::Streaming::SetThreadManifestInfo(nullptr);
        manifest_ = nullptr;
        ArchiveSetTest::TearDown();
    }
    void ReadManifest(const std::string& text) {
        manifest_->baseFolder = product_.dataDir;
        // A failed ASSERT leaves only this helper; the calling test carries on.
        ASSERT_TRUE(manifest_->ReadDirectFileFromBuffer(text.data(), text.size()));
    }
    static std::string Item(const std::string& name, int32_t flags) {
        // Flags are written as a signed number, so kItemSoundCache appears as -2147483648 in the
        // text.
        return "file=" + name + "\n\tsize=100\n\tflags=" + std::to_string(flags) + "\n";
    }
    RefPtr<Zentrova::Streaming::ManifestInfo> manifest_;
};

TEST_F(BuiltArchiveSet, OpensFromTheLastAndNamesTheOldestPatchArchive) {
    using Testing::WriteArchive;
    product_.convertOgg = false;
    // The base holds the whole file a.txt with content "a100". Each update then carries only a
    // delta from the content before it, "a100" to "a101" and "a101" to "a102", so the base has no
    // patch data and the updates do.
    ASSERT_TRUE(WriteArchive(FullName("game-update-100.KVR"), {{"base\\a.txt", "a100"}, {"(patch_metadata)", "base"}}));
    for (int build : {101, 102}) {
        const std::string name = "enUS/game-update-enUS-" + std::to_string(build) + ".KVR";
        const std::string delta = Testing::MakeBsdiffDelta("a" + std::to_string(build - 1), "a" + std::to_string(build), root_);
        ASSERT_FALSE(delta.empty());
        ASSERT_TRUE(WriteArchive(FullName(name), {{"a.txt", delta, false, Zentrova::Kevra::kCreateDelta},
                                                  {"(patch_metadata)", "enUS"}}))
            << Testing::LastErrorText();
    }
    // empty.KVR is listed with size 0 and never written. It is missing from the expected list, and
    // had it been added, Build would have failed to open it.
    ReadManifest(Item("game-update-100.KVR", kItemUpdateArchive) +
                 Item("enUS/game-update-enUS-101.KVR", kItemUpdateArchive) +
                 Item("enUS/game-update-enUS-102.KVR", kItemUpdateArchive) + Item("empty.KVR", 0).replace(
                     Item("empty.KVR", 0).find("size=100"), 8, "size=0"));
    ArchiveSet set(false, false);
    RefPtr<ArchiveHelper> oldest;
    ASSERT_EQ(set.Build(&product_, &oldest), 0) << Testing::LastErrorText();
    EXPECT_EQ(List(set), (std::vector<Listed>{{"Cache/enUS/patch-enUS-102.KVR", 102, 2, true},
                                              {"enUS/game-update-enUS-102.KVR", 102, 2, false},
                                              {"Cache/enUS/patch-enUS-101.KVR", 101, 2, true},
                                              {"enUS/game-update-enUS-101.KVR", 101, 2, false},
                                              {"Cache/enUS/patch-enUS-100.KVR", 100, 2, true},
                                              {"Cache/enUS/soundcache-patch-enUS-100.KVR", 100, 2, true},
                                              {"game-update-100.KVR", 100, 2, false},
                                              {"Cache/patch-base-100.KVR", 100, 0, true},
                                              {"Cache/soundcache-patch-base-100.KVR", 100, 0, true}}));
    ASSERT_NE(oldest.Get(), nullptr);
    // Opening starts at the end of the list above and passes the base archive and its caches
    // before it reaches build 101, the first with patch bits. Build 102 has them too but comes
    // later.
    EXPECT_EQ(oldest->GetPath(), FullName("enUS/game-update-enUS-101.KVR"));
    for (const auto& archive : set.GetArchives()) {
        EXPECT_NE(archive->GetHandle(), 0u) << archive->GetPath();
        if (archive->IsCreatable()) {
            // The caches were not written by the test, so their presence on disk shows that
            // opening creates them.
            EXPECT_TRUE(std::filesystem::exists(archive->GetPath())) << archive->GetPath();
        }
    }
    // The second call must return before the walk, otherwise the entries would be added twice.
    EXPECT_EQ(set.Build(&product_), 0) << "a built set answers at once";

    // The set's caches are the ones the resolver names: an update's cache by its data set, the base
    // update's "Cache/patch-base-<build>" only with an empty base update files folder.
    CacheResolver resolver(product_.dataDir, "game-update", "enUS", "");
    const uint64_t update = SFileFindOpenArchive(FullName("enUS/game-update-enUS-102.KVR").c_str(), nullptr);
    const uint64_t base = SFileFindOpenArchive(FullName("game-update-100.KVR").c_str(), nullptr);
    EXPECT_EQ(resolver.GetPatchTarget(update),
              SFileFindOpenArchive(FullName("Cache/enUS/patch-enUS-102.KVR").c_str(), nullptr));
    EXPECT_EQ(resolver.GetPatchTarget(base), SFileFindOpenArchive(FullName("Cache/patch-base-100.KVR").c_str(), nullptr));
    EXPECT_NE(resolver.GetPatchTarget(base), 0u);
    CacheResolver defaultBase(product_.dataDir, "game-update", "enUS", nullptr);
    EXPECT_EQ(defaultBase.GetPatchTarget(base), 0u) << "\"base/\" names a cache the set never makes";

    // The second path differs from the archive's in case only and must still match. Only two
    // archives get a range.
    set.AssignPieceRanges({{0, 3, FullName("enUS/game-update-enUS-102.KVR")}, {4, 9, FullName("GAME-UPDATE-100.kvr")}},
                          1000);
    const auto& archives = set.GetArchives();
    // The indexes follow the sorted list above: 1 is the plain archive of build 102, 6 the base
    // archive and 0 a cache. The ranges start at pieces 0 and 4, which are the answers expected
    // for the start of each file.
    EXPECT_EQ(archives[1]->GetPieceRange(0, 10), (PieceRange{0, 0}));
    EXPECT_EQ(archives[6]->GetPieceRange(0, 10), (PieceRange{4, 4}));
    EXPECT_EQ(archives[0]->GetPieceRange(0, 10), (PieceRange{-1, -1})) << "cache archives get no pieces";
}

TEST_F(BuiltArchiveSet, SoundCachesAreNumberedInManifestOrderAndMeetTheResolver) {
    for (const char* name : {"sound.KVR", "expansion1.KVR"}) {
        // Build opens what the manifest lists, so both archives must exist first. Their caches are
        // created by the set.
        ASSERT_TRUE(Testing::WriteArchive(FullName(name), {{"music.ogg", "ogg"}}));
    }
    ReadManifest(Item("sound.KVR", static_cast<int32_t>(kItemSoundCache)) +
                 Item("expansion1.KVR", static_cast<int32_t>(kItemSoundCache)));
    ArchiveSet set(false, false);
    ASSERT_EQ(set.Build(&product_), 0) << Testing::LastErrorText();
    CacheResolver resolver(product_.dataDir, "game-update", "enUS", nullptr);
    for (const char* name : {"sound.KVR", "expansion1.KVR"}) {
        const uint64_t source = SFileFindOpenArchive(FullName(name).c_str(), nullptr);
        ASSERT_NE(source, 0u) << name;
        EXPECT_NE(resolver.GetSoundCacheTarget(source), 0u) << name;
    }
    // sound.KVR is listed first and so owns number 0. The resolver has to arrive at the same
    // numbering, or converted audio would end up in the cache of another archive.
    EXPECT_EQ(resolver.GetSoundCacheTarget(SFileFindOpenArchive(FullName("sound.KVR").c_str(), nullptr)),
              SFileFindOpenArchive(FullName("Cache/soundcache-0.kvr").c_str(), nullptr));
}

TEST_F(BuiltArchiveSet, AMissingArchiveFailsTheBuildAndABadItemStopsIt) {
    ReadManifest(Item("missing.KVR", 0));
    ArchiveSet set(false, false);
    // A listed archive without a file passes the walk and fails only at the opening step.
    EXPECT_EQ(set.Build(&product_), kArchiveSetOpenFailed);
    // Emptied so that the next build sees the bad entry alone. It uses a new set because the first
    // still lists the missing archive.
    manifest_->Clear();
    ReadManifest(Item("not-an-update.KVR", kItemUpdateArchive));
    ArchiveSet refused(false, false);
    // The walk ends at the entry before anything is opened, which is why the code differs from the
    // one above.
    EXPECT_EQ(refused.Build(&product_), kArchiveSetBadItem);
}

}  // namespace
}  // namespace Duvaz
