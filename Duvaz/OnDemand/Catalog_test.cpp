/*
 * Drives the catalog from searching fixture archives to the files its jobs write, and compares
 * chains, bucket counters, reports and outputs with expected values. The fixture holds the shared
 * steps: search a set, schedule it against a piece table, then run the jobs. Some tests stop after
 * scheduling and look at the counters, while others run the jobs and read the results from disk or
 * from the patch cache. Catalogs that search are given newly opened archives, because a search
 * uses up an archive's enumerators.
 */
#include "Duvaz/OnDemand/Catalog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <map>
#include <string>
#include <vector>

#include "Duvaz/Log/Log.h"
#include "Duvaz/Log/LogTestSupport.h"
#include "Duvaz/OnDemand/PatchFixture.h"
#include "Duvaz/Usage/AnalyticsSink.h"
#include "System/Kevra/ArchiveWrite.h"

// The sanitizers' allocation hooks, where the build has them.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*)) __attribute__((weak));

namespace Duvaz {
namespace {

using Testing::FileContent;

// Largest single allocation since the last reset. It is atomic because the hook runs on whichever
// thread allocates, the worker's included.
std::atomic<size_t> g_largestAllocation{0};
// Runs inside the allocator, so it must not allocate anything itself.
void NoteAllocation(const volatile void*, size_t size) {
    size_t seen = g_largestAllocation.load();
    // A failed exchange reloads seen, so the loop ends once this size is stored or one at least as
    // large is there. If 300 and 200 arrive together over a stored 100, 300 remains.
    while (size > seen && !g_largestAllocation.compare_exchange_weak(seen, size)) {
    }
}
// The hooks are installed as a pair, so this one exists although frees are not measured.
void NoteFree(const volatile void*) {}
using Zentrova::Lock::RefPtr;

class CatalogTest : public Testing::PatchFixture {
protected:
    // Searches the set's archives in its order; last: the archive after which no new names come.
    static void Search(Catalog& catalog, const ArchiveSet& set, const ArchiveHelper* last) {
        for (const auto& archive : set.GetArchives()) {
            // A failed ASSERT returns from this helper only: the test itself goes on, with
            // SetSearched not called.
            ASSERT_TRUE(catalog.SearchArchive(*archive, last)) << archive->GetPath();
        }
        catalog.SetSearched();
    }
    // Keyed by name instead of hash, so that expectations can be written by hand. Two entries with
    // the same name under different keys would fall together here.
    static std::map<std::string, std::pair<size_t, bool>> Chains(const Catalog& catalog) {
        std::map<std::string, std::pair<size_t, bool>> out;
        for (const auto& [key, entry] : catalog.GetEntries()) {
            out[entry->name] = {entry->versions.size(), entry->complete};
        }
        return out;
    }
    // Runs the catalog's jobs to their end the way its owner does.
    static void RunJobs(Catalog& catalog) {
        // The limit on rounds ends the loop when the remaining work cannot move on, for example an
        // entry waiting for a piece that nobody reports.
        for (int round = 0; round < 100000 && catalog.HasWork(); ++round) {
            while (catalog.ProcessCompleted()) {
            }
            // Nothing taken, nothing queued and no piece awaited: what is left has already been
            // submitted, so only its results remain to be collected.
            if (!catalog.SubmitPending() && !catalog.HasQueuedJobs() && catalog.GetWaitingPieceCount() == 0) {
                while (catalog.ProcessCompleted()) {
                }
            }
        }
    }
    // The patch cache of 102 holds a.txt, and no b.txt.
    void ExpectOnlyTheGoodFileCached() const {
        const uint64_t cache = SFileFindOpenArchive(DataPath("Cache/enUS/patch-enUS-102.KVR").c_str(), nullptr);
        ASSERT_NE(cache, 0u);
        SFileHandle* file = nullptr;
        EXPECT_FALSE(SFileOpenFile(cache, "b.txt", 0, &file));
        EXPECT_TRUE(SFileOpenFile(cache, "a.txt", 0, &file));
        SFileCloseFile(file);
    }
    RefPtr<CacheResolver> Resolver() const {
        return RefPtr<CacheResolver>(new CacheResolver(product_.dataDir, "game-update", "enUS", ""));
    }
    // Builds the set, searches it and runs every job with all pieces present; the job errors.
    std::vector<int32_t> PatchAll(ArchiveSet& set, Catalog& catalog) {
        RefPtr<ArchiveHelper> oldest;
        Build(set, &oldest);
        std::vector<int32_t> errors;
        // Has to be set before ScheduleAll, because a job receives the callback at the moment it
        // is created.
        catalog.SetJobErrorCallback([&](int32_t code) { errors.push_back(code); });
        Search(catalog, set, oldest.Get());
        catalog.ScheduleAll(AllPresent(1));
        RunJobs(catalog);
        // The callback refers to the local errors, so the catalog must not give it to further jobs
        // once this function returns.
        catalog.SetJobErrorCallback(nullptr);
        return errors;
    }
    // A word of 1 is class 0 with the present bit set, so nothing waits. One piece is enough for
    // any set of archives: Assign passes over pieces beyond the table, and an entry with no piece
    // in it lands in bucket 0 as well.
    static PieceTable AllPresent(int32_t pieces, int32_t classes = 1) {
        return PieceTable{std::vector<int32_t>(pieces, 1), classes};
    }
};

// a.txt has two deltas above its full file and b.txt has one, so leaving out the base archive
// costs each chain its last version and its complete flag. gone.txt is a deletion, complete with 0
// versions in all three cases.
TEST_F(CatalogTest, ChainsRunFromTheNewestArchiveToACompleteVersion) {
    WriteUpdate();
    using Chain = std::map<std::string, std::pair<size_t, bool>>;
    struct Case {
        const char* name;
        bool designateLast;
        bool withBase;
        Chain expected;
    };
    const std::vector<Case> cases = {
        // The oldest patch archive designated as last: base-only names (c.txt) stay out, the names
        // listed before still get their base versions.
        {"oldest patch archive last", true, true,
         {{"a.txt", {3, true}}, {"b.txt", {2, true}}, {"gone.txt", {0, true}}}},
        {"no last archive", false, true,
         {{"a.txt", {3, true}}, {"b.txt", {2, true}}, {"c.txt", {1, true}}, {"gone.txt", {0, true}}}},
        {"without the base archive", true, false,
         {{"a.txt", {2, false}}, {"b.txt", {1, false}}, {"gone.txt", {0, true}}}},
    };
    for (const Case& c : cases) {
        // One set per catalog: the enumerators of an archive walk it once.
        ArchiveSet set(false, false);
        RefPtr<ArchiveHelper> oldest;
        Build(set, &oldest);
        ASSERT_NE(oldest.Get(), nullptr);
        Catalog catalog(nullptr, 0, {});
        // The archives are walked here and not through Search, because one case leaves the base
        // archive out.
        for (const auto& archive : set.GetArchives()) {
            if (!c.withBase && archive->GetPath() == DataPath("game-update-100.KVR")) {
                continue;
            }
            ASSERT_TRUE(catalog.SearchArchive(*archive, c.designateLast ? oldest.Get() : nullptr));
        }
        EXPECT_EQ(Chains(catalog), c.expected) << c.name;
        std::vector<int32_t> counts;
        catalog.CountEntriesByVersionCount(&counts);
        int32_t total = 0;
        for (size_t n = 0; n < counts.size(); ++n) {
            total += counts[n];
        }
        EXPECT_EQ(total, static_cast<int32_t>(c.expected.size())) << c.name;
        // The vector is just long enough for the longest chain, that of a.txt: 3 versions need the
        // indices 0 to 3, so its size is 4.
        EXPECT_EQ(counts.size(), c.expected.at("a.txt").first + 1) << c.name;
        EXPECT_EQ(catalog.CountIncompleteEntries(), c.withBase ? 0 : 2) << c.name;
        catalog.SetSearched();
        EXPECT_FALSE(catalog.SearchArchive(*set.GetArchives()[0], nullptr)) << "searched already";
    }
}

TEST_F(CatalogTest, WhichEntriesGetWhichJobs) {
    WriteUpdate(true);
    struct Case {
        const char* name;
        uint32_t flags;
        bool resolver;
        int32_t jobs;
        int32_t finishedWithoutJob;
    };
    // Normal mode: the patch chains a.txt and b.txt, and music.ogg to convert; deletions need no
    // work. Extraction: every complete entry, the deletion too.
    const std::vector<Case> cases = {
        {"patching", 0, true, 2, 0},
        {"patching and conversion", kCatalogConvertOgg, true, 3, 0},
        {"no resolver: no target", 0, false, 0, 2},
        {"extraction", kCatalogExtract, false, 4, 0},
    };
    for (const Case& c : cases) {
        ArchiveSet set(false, false);
        RefPtr<ArchiveHelper> oldest;
        Build(set, &oldest);
        Catalog catalog(c.resolver ? Resolver() : RefPtr<CacheResolver>(), c.flags, {});
        int progress = 0;
        int completions = 0;
        catalog.SetProgressCallback([&](int32_t, int64_t, int64_t) { ++progress; });
        catalog.SetGroupCompleteCallback([&](int32_t) { ++completions; });
        Search(catalog, set, oldest.Get());
        // The jobs are only counted here. SubmitPending is not called, so none of them runs.
        catalog.ScheduleAll(AllPresent(1));
        // An entry without a job reports like a finished one: its group moves on and can complete.
        EXPECT_EQ(progress, c.finishedWithoutJob > 0 ? 1 : 0) << c.name << ": one report per group";
        // While jobs are pending, the finished count stays below the entries and the group cannot
        // complete. Without a resolver both entries end without a job, 2 of 2 are finished, and
        // the group completes inside ScheduleAll.
        EXPECT_EQ(completions, c.jobs == 0 && c.finishedWithoutJob > 0 ? 1 : 0) << c.name;
        EXPECT_EQ(catalog.GetPendingJobCount(0), c.jobs) << c.name;
        const Catalog::Bucket counters = catalog.GetBucketCounters(0);
        EXPECT_EQ(counters.entries, c.jobs + c.finishedWithoutJob) << c.name;
        EXPECT_EQ(counters.finishedEntries, c.finishedWithoutJob) << c.name;
        EXPECT_EQ(counters.finishedBytes, 0) << c.name << ": an entry without a job finishes no bytes";
    }
}

TEST_F(CatalogTest, EntriesWaitForTheirPieces) {
    WriteUpdate();
    RefPtr<ArchiveHelper> oldest;
    // Each archive in pieces of 256 bytes, one after the other in the download.
    constexpr int32_t kPieceSize = 256;
    std::vector<ArchiveSet::FileRange> files;
    int32_t next = 0;
    std::map<std::string, std::pair<int32_t, int32_t>> rangeOf;
    for (const char* name : {"game-update-100.KVR", "enUS/game-update-enUS-101.KVR", "enUS/game-update-enUS-102.KVR"}) {
        const auto size = static_cast<int32_t>(std::filesystem::file_size(DataPath(name)));
        // An archive of 600 bytes starting at piece 0 takes pieces 0 to 2. One of exactly 512
        // bytes gets 0 to 2 as well, although its data ends with piece 1.
        const int32_t last = next + size / kPieceSize;
        files.push_back({next, last, DataPath(name)});
        rangeOf[name] = {next, last};
        next = last + 1;
    }
    const auto [first102, last102] = rangeOf["enUS/game-update-enUS-102.KVR"];

    // The same set-up runs twice, once with the pieces reported one by one and once with the end
    // of the download. Both ways have to leave no piece waiting and two jobs queued.
    for (bool byDownloadComplete : {false, true}) {
        ArchiveSet set(false, false);
        Build(set, &oldest);
        set.AssignPieceRanges(files, kPieceSize);
        Catalog catalog(Resolver(), 0, {});
        Search(catalog, set, oldest.Get());
        // Everything present but the newest update archive's pieces.
        PieceTable table = AllPresent(next);
        for (int32_t piece = first102; piece <= last102; ++piece) {
            // Class 0 without the present bit. Both a.txt and b.txt have a delta in this archive,
            // so each of them has to wait.
            table.pieces[piece] = 0;
        }
        catalog.ScheduleAll(table);
        EXPECT_FALSE(catalog.HasQueuedJobs()) << "no job before its pieces";
        EXPECT_GT(catalog.GetWaitingPieceCount(), 0);
        if (byDownloadComplete) {
            catalog.OnDownloadComplete();
        } else {
            catalog.OnPieceComplete(next + 5);  // not awaited: changes nothing
            for (int32_t piece = first102; piece <= last102; ++piece) {
                catalog.OnPieceComplete(piece);
            }
        }
        EXPECT_EQ(catalog.GetWaitingPieceCount(), 0);
        EXPECT_EQ(catalog.GetPendingJobCount(0), 2) << byDownloadComplete;
    }
    // Both passes write to the same log, so the message of each way is looked for after the loop.
    EXPECT_NE(Testing::ReadRunLog(kAgentUpdateLog).find("PatchApplication notified of Download Completion."),
              std::string::npos);
    EXPECT_NE(Testing::ReadRunLog(kAgentUpdateLog).find(").  Pieces remaining: 0."), std::string::npos);

    // Classes 0, 3 and 9 by archive, with 4 buckets: the chain of a.txt goes to bucket 3 after a
    // "CLAMP_PRIORITY" event; a piece past the table counts as present and has no class.
    Duvaz::Test::AnalyticsSink& sink = Duvaz::Test::AnalyticsSink::Instance();
    ArchiveSet fresh(false, false);
    Build(fresh, &oldest);
    fresh.AssignPieceRanges(files, kPieceSize);
    const ArchiveSet& set = fresh;
    Catalog catalog(Resolver(), 0, {});
    Search(catalog, set, oldest.Get());
    PieceTable table{std::vector<int32_t>(last102, 0), 4};  // the newest archive's last piece is past the table
    const std::map<std::string, int32_t> classes = {
        {"game-update-100.KVR", 0}, {"enUS/game-update-enUS-101.KVR", 3}, {"enUS/game-update-enUS-102.KVR", 9}};
    for (const auto& [name, level] : classes) {
        // The table has last102 words, so its last index is last102 - 1 and the second condition
        // keeps the write inside it.
        for (int32_t piece = rangeOf[name].first; piece <= rangeOf[name].second && piece < last102; ++piece) {
            // Class 9 becomes 19 and class 0 becomes 1, all of them present.
            table.pieces[piece] = (level << 1) | 1;
        }
    }
    catalog.ScheduleAll(table);
    for (const auto& [key, entry] : catalog.GetEntries()) {
        if (entry->name == "a.txt" || entry->name == "b.txt") {
            // The highest class in the chain decides, so the 9 of the newest archive outweighs the
            // 3 and 0 of the older ones before it is clamped.
            EXPECT_EQ(entry->bucket, 3) << entry->name;
            EXPECT_EQ(entry->missingPieces, 0) << entry->name;
        }
    }
    EXPECT_EQ(catalog.GetPendingJobCount(3), 2);
    EXPECT_NE(sink.WaitFor({"CLAMP_PRIORITY", "a.txt"}), "");
}

TEST_F(CatalogTest, GroupsOfBuckets) {
    struct Case {
        std::vector<int32_t> bounds;
        std::vector<std::pair<int32_t, int32_t>> bucketGroups;
    };
    // A bound belongs to its group: under {2, 5} bucket 2 is still in group 0 and bucket 3 opens
    // group 1. When the last bound is INT_MAX, no bucket reaches the group after it. The catalogs
    // have no buckets at all, since GroupOfBucket works from the bounds alone, which is why an
    // index such as 100000 can be asked for.
    const std::vector<Case> cases = {
        {{2, 5}, {{0, 0}, {1, 0}, {2, 0}, {3, 1}, {4, 1}, {5, 1}, {6, 2}, {7, 2}, {100, 2}}},
        {{3, INT_MAX}, {{0, 0}, {3, 0}, {4, 1}, {7, 1}, {100000, 1}}},
        {{}, {{0, 0}, {9, 0}}},
    };
    for (const Case& c : cases) {
        Catalog catalog(nullptr, 0, c.bounds);
        for (const auto& [bucket, group] : c.bucketGroups) {
            EXPECT_EQ(catalog.GroupOfBucket(bucket), group) << "bucket " << bucket;
        }
    }
    Catalog catalog(nullptr, 0, {2, 5});
    EXPECT_TRUE(catalog.IsGroupComplete(0)) << "a group without buckets is complete";
    Catalog padded(nullptr, 0, {3, INT_MAX});
    // Group 2 starts after the bound INT_MAX, where adding 1 would overflow; its lower bound has
    // to stay at INT_MAX.
    EXPECT_EQ(padded.GetGroupEntries(2), 0) << "past the open end";
    EXPECT_TRUE(padded.IsGroupComplete(2));
    // New bounds apply at once: bucket 1 was in group 0 under {2, 5} and moves to group 1 under
    // {0}.
    catalog.SetGroupBounds({0});
    EXPECT_EQ(catalog.GroupOfBucket(1), 1);
}

class ManyFiles : public CatalogTest {
protected:
    void WriteFiles(int count) {
        std::vector<Testing::FixtureFile> files;
        for (int i = 0; i < count; ++i) {
            files.push_back({"Data\\file" + std::to_string(i) + ".txt", FileContent("f" + std::to_string(i), 1, 4)});
        }
        // The deletion comes on top of count, so WriteFiles(25) leads to 26 entries.
        files.push_back({"Data\\deleted.txt", "", "", true});
        ASSERT_TRUE(Testing::WriteGameArchive(DataPath("loose.KVR"), files));
        // The text names the archive's size on disk, so it can be put together only after the
        // archive has been written.
        const std::string text = "file=loose.KVR\n\tsize=" + std::to_string(std::filesystem::file_size(DataPath("loose.KVR"))) +
                                 "\n\tflags=16\n";
        manifest_->baseFolder = product_.dataDir;
        ASSERT_TRUE(manifest_->ReadDirectFileFromBuffer(text.data(), text.size()));
    }
    // Names in the archive use backslashes while the path on disk needs slashes: "Data\file7.txt"
    // becomes "Install/Data/file7.txt" below the test's own directory.
    std::string Output(const std::string& name) const {
        std::string path = name;
        std::replace(path.begin(), path.end(), '\\', '/');
        return Path("Install/" + path);
    }
};

TEST_F(ManyFiles, SubmissionTakesTenAtATimeAndExtractionLeavesNothingOutdated) {
    WriteFiles(25);
    ArchiveSet set(true, false);
    Build(set, nullptr);
    Catalog catalog(nullptr, kCatalogExtract, {});
    // Both the check and the jobs take their paths from this mapper, so it is set before either is
    // used.
    catalog.SetOutputPathMapper([this](const std::string& name) { return Output(name); });
    std::vector<int64_t> progress;
    catalog.SetProgressCallback([&](int32_t, int64_t entries, int64_t) { progress.push_back(entries); });
    int completions = 0;
    catalog.SetGroupCompleteCallback([&](int32_t group) { completions += group == 0; });
    Search(catalog, set, nullptr);
    EXPECT_TRUE(catalog.AnyOutputOutdated()) << "nothing extracted yet";
    catalog.ScheduleAll(AllPresent(1));
    ASSERT_EQ(catalog.GetPendingJobCount(0), 26);
    // 26 jobs at ten a call leave 16, 6 and 0. The third call takes only 6, and a fourth finds
    // nothing and answers false.
    for (int32_t left : {16, 6, 0}) {
        EXPECT_TRUE(catalog.SubmitPending());
        EXPECT_EQ(catalog.GetPendingJobCount(0), left);
    }
    EXPECT_FALSE(catalog.SubmitPending());
    RunJobs(catalog);
    // With a single class there is one bucket in group 0, so the group completes once, when the
    // last of the 26 entries finishes.
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(Testing::ReadDisk(Output("Data\\file7.txt")), FileContent("f7", 1, 4));
    EXPECT_TRUE(catalog.IsGroupComplete(0));
    EXPECT_EQ(catalog.GetGroupFinishedEntries(0), 26);

    // Drops the reports made by the jobs, so that the count below belongs to the check alone. 26
    // reports also show that it went through all entries without stopping early.
    progress.clear();
    EXPECT_FALSE(catalog.AnyOutputOutdated());
    EXPECT_EQ(progress.size(), 26u) << "one report per entry checked";
    // Nothing else has changed since the check above, so the answer can turn only on this file at
    // the deletion's path.
    Testing::WriteDisk(Output("Data\\deleted.txt"), "still here");
    EXPECT_TRUE(catalog.AnyOutputOutdated()) << "a deleted file that remains";
}

TEST_F(CatalogTest, AudioCounterpartsAreOneEntry) {
    struct Case {
        const char* newer;
        const char* older;
        bool convert;
        size_t entries;
    };
    // The second row mixes upper and lower case, because neither the extension test nor the key
    // may depend on it.
    const std::vector<Case> cases = {
        {"music.ogg", "music.wav", true, 1},
        {"music.WAV", "music.OGG", true, 1},
        {"music.ogg", "music.wav", false, 2},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string newer = DataPath("newer" + std::to_string(n) + ".KVR");
        // n goes up here, after the line above has used it, so both archives of a case carry the
        // same number and no case reuses the files of another.
        const std::string older = DataPath("older" + std::to_string(n++) + ".KVR");
        ASSERT_TRUE(Testing::WriteGameArchive(newer, {{c.newer, "sound"}}));
        ASSERT_TRUE(Testing::WriteGameArchive(older, {{c.older, "other sound"}}));
        RefPtr<ArchiveHelper> a(new ArchiveHelper(newer, 2, 0, false, false, nullptr, false));
        RefPtr<ArchiveHelper> b(new ArchiveHelper(older, 1, 0, false, false, nullptr, false));
        ASSERT_TRUE(a->Open(true));
        ASSERT_TRUE(b->Open(true));
        Catalog catalog(nullptr, c.convert ? kCatalogConvertOgg : 0, {});
        ASSERT_TRUE(catalog.SearchArchive(*a, a.Get()));  // past the last archive: the counterpart rule holds still
        ASSERT_TRUE(catalog.SearchArchive(*b, nullptr));
        // Without conversion the counterpart rule is off. The older name is then left out because
        // it is new and comes after the last archive, which also leaves one entry.
        EXPECT_EQ(catalog.GetEntries().size(), c.convert ? c.entries : 1u) << c.newer;
    }
}

TEST_F(CatalogTest, PatchJobsWriteTheNewestFilesIntoThePatchCache) {
    WriteUpdate();
    {
        ArchiveSet set(false, false);
        Catalog catalog(Resolver(), 0, {});
        EXPECT_TRUE(PatchAll(set, catalog).empty());
        // The finished bytes are the sizes of the newest files, not of the deltas, because an
        // entry takes its size from the first archive searched.
        EXPECT_EQ(catalog.GetGroupFinishedBytes(0),
                  static_cast<int64_t>(FileContent("a", 102).size() + FileContent("b", 102).size()));
        // The creatable archives are closed and flushed before the block ends, so that the cache
        // opened below is read as it was written to disk.
        for (const auto& archive : set.GetArchives()) {
            if (archive->IsCreatable()) {
                archive->CloseAndFlush();
            }
        }
    }
    uint64_t cache = 0;
    ASSERT_TRUE(SFileOpenArchive(DataPath("Cache/enUS/patch-enUS-102.KVR").c_str(), 0, 0, &cache));
    for (const auto& [name, content] : Expected102()) {
        SFileHandle* file = nullptr;
        ASSERT_TRUE(SFileOpenFile(cache, name.c_str(), 0, &file)) << name;
        EXPECT_EQ(Testing::ReadArchiveFile(file), content) << name;
        // The recorded digest is checked apart from the content, so a correct file stored with a
        // wrong MD5 fails too.
        uint8_t md5[16];
        uint8_t expected[16];
        ASSERT_TRUE(SFileGetFileMD5(file, md5)) << name;
        Zentrova::MD5::Hash(expected, content.data(), content.size());
        EXPECT_EQ(0, std::memcmp(md5, expected, 16)) << name;
        SFileCloseFile(file);
    }
    SFileCloseArchive(cache);
}

TEST_F(CatalogTest, AResultThatMissesItsMd5LeavesNoFileAndReportsTheFailure) {
    // 102's b.txt: a good patch, but the archive records the MD5 of other content.
    Testing::FixtureFile b = Delta("b.txt", FileContent("b", 100), FileContent("b", 102));
    b.recorded = FileContent("b", 999);
    WriteUpdate(false, &b);
    // Declared before the catalog and therefore destroyed after it, once the catalog's destructor
    // has waited for its jobs.
    ArchiveSet set(false, false);
    Catalog catalog(Resolver(), 0, {});
    // Exactly one error is expected, that of b.txt: a.txt goes through the same run and must not
    // be affected by its neighbour.
    EXPECT_EQ(PatchAll(set, catalog), std::vector<int32_t>{kJobErrorDisk});
    EXPECT_NE(Duvaz::Test::AnalyticsSink::Instance().WaitFor({Testing::Hit("Agent_Error_2112_PATCH DEST_MD5_MISMATCH", "b.txt")}),
              "");
    ExpectOnlyTheGoodFileCached();
}

TEST_F(CatalogTest, APatchRecordClaimingGigabytesIsTheJobsErrorAndAllocatesNoMoreThanArrives) {
    // 102's b.txt: a small patch whose record claims a file of nearly 2 GiB.
    Testing::FixtureFile b = Delta("b.txt", FileContent("b", 100), FileContent("b", 102));
    // 2147483392 bytes, 256 short of 2 GiB and still positive as a signed 32-bit number.
    b.claimedSize = 0x7FFFFF00;
    WriteUpdate(false, &b);
    ArchiveSet set(false, false);
    Catalog catalog(Resolver(), 0, {});
    // Static, so the hooks are installed once per process. The installer is a weak symbol whose
    // address is null in builds without it; the size check below is then left out and the rest of
    // the test still holds.
    static bool hooked = false;
    if (!hooked && __sanitizer_install_malloc_and_free_hooks != nullptr) {
        hooked = __sanitizer_install_malloc_and_free_hooks(NoteAllocation, NoteFree) != 0;
    }
    // Reset right before the run, so that allocations made while writing the fixture do not count.
    g_largestAllocation = 0;
    EXPECT_EQ(PatchAll(set, catalog), std::vector<int32_t>{kJobErrorSource});
    if (hooked) {
        // The limit is 64 MiB, about a thirty-second of the claimed size, which leaves ample room
        // for ordinary buffers.
        EXPECT_LT(g_largestAllocation.load(), size_t{64} << 20) << "the claimed size was allocated";
    }
    EXPECT_NE(Duvaz::Test::AnalyticsSink::Instance().WaitFor({Testing::Hit("Agent_Error_2111_PATCH SOURCE_READ", "b.txt")}),
              "");
    ExpectOnlyTheGoodFileCached();
}

}  // namespace
}  // namespace Duvaz
